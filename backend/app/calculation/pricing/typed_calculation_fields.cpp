/*
 * Brings the numbers a user typed into a calculation into plain decimal text. Reader tells from a
 * key whether a field holds a number, and its read method converts or refuses the value. The flat
 * fields go first, then the groups, which arrive as one JSON text and are walked down to their
 * items and the formula and information inputs. Each level hands down a Subject callback, so a
 * refusal can name the field although nothing is looked up while the values read well.
 */
#include "app/calculation/pricing/typed_calculation_fields.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

// The formula inputs that are numbers, with their labels on the page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> FORMULA_NUMBER_INPUTS{{
    {"hours", "Stunden"},
    {"minutes", "Minuten"},
    {"length", "Länge"},
    {"width", "Breite"},
    {"height", "Höhe"},
    {"count", "Anzahl"},
    {"base", "Basis"},
    {"multiplier", "Faktor"},
    {"requested", "Gewünschte Menge"},
    {"waste_percent", "Ausschuss in %"},
    {"format_width", "Formatbreite"},
    {"format_height", "Formathöhe"},
}};
// "width", "height" and "multiplier" stand in both tables, so the caller has to choose the table;
// "depth" is a number only here, "hours" only above.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> INFO_NUMBER_INPUTS{{
    {"width", "Breite"},
    {"height", "Höhe"},
    {"depth", "Tiefe"},
    {"multiplier", "Faktor"},
}};

// Searches the table from the front. The view returned points into the constant table, so it may
// outlive the call; no value means the input is not a number field and stays as it is.
template <std::size_t N>
std::optional<std::string_view> label_of(
    const std::array<std::pair<std::string_view, std::string_view>, N>& inputs,
    std::string_view key) {
    for (const auto& [name, label] : inputs)
        if (name == key) return label;
    return std::nullopt;
}

// The whole text has to be one positive id: "12" gives 12, while "12a" stops before the end, ""
// and an overflowing number report an error, and "0" fails the last test.
std::optional<core::RecordId> id_of(std::string_view text) {
    core::RecordId id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
    return id;
}

std::string quoted(std::string name, std::string_view fallback) {
    return "«" + (name.empty() ? std::string(fallback) : std::move(name)) + "»";
}

// The subject a refusal names, made only when a field is refused: a name costs a look-up.
using Subject = std::function<std::string()>;

// Holds the names by reference, so they must outlive it. The read methods change the JSON they are
// given and return whether a text was rewritten, which decides later if the groups are serialised
// again.
class Reader {
  public:
    explicit Reader(const TypedFieldNames& names) : names_(names) {}

    // `named` false: the look-up is left out, for telling whether a key is a number field.
    std::string parameter(core::RecordId id, bool named = true) const {
        // An unset std::function would throw when called, so it is tested first. An unset look-up,
        // an empty name and `named` false all end in the fallback, such as «Parameter 7».
        return quoted(named && names_.parameter ? names_.parameter(id) : "",
                      "Parameter " + std::to_string(id));
    }
    std::string article(core::RecordId id, bool named = true) const {
        return quoted(named && names_.article ? names_.article(id) : "",
                      "Artikel " + std::to_string(id));
    }

