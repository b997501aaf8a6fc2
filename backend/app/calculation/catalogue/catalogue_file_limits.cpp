/*
 * Checks a parsed catalogue file against length and size bounds before it is turned into specs.
 * The walk goes through parameters and articles, including their nested lists, and names the
 * current record first, so that the first value out of bounds throws an ImportError saying where
 * it stands. Values of an unexpected kind are passed over here, because the reading step replaces
 * or drops them. Nothing is changed or collected.
 */
#include "app/calculation/catalogue/catalogue_import_steps.h"

#include <cmath>

#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation::exchange {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// A file holds what the forms hold: texts within the forms' caps, numbers within the
// bound every price and quantity keeps. The first record beyond them refuses the file.
class CatalogLimits {
  public:
    void check(const json& catalogue) {
        const json& parameters = field(catalogue, "parameters");
        if (parameters.is_array()) {
            // Counts from 1 and includes entries that are skipped as non-objects, so "Parameter 3"
            // in a message is the third entry of the list in the file.
            std::size_t number = 0;
            for (const auto& entry : parameters) {
                ++number;
                if (entry.is_object()) check_parameter(entry, number);
            }
        }
        const json& products = field(catalogue, "products");
        if (products.is_array()) {
            std::size_t number = 0;
            for (const auto& entry : products) {
                ++number;
                if (entry.is_object()) check_article(entry, number);
            }
        }
    }

  private:
    // The record being checked, as messages name it. It must be set before the first text or
    // number check of a record, or a refusal would name the previous one.
    std::string record_;

    // Gives for example "Artikel 2 «Flyer»", or just "Artikel 2" when the name is missing or
    // blank. The name is cut because it has not passed its own length check yet.
    static std::string named(std::string_view kind, std::size_t number, const json& entry) {
        std::string name(utf8_truncate(trimmed(field(entry, "name")), 40));
        return std::string(kind) + " " + std::to_string(number) +
               (name.empty() ? std::string() : " «" + name + "»");
    }

    [[noreturn]] void refuse(std::string_view field_label, std::string_view what) const {
        throw ImportError("Import-Datei: " + record_ + ", Feld «" + std::string(field_label) +
                          "» " + std::string(what));
    }

    void text(const json& entry, std::string_view key, std::string_view label,
              std::size_t max_chars) const {
        const json& value = field(entry, key);
        if (!value.is_string()) return;
        const std::string& t = value.get_ref<const std::string&>();
        // A text never has more characters than bytes, so the cheap byte count settles most texts
        // and only longer ones are counted. "ää" is 4 bytes but 2 characters and passes a cap of
        // 2.
        if (t.size() > max_chars && utf8_length(t) > max_chars)
            refuse(label, "ist zu lang (höchstens " + std::to_string(max_chars) + " Zeichen).");
    }

    void number(const json& entry, std::string_view key, std::string_view label) const {
        // The absolute value bounds negative numbers as well. Anything unreadable becomes 0 and
        // passes, and a value exactly at the bound is still accepted.
        const double value = std::fabs(safe_number(field(entry, key), 0.0));
        if (value > MAX_TYPED_NUMBER) refuse(label, "ist zu gross (höchstens 1'000'000'000'000).");
    }

    void check_parameter(const json& entry, std::size_t number_in_file) {
        record_ = named("Parameter", number_in_file, entry);
        text(entry, "name", "Name", NAME_MAX_CHARS);
        text(entry, "type", "Typ", NAME_MAX_CHARS);
        // The reader falls back to this key when "type" is blank, so both spellings are held to
        // the same cap.
        text(entry, "parameter_type", "Typ", NAME_MAX_CHARS);
        text(entry, "category", "Kategorie", NAME_MAX_CHARS);
        text(entry, "unit_label", "Mengenbezeichnung", NAME_MAX_CHARS);
        text(entry, "value_label", "Wertbezeichnung", NAME_MAX_CHARS);
        text(entry, "information_value", "Informationswert", LONG_TEXT_MAX_CHARS);
        number(entry, "calculation_unit", "Berechnungseinheit");
        const json& config = field(entry, "formula_config");
        if (config.is_object()) {
            text(config, "dimension_unit", "Masseinheit", NAME_MAX_CHARS);
            number(config, "parent_width", "Ausgangsformat Breite");
            number(config, "parent_height", "Ausgangsformat Höhe");
            number(config, "waste_percent", "Ausschuss in %");
        }
        const json& subparameters = field(entry, "subparameters");
        if (subparameters.is_array()) {
            for (const auto& sub : subparameters) {
                if (!sub.is_object()) continue;
                text(sub, "name", "Unterparameter", NAME_MAX_CHARS);
                text(sub, "unit", "Unterparameter", NAME_MAX_CHARS);
                // The four measures share one label, so the message points to the subparameter
                // list and not to the single field.
                for (const char* key : {"width", "height", "depth", "multiplier"})
                    number(sub, key, "Unterparameter");
            }
        }
        const json& points = field(entry, "points");
        if (points.is_array()) {
            for (const auto& point : points) {
                if (!point.is_object()) continue;
                number(point, "x", "Punkte: Menge");
                number(point, "y", "Punkte: Preis");
                text(point, "note", "Punkte: Notiz", LONG_TEXT_MAX_CHARS);
            }
        }
    }

    void check_article(const json& entry, std::size_t number_in_file) {
        record_ = named("Artikel", number_in_file, entry);
        text(entry, "name", "Name", NAME_MAX_CHARS);
        text(entry, "item_number", "Artikelnummer", NAME_MAX_CHARS);
        text(entry, "unit_label", "Einheit", NAME_MAX_CHARS);
        text(entry, "description", "Beschreibung", LONG_TEXT_MAX_CHARS);
        number(entry, "base_quantity", "Basismenge");
        const json& tiers = field(entry, "tier_prices");
        if (tiers.is_array()) {
            for (const auto& tier : tiers) {
                if (!tier.is_object()) continue;
                number(tier, "min_quantity", "Mengenstaffel: Ab Menge");
                number(tier, "unit_price", "Mengenstaffel: Einzelpreis");
            }
        }
        const json& links = field(entry, "parameter_links");
        if (links.is_array()) {
            for (const auto& link : links)
                if (link.is_object()) number(link, "quantity_factor", "Mengenfaktor");
        }
    }
};

}  // namespace

// Each call starts with a fresh checker, so no record name carries over from an earlier file.
void check_catalog_limits(const json& catalogue) { CatalogLimits().check(catalogue); }

}  // namespace zelmo::calculation::exchange