    // The subject of a top-level (or group article) key, or none for other keys.
    std::optional<std::string> subject_of(std::string_view key, bool named = true) const {
        if (key == "quantity") return std::string("Die Menge");
        if (key == "global_adjustment_value") return std::string("Der Rabatt oder Zuschlag");
        if (key == "calculation_product_base_quantity") return std::string("Die Basis-Menge");
        if (key.starts_with("quantity_")) {
            // 9 is the length of the prefix: "quantity_12" leaves "12". A key whose rest is no id
            // is not a number field.
            if (const auto id = id_of(key.substr(9)))
                return "Die Menge für " + parameter(*id, named);
            return std::nullopt;
        }
        if (key.starts_with("product_quantity_")) {
            if (const auto id = id_of(key.substr(17)))
                return "Die Menge für " + article(*id, named);
            return std::nullopt;
        }
        // For "product_component_factor_5_8" the rest is "5_8". Both halves must be ids for the
        // key to count, but the message names only the article, 5.
        if (key.starts_with("product_component_factor_")) {
            const std::string_view rest = key.substr(25);
            const auto split = rest.find('_');
            if (split == std::string_view::npos) return std::nullopt;
            const auto id = id_of(rest.substr(0, split));
            if (!id || !id_of(rest.substr(split + 1))) return std::nullopt;
            return "Der Mengenfaktor für " + article(*id, named);
        }
        for (const std::string_view prefix :
             {std::string_view("formula_"), std::string_view("pdf_info_")}) {
            if (!key.starts_with(prefix)) continue;
            const std::string_view rest = key.substr(prefix.size());
            // Only the first underscore splits, so an input may have one of its own:
            // "formula_7_waste_percent" gives id 7 and input "waste_percent".
            const auto split = rest.find('_');
            if (split == std::string_view::npos) return std::nullopt;
            const auto id = id_of(rest.substr(0, split));
            const std::string_view input = rest.substr(split + 1);
            const auto label = prefix == "formula_" ? label_of(FORMULA_NUMBER_INPUTS, input)
                                                    : label_of(INFO_NUMBER_INPUTS, input);
            if (!id || !label) return std::nullopt;
            return "Die Angabe «" + std::string(*label) + "» für " + parameter(*id, named);
        }
        return std::nullopt;
    }

    // Reads one value in place; true when it was rewritten.
    bool read(json& value, const Subject& subject) const {
        if (value.is_number()) {
            // A JSON number gets the refusal its text would get: NaN is no number, an
            // infinity (1e309 overflows to one) or anything beyond 1e12 is too large.
            const double number = value.get<double>();
            // Must come before the size test: a comparison with NaN is false, so NaN would pass
            // it.
            if (std::isnan(number))
                throw core::HttpError(400, core::not_a_number_message(subject()));
            if (std::fabs(number) > core::MAX_TYPED_NUMBER)
                throw core::HttpError(400, core::out_of_range_message(subject()));
            // An accepted JSON number keeps its type and is not turned into text, so it never
            // counts as rewritten.
            return false;
        }
        if (!value.is_string()) return false;
        const std::string& text = value.get_ref<const std::string&>();
        const core::SwissNumber number = core::read_swiss_number(text, core::MAX_TYPED_NUMBER);
        // An empty text means nothing was entered; it stays empty and is neither refused nor made
        // a number.
        if (number.status == core::SwissNumberStatus::empty) return false;
        // Any other status is a refusal, which typed_number words with the subject.
        if (!number.ok()) core::typed_number(text, core::NumberField{subject()});
        std::string plain = core::plain_number_text(number.value);
        // "1000" already equals its plain text and reports no change, while "1'000" becomes "1000"
        // and does.
        if (plain == value.get_ref<const std::string&>()) return false;
        // `text` refers into `value` and must not be used after this assignment.
        value = std::move(plain);
        return true;
    }

    bool read_fields(json& fields) const {
        // Collected with |= because its right side is evaluated each time; a || would skip the
        // reading of later fields after the first rewrite.
        bool changed = false;
        if (!fields.is_object()) return changed;
        for (auto& [key, value] : fields.items()) {
            // Asked without names, since only the kind of key matters here and a look-up per field
            // would be wasted.
            if (!subject_of(key, false)) continue;
            try {
                // The dereference holds because the same key has just given a subject; `named`
                // changes the wording, not whether there is one.
                changed |= read(value, [&, &key = key] { return *subject_of(key); });
            } catch (const core::HttpError& refused) {
                throw TypedFieldRefusal(refused.message(), key);
            }
        }
        return changed;
    }

    // The keys here are bare input names without prefix or id, so `formula` picks the table.
    // `owner` is called only inside the inner callback, which delays the item's name until a
    // refusal.
    bool read_inputs(json& inputs, const Subject& owner, bool formula) const {
        bool changed = false;
        if (!inputs.is_object()) return changed;
        for (auto& [key, value] : inputs.items()) {
            const auto label =
                formula ? label_of(FORMULA_NUMBER_INPUTS, key) : label_of(INFO_NUMBER_INPUTS, key);
            if (label)
                changed |= read(value, [&, label = *label] {
                    return "Die Angabe «" + std::string(label) + "» für " + owner();
                });
        }
        return changed;
    }

    bool read_groups(json& groups) const {
        bool changed = false;
        if (!groups.is_array()) return changed;
        for (auto& group : groups) {
            if (!group.is_object()) continue;
            const auto group_name = [&group] {
                return quoted(core::value_text(group.value("name", json())), "Produkt");
            };
            if (auto it = group.find("base_quantity"); it != group.end())
                changed |= read(*it, [&] { return "Die Stückzahl für " + group_name(); });
            // These are keyed like the top-level fields, so the same method reads them. A refusal
            // from here carries the inner key, which the caller replaces.
            if (auto it = group.find("product_fields"); it != group.end())
                changed |= read_fields(*it);
            // Tested after the group's own fields, so a group without a list of items still has
            // its base quantity and product fields read.
            auto items = group.find("items");
            if (items == group.end() || !items->is_array()) continue;
            for (auto& instance : *items) {
                if (!instance.is_object()) continue;
                const Subject name = [this, &instance] { return instance_name(instance); };
                if (auto it = instance.find("quantity"); it != instance.end())
                    changed |= read(*it, [&] { return "Die Menge für " + name(); });
                if (auto it = instance.find("formula"); it != instance.end())
                    changed |= read_inputs(*it, name, true);
                if (auto it = instance.find("pdf_info"); it != instance.end())
                    changed |= read_inputs(*it, name, false);
            }
        }
        return changed;
    }

  private:
    // A group instance as a refusal names it: its own name, else its parameter's.
    std::string instance_name(const json& instance) const {
        std::string name = core::value_text(instance.value("name", json()));
        if (!name.empty()) return quoted(std::move(name), "");
        // A present "parameter_id" wins over "id", even when it is null. The conditional gives a
        // temporary copy, because value() returns by value, and the const reference keeps it alive
        // until the function ends.
        const json& id = instance.contains("parameter_id") ? instance.at("parameter_id")
                                                           : instance.value("id", json());
        // An integer is taken as it is; any other value has to pass id_of as text. Without an id
        // the refusal says just «Parameter».
        const auto parameter_id = id.is_number_integer()
                                      ? std::optional<core::RecordId>(id.get<core::RecordId>())
                                      : id_of(core::value_text(id));
        return parameter_id ? parameter(*parameter_id) : quoted("", "Parameter");
    }

    const TypedFieldNames& names_;
};

}  // namespace

void read_typed_calculation_fields(json& source, const TypedFieldNames& names) {
    if (!source.is_object()) return;
    const Reader reader(names);
    // Everything is read on this copy, and only the move at the end hands it over, so an exception
    // on the way leaves `source` as it was.
    json read = source;
    reader.read_fields(read);
    if (auto it = read.find("calculation_duplicates_json"); it != read.end() && it->is_string()) {
        // The groups travel as one JSON text; it is written anew only when a number in it
        // was rewritten, so an untouched calculation keeps its bytes.
        auto groups = core::parse_json_overflow_as_infinity(it->get_ref<const std::string&>());
        bool changed = false;
        try {
            // If parsing gives no groups, nothing counts as changed and the text stays as it came.
            changed = groups && reader.read_groups(*groups);
        } catch (const core::HttpError& refused) {
            // The inner key names a field within the JSON text, not one of `source`, so the
            // refusal is given the key that holds the text.
            throw TypedFieldRefusal(refused.message(), "calculation_duplicates_json");
        }
        if (changed) *it = core::write_json(*groups);
    }
    source = std::move(read);
}

}  // namespace zelmo::calculation
