/*
 * Turns records into table rows and back, and finds, saves and deletes them through a session. A
 * save first normalises the record with apply_field_writers, then lets the Codec of its type fill
 * a RowWriter, and inserts or updates depending on whether the id is zero. A find runs a SELECT
 * and lets the same Codec rebuild each record through a RowReader. Parameters and products own
 * child rows, which the hooks after_load, after_save and before_delete keep in step with the
 * parent. Nothing here begins or commits a transaction, so a caller that needs parent and children
 * to change together has to see to that.
 */
#include "app/core/records/record_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

using json = nlohmann::ordered_json;

// ---- encodings ------------------------------------------------------------

namespace {

// The comparison is exact, capitals and spaces included. The writer and the reader of
// CalculationParameter both ask here and turn any other type into "direct", so a new formula type
// has to be added to this list or it is lost on the next save.
bool is_formula_type(std::string_view value) {
    for (std::string_view type : {"area", "time", "direct", "volume", "multiplier", "sheet_yield"})
        if (value == type) return true;
    return false;
}

// Column values by name, emitted in the declaration's order.
class RowWriter {
  public:
    // Keeps a reference to the table definition, which therefore has to outlive the writer.
    explicit RowWriter(const TableDef& table) : table_(table) {}
    // Setting a column again replaces its earlier value, and the order of the calls doesn't matter
    // because params puts the values in the table's order.
    void set(std::string_view column, SqlValue value) { values_[column] = std::move(value); }
    void text(std::string_view column, const std::string& value) { set(column, value); }
    // An absent value is stored as an empty SqlValue, which stays distinct from a present but
    // empty text.
    void optional_text(std::string_view column, const std::optional<std::string>& value) {
        set(column, value ? SqlValue(*value) : SqlValue());
    }
    void optional_id(std::string_view column, const std::optional<RecordId>& value) {
        set(column, value ? SqlValue(*value) : SqlValue());
    }
    void enc(std::string_view column, const std::string& value) {
        set(column, encrypt_text(value));
    }
    // Numbers are encrypted as text, so the column can't be summed or compared as a number in SQL.
    // RowReader::dec_number is the way back.
    void enc_number(std::string_view column, double value) {
        set(column, encrypt_text(number_text(value)));
    }
    void enc_json(std::string_view column, const json& value) { set(column, encrypt_json(value)); }
    // Encryption works on text here, so the bytes become base64 first. RowReader::dec_bytes undoes
    // the two steps in reverse order.
    void enc_bytes(std::string_view column, const Bytes& value) {
        set(column, encrypt_text(base64_encode(value)));
    }

    // Parameters of insert_sql/update_sql: data columns in order; created_at only when given.
    SqlParams params(bool for_update, bool& with_created_at) const {
        SqlParams out;
        with_created_at = false;
        // The declaration's order decides which placeholder a value lands on, so these values have
        // to follow the same data_columns order as the statement they are bound to.
        for (auto name : table_.data_columns()) {
            auto it = values_.find(name);
            // An update never carries created_at, so the stored time of creation survives each
            // save. An insert carries it only when the record has one, and with_created_at tells
            // the caller to name the column in the statement too. Flag and parameters have to
            // agree or the later values would shift by one.
            if (name == "created_at") {
                if (!for_update && it != values_.end() &&
                    !std::holds_alternative<std::monostate>(it->second)) {
                    out.push_back(it->second);
                    with_created_at = true;
                }
                continue;
            }
            // A codec that forgets a column stops here instead of moving every later value to the
            // wrong placeholder. A column name misspelt in a codec also shows up this way, as the
            // correct name is then missing from the map.
            if (it == values_.end())
                throw std::logic_error("column not written: " + std::string(name));
            out.push_back(it->second);
        }
        return out;
    }

  private:
    const TableDef& table_;
    // The keys are views, not copies, so the names passed to set have to outlive the writer. The
    // callers here pass string literals.
    std::map<std::string_view, SqlValue> values_;
};

// Reads the columns of one result row by name. A name is translated to its position in the table's
// declaration, so the row has to come from a SELECT that lists the columns in that order, as
// select_columns_sql does for plain_find. Both references have to outlive the reader.
class RowReader {
  public:
    RowReader(const TableDef& table, const SqlRow& row) : table_(table), row_(row) {}
    std::size_t index(std::string_view column) const {
        for (std::size_t i = 0; i < table_.columns.size(); ++i)
            if (table_.columns[i].name == column) return i;
        // An undeclared name is a mistake in a codec, not in the data, so it throws on the first
        // row read.
        throw std::logic_error("unknown column " + std::string(column));
    }
    std::optional<std::string> raw(std::string_view column) const {
        return row_.text(index(column));
    }
    // Makes a missing value and an empty text look alike. Use optional_text where the difference
    // counts.
    std::string text(std::string_view column) const { return raw(column).value_or(""); }
    std::optional<std::string> optional_text(std::string_view column) const { return raw(column); }
    std::int64_t integer(std::string_view column, std::int64_t fallback = 0) const {
        return row_.integer(index(column)).value_or(fallback);
    }
    std::optional<RecordId> optional_id(std::string_view column) const {
        return row_.integer(index(column));
    }
    // A row without a value in the column reads as true, so a record whose is_active is missing
    // counts as active.
    bool flag(std::string_view column) const { return row_.flag(index(column)).value_or(true); }
    std::optional<DateTime> datetime(std::string_view column) const {
        return row_.datetime(index(column));
    }

    // The fallback is returned by decrypt_text, not chosen here. The token stays in a named local
    // because the view passed on points into it.
    std::string dec(std::string_view column, std::string_view fallback = "") const {
        auto token = raw(column);
        return decrypt_text(token ? std::optional<std::string_view>(*token) : std::nullopt,
                            fallback);
    }
    // Empty or unreadable: the fallback; a text that is not a number: not_a_number.
    double dec_number(std::string_view column, double fallback, double not_a_number) const {
        // dec is called without a fallback so that a missing value arrives as empty text and can
        // be told from a text that parse_number rejects. Each codec here passes the same number
        // for both cases, for example 34.0 twice for the logo width.
        std::string plain = dec(column);
        if (plain.empty()) return fallback;
        return parse_number(plain).value_or(not_a_number);
    }
    // The fallback doesn't guarantee a kind: readable JSON is returned as it is, be it an object,
    // an array or a plain value. Codecs that need one kind test the result afterwards.
    json dec_json(std::string_view column, const json& fallback) const {
        auto token = raw(column);
        return decrypt_json(token ? std::optional<std::string_view>(*token) : std::nullopt,
                            fallback);
    }
    // Text that isn't strict base64 gives empty bytes, the same as a column without data, so a
    // caller can't tell the two apart.
    Bytes dec_bytes(std::string_view column) const {
        return base64_decode_strict(dec(column)).value_or(Bytes());
    }

  private:
    const TableDef& table_;
    const SqlRow& row_;
};

}  // namespace

// ---- writers ----------------------------------------------------------------

void apply_field_writers(User&) {}

// The default has to be in place before refresh_search_fields runs, so that the search fields are
// made for the name that is stored.
void apply_field_writers(CalculationCategory& r) {
    if (r.name.empty()) r.name = "Allgemein";
    r.refresh_search_fields();
}

// Category and name get their defaults separately, and both before the search fields are
// refreshed.
void apply_field_writers(CalculationSubcategory& r) {
    if (r.category.empty()) r.category = "Allgemein";
    if (r.name.empty()) r.name = "Allgemein";
    r.refresh_search_fields();
}

void apply_field_writers(CalculationSubparameterPreset& r) {
    if (!r.value.is_object()) r.value = json::object();
}

// Trimming comes before the test for empty, so a name made only of blanks also becomes
// "Beschreibung". The default value is trimmed as well but may stay empty.
void apply_field_writers(DescriptionParameter& r) {
    r.name = std::string(trim_ascii(r.name, C_SPACE));
    if (r.name.empty()) r.name = "Beschreibung";
    r.default_value = std::string(trim_ascii(r.default_value, C_SPACE));
    if (!r.default_elements.is_array()) r.default_elements = json::array();
    r.refresh_search_fields();
}

// Brings a parameter into the ranges the reader also keeps, and changes the caller's record while
// doing so. The search fields are refreshed only after the names, category and mode have their
// final values.
void apply_field_writers(CalculationParameter& r) {
    if (r.category.empty()) r.category = r.parameter_type;
    if (r.curve_method.empty()) r.curve_method = "linear";
    // Anything but the two known modes, an empty text included, is replaced by the default of the
    // parameter's type.
    if (r.calculation_mode != "unit_price" && r.calculation_mode != "total_price")
        r.calculation_mode = default_calculation_mode(r.parameter_type);
    // Out-of-range values are moved to the nearest limit: 7 becomes 4 and -1 becomes 0.
    r.decimal_places = std::clamp(r.decimal_places, 0, 4);
    // The negated comparison also catches NaN, for which every comparison is false. Writing it as
    // a test for less than or equal to zero would let NaN through.
    if (!(r.calculation_unit > 0.0)) r.calculation_unit = 1.0;
    if (!is_formula_type(r.formula_type)) r.formula_type = "direct";
    if (!r.formula_config.is_object()) r.formula_config = json::object();
    if (!r.subparameters.is_array()) r.subparameters = json::array();
    r.refresh_search_fields();
    // plain_save runs this before it writes anything, so an invalid point stops the save before
    // the parameter's own row is touched. The points pass through the same check once more when
    // sync_children saves them.
    for (auto& point : r.points) apply_field_writers(point);
}

// Refuses the point instead of replacing the value, since no number could stand in for a missing
// quantity or price without changing the curve. The exception reaches the caller of save_record.
void apply_field_writers(CurvePoint& r) {
    if (std::isnan(r.x_value) || std::isnan(r.y_value))
        throw std::invalid_argument("Ein Kurvenpunkt braucht Zahlen für Menge und Preis.");
}

// Normalises the product and then its parameter links, all before plain_save writes the first row.
// The search fields are refreshed after the default name is set.
void apply_field_writers(CalculationProduct& r) {
    if (r.name.empty()) r.name = "Artikel";
    if (r.unit_label.empty()) r.unit_label = "Stück";
    if (r.price_source != "tier" && r.price_source != "parameters") r.price_source = "tier";
    r.tier_prices = clean_tier_prices(r.tier_prices);
    if (std::isnan(r.base_quantity) || r.base_quantity == 0.0) r.base_quantity = 1.0;
    r.base_quantity = std::max(0.01, r.base_quantity);
    r.refresh_search_fields();
    for (auto& link : r.parameter_links) apply_field_writers(link);
}

// NaN has to be replaced first, because std::max(0.0, NaN) returns 0.0 and would turn a missing
// factor into zero. With this order NaN gives 1, -2 gives 0, and an explicit 0 stays 0.
void apply_field_writers(CalculationProductParameter& r) {
    if (std::isnan(r.quantity_factor)) r.quantity_factor = 1.0;
    r.quantity_factor = std::max(0.0, r.quantity_factor);
}

void apply_field_writers(PdfSettings& r) {
    // Document options are stored merged over the built-in defaults: the caller
    // passes them through merged_document_options (document options module).
    if (!r.document_options.is_object()) r.document_options = json::object();
}

// plain_save calls apply_field_writers for each record type, so a type with nothing to normalise
// still needs an empty overload to compile.
void apply_field_writers(TextTemplate&) {}
void apply_field_writers(Customer&) {}

void apply_field_writers(DocumentPreset& r) {
    // Like PdfSettings::document_options: merged_document_options is the caller's.
    if (!r.options.is_object()) r.options = json::object();
}

// A null snapshot becomes an empty object, while an array or any other value is kept as it is. An
// empty label or source gets the same text that the codec falls back to on reading.
void apply_field_writers(PricingHistory& r) {
    if (r.label.empty()) r.label = "Änderung";
    if (r.source.empty()) r.source = "manual";
    if (r.snapshot.is_null() || (r.snapshot.is_object() && r.snapshot.empty()))
        r.snapshot = json::object();
}

// Only null is filled in: details become an object and items an array. Other kinds of JSON pass
// unchanged, so the caller decides what they hold.
void apply_field_writers(Quote& r) {
    if (r.details.is_null() || (r.details.is_object() && r.details.empty()))
        r.details = json::object();
    if (r.items.is_null()) r.items = json::array();
}

// The currency is filled in before the row is written, so the stored invoice names it itself and
// doesn't depend on the reader's fallback.
void apply_field_writers(Invoice& r) {
    if (r.currency.empty()) r.currency = "CHF";
    if (r.details.is_null()) r.details = json::object();
}

void apply_field_writers(WorkOrder& r) {
    if (r.details.is_null()) r.details = json::object();
}

void apply_field_writers(DeliveryNote& r) {
    if (r.details.is_null()) r.details = json::object();
}

// ---- codecs -----------------------------------------------------------------

namespace {

// Has no general definition, so using a record type without a specialisation fails at compile
// time. Each specialisation names the table and gives a write and a read that mirror each other.
// The write has to set every data column except created_at, which plain_save adds, and the read
// leaves id and created_at to read_row.
template <class R>
struct Codec;

// Full name and email are encrypted, while the username, the Keycloak subject and the role are
// stored as given and can be matched in a WHERE clause. The password hash is stored as the record
// holds it, so hashing is the caller's task.
template <>
struct Codec<User> {
    static constexpr std::string_view table = "zavovez_users";
    static void write(const User& r, RowWriter& w) {
        w.text("username", r.username);
        w.text("password_hash", r.password_hash);
        w.enc("full_name_encrypted", r.full_name);
        w.enc("email_encrypted", r.email);
        w.optional_text("keycloak_sub", r.keycloak_sub);
        w.text("auth_provider", r.auth_provider);
        w.text("role", r.role);
        w.set("is_active", r.is_active);
    }
    static User read(const RowReader& row) {
        User r;
        r.username = row.text("username");
        r.password_hash = row.text("password_hash");
        // The username serves as the fallback, so it has to be read before this line.
        r.full_name = row.dec("full_name_encrypted", r.username);
        r.email = row.dec("email_encrypted");
        r.keycloak_sub = row.optional_text("keycloak_sub");
        r.auth_provider = row.text("auth_provider");
        r.role = row.text("role");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// The name is encrypted and name_index is stored beside it as given. Reading doesn't refresh the
// index, so the record shows what was stored at the last save.
template <>
struct Codec<CalculationCategory> {
    static constexpr std::string_view table = "zavovez_calculation_categories";
    static void write(const CalculationCategory& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.optional_text("name_index", r.name_index);
        w.set("is_active", r.is_active);
    }
    static CalculationCategory read(const RowReader& row) {
        CalculationCategory r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Allgemein");
        r.name_index = row.optional_text("name_index");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// Both texts fall back to "Allgemein", the word the writer puts in for an empty one, and each has
// an index column of its own.
template <>
struct Codec<CalculationSubcategory> {
    static constexpr std::string_view table = "zavovez_calculation_subcategories";
    static void write(const CalculationSubcategory& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("category_encrypted", r.category);
        w.enc("name_encrypted", r.name);
        w.optional_text("category_index", r.category_index);
        w.optional_text("name_index", r.name_index);
        w.set("is_active", r.is_active);
    }
    static CalculationSubcategory read(const RowReader& row) {
        CalculationSubcategory r;
        r.owner_id = row.integer("owner_id");
        r.category = row.dec("category_encrypted", "Allgemein");
        r.name = row.dec("name_encrypted", "Allgemein");
        r.category_index = row.optional_text("category_index");
        r.name_index = row.optional_text("name_index");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// The whole preset is one encrypted JSON value, so its fields can't be queried in SQL.
template <>
struct Codec<CalculationSubparameterPreset> {
    static constexpr std::string_view table = "zavovez_calculation_subparameter_presets";
    static void write(const CalculationSubparameterPreset& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc_json("value_encrypted", r.value);
        w.set("is_active", r.is_active);
    }
    static CalculationSubparameterPreset read(const RowReader& row) {
        CalculationSubparameterPreset r;
        r.owner_id = row.integer("owner_id");
        r.value = row.dec_json("value_encrypted", json::object());
        // The fallback above covers a value that can't be read. This covers one that is readable
        // but of another kind: a stored array, for example, becomes an empty object, so users of
        // the preset can rely on an object.
        if (!r.value.is_object()) r.value = json::object();
        r.is_active = row.flag("is_active");
        return r;
    }
};

// sort_order is stored as a plain number, so a query can sort by it although the name is
// encrypted.
template <>
struct Codec<DescriptionParameter> {
    static constexpr std::string_view table = "zavovez_description_parameters";
    static void write(const DescriptionParameter& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc("default_value_encrypted", r.default_value);
        w.enc_json("default_elements_encrypted", r.default_elements);
        w.optional_text("name_index", r.name_index);
        w.set("sort_order", r.sort_order);
        w.set("is_active", r.is_active);
    }
    static DescriptionParameter read(const RowReader& row) {
        DescriptionParameter r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Beschreibung");
        r.default_value = row.dec("default_value_encrypted");
        r.default_elements = row.dec_json("default_elements_encrypted", json::array());
        if (!r.default_elements.is_array()) r.default_elements = json::array();
        r.name_index = row.optional_text("name_index");
        r.sort_order = row.integer("sort_order");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// Covers the parameter's own row only. The curve points live in their own table: read leaves the
// list empty for after_load to fill, and after_save writes it.
template <>
struct Codec<CalculationParameter> {
    static constexpr std::string_view table = "zavovez_calculation_parameters";
    static void write(const CalculationParameter& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc("type_encrypted", r.parameter_type);
        w.enc("category_encrypted", r.category);
        w.optional_text("name_index", r.name_index);
        w.optional_text("category_index", r.category_index);
        w.optional_text("type_index", r.type_index);
        w.optional_text("search_index", r.search_index);
        w.set("search_index_version", r.search_index_version);
        w.optional_text("category_label", r.category_label);
        w.optional_text("type_label", r.type_label);
        w.enc("unit_label_encrypted", r.unit_label);
        w.enc("value_label_encrypted", r.value_label);
        w.enc("curve_method_encrypted", r.curve_method);
        w.enc("calculation_mode_encrypted", r.calculation_mode);
        // Whole numbers and flags are encrypted as text too, so the reader has to parse them and
        // allow for text it doesn't understand.
        w.enc("decimal_places_encrypted", std::to_string(r.decimal_places));
        w.enc_number("calculation_unit_encrypted", r.calculation_unit);
        w.enc("count_partial_unit_encrypted", r.count_partial_unit ? "true" : "false");
        w.enc("formula_type_encrypted", r.formula_type);
        w.enc_json("formula_config_encrypted", r.formula_config);
        w.enc_json("subparameters_encrypted", r.subparameters);
        w.text("parameter_role", r.parameter_role);
        w.enc("information_value_encrypted", r.information_value);
        w.optional_id("linked_parameter_id", r.linked_parameter_id);
        w.text("color", r.color);
        w.set("is_active", r.is_active);
    }
    static CalculationParameter read(const RowReader& row) {
        CalculationParameter r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Parameter");
        // The type comes before the category and the calculation mode because both use it as the
        // source of their fallback.
        r.parameter_type = row.dec("type_encrypted", "Material");
        r.category = row.dec("category_encrypted", r.parameter_type);
        r.name_index = row.optional_text("name_index");
        r.category_index = row.optional_text("category_index");
        r.type_index = row.optional_text("type_index");
        r.search_index = row.optional_text("search_index");
        r.search_index_version = row.integer("search_index_version");
        r.category_label = row.optional_text("category_label");
        r.type_label = row.optional_text("type_label");
        r.unit_label = row.dec("unit_label_encrypted", "Menge");
        r.value_label = row.dec("value_label_encrypted", "Preis");
        r.curve_method = row.dec("curve_method_encrypted", "linear");
        r.calculation_mode =
            row.dec("calculation_mode_encrypted", default_calculation_mode(r.parameter_type));
        {
            // The view from trim_ascii points into a temporary, so the text is copied before
            // from_chars works on its addresses.
            const std::string text(trim_ascii(row.dec("decimal_places_encrypted"), C_SPACE));
            int places = 2;
            if (!text.empty()) {
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), places);
                // The whole text has to be a number. "3" gives 3, while "2.5" stops at the dot and
                // "abc" fails at once, so both give 2. The clamp below then limits what did parse:
                // "9" becomes 4 and "-1" becomes 0.
                if (ec != std::errc() || end != text.data() + text.size()) places = 2;
            }
            r.decimal_places = std::clamp(places, 0, 4);
        }
        r.calculation_unit = row.dec_number("calculation_unit_encrypted", 1.0, 1.0);
        // dec_number replaces only what isn't a number, so a stored zero or negative unit is
        // caught here, as in the writer.
        if (!(r.calculation_unit > 0.0)) r.calculation_unit = 1.0;
        {
            const std::string flag =
                ascii_lower(trim_ascii(row.dec("count_partial_unit_encrypted", "true"), C_SPACE));
            // Only these four words mean false, after trimming and lowering, so " OFF " is false.
            // Anything else, including an unknown word or a value that can't be read, counts as
            // true.
            r.count_partial_unit =
                !(flag == "0" || flag == "no" || flag == "off" || flag == "false");
        }
        r.formula_type = row.dec("formula_type_encrypted", "direct");
        // The same check as on saving. A stored type that is no longer in the list loads as
        // "direct", and the next save of the record then stores that.
        if (!is_formula_type(r.formula_type)) r.formula_type = "direct";
        r.formula_config = row.dec_json("formula_config_encrypted", json::object());
        if (!r.formula_config.is_object()) r.formula_config = json::object();
        r.subparameters = row.dec_json("subparameters_encrypted", json::array());
        if (!r.subparameters.is_array()) r.subparameters = json::array();
        r.parameter_role = row.text("parameter_role");
        r.information_value = row.dec("information_value_encrypted");
        r.linked_parameter_id = row.optional_id("linked_parameter_id");
        r.color = row.text("color");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// A point has no owner column and belongs to an owner only through its parameter, so a query by
// owner has to go through the parameter table.
template <>
struct Codec<CurvePoint> {
    static constexpr std::string_view table = "zavovez_curve_points";
    static void write(const CurvePoint& r, RowWriter& w) {
        w.set("parameter_id", r.parameter_id);
        w.enc_number("x_encrypted", r.x_value);
        w.enc_number("y_encrypted", r.y_value);
        w.enc("note_encrypted", r.note);
    }
    static CurvePoint read(const RowReader& row) {
        CurvePoint r;
        r.parameter_id = row.integer("parameter_id");
        // An unreadable coordinate loads as 0 and not as an error, so the point stays in the list
        // and keeps its id for the next save.
        r.x_value = row.dec_number("x_encrypted", 0.0, 0.0);
        r.y_value = row.dec_number("y_encrypted", 0.0, 0.0);
        r.note = row.dec("note_encrypted");
        return r;
    }
};

// Covers the product's own row only. The parameter links are read by after_load and written by
// after_save.
template <>
struct Codec<CalculationProduct> {
    static constexpr std::string_view table = "zavovez_calculation_products";
    static void write(const CalculationProduct& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc("item_number_encrypted", r.item_number);
        w.enc("description_encrypted", r.description);
        w.enc("unit_label_encrypted", r.unit_label);
        w.optional_text("name_index", r.name_index);
        w.optional_text("item_number_index", r.item_number_index);
        w.optional_text("search_index", r.search_index);
        w.enc("price_source_encrypted", r.price_source);
        w.enc_json("tier_prices_encrypted", r.tier_prices);
        w.enc_number("base_quantity_encrypted", r.base_quantity);
        w.set("is_active", r.is_active);
    }
    static CalculationProduct read(const RowReader& row) {
        CalculationProduct r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Artikel");
        r.item_number = row.dec("item_number_encrypted");
        r.description = row.dec("description_encrypted");
        r.unit_label = row.dec("unit_label_encrypted", "Stück");
        r.name_index = row.optional_text("name_index");
        r.item_number_index = row.optional_text("item_number_index");
        r.search_index = row.optional_text("search_index");
        r.price_source = row.dec("price_source_encrypted", "tier");
        if (r.price_source != "tier" && r.price_source != "parameters") r.price_source = "tier";
        r.tier_prices = row.dec_json("tier_prices_encrypted", json::array());
        // Guards against readable JSON of another kind, so code that walks the tiers always gets
        // an array.
        if (!r.tier_prices.is_array()) r.tier_prices = json::array();
        r.base_quantity = row.dec_number("base_quantity_encrypted", 1.0, 1.0);
        // Zero, negative numbers and NaN become 1 on reading, so code that uses the base quantity
        // as a divisor doesn't meet zero.
        if (!(r.base_quantity > 0.0)) r.base_quantity = 1.0;
        r.is_active = row.flag("is_active");
        return r;
    }
};

// Links one product to one parameter. sync_children sets product_id when the product is saved,
// while parameter_id has to be filled in by the caller.
template <>
struct Codec<CalculationProductParameter> {
    static constexpr std::string_view table = "zavovez_calculation_product_parameters";
    static void write(const CalculationProductParameter& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.set("product_id", r.product_id);
        w.set("parameter_id", r.parameter_id);
        w.enc_number("quantity_factor_encrypted", r.quantity_factor);
    }
    static CalculationProductParameter read(const RowReader& row) {
        CalculationProductParameter r;
        r.owner_id = row.integer("owner_id");
        r.product_id = row.integer("product_id");
        r.parameter_id = row.integer("parameter_id");
        r.quantity_factor = row.dec_number("quantity_factor_encrypted", 1.0, 1.0);
        return r;
    }
};

// Logo and custom font travel inside the row as encrypted base64, so every load of the settings
// decrypts and decodes them in full. Sizes that are missing or unreadable fall back one by one,
// for example the title to 22 and the heading to 15.
template <>
struct Codec<PdfSettings> {
    static constexpr std::string_view table = "zavovez_pdf_settings";
    static void write(const PdfSettings& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("logo_filename_encrypted", r.logo_filename);
        w.enc("logo_mime_encrypted", r.logo_mime);
        w.enc_bytes("logo_data_encrypted", r.logo_data);
        w.text("logo_position", r.logo_position);
        w.enc_number("logo_width_mm_encrypted", r.logo_width_mm);
        w.text("font_family", r.font_family);
        w.enc("custom_font_filename_encrypted", r.custom_font_filename);
        w.enc_bytes("custom_font_data_encrypted", r.custom_font_data);
        w.enc_number("title_size_encrypted", r.title_size);
        w.enc_number("heading_size_encrypted", r.heading_size);
        w.enc_number("body_size_encrypted", r.body_size);
        w.enc_number("table_size_encrypted", r.table_size);
        w.enc_json("document_options_encrypted", r.document_options);
        w.optional_id("quote_template_id", r.quote_template_id);
    }
    static PdfSettings read(const RowReader& row) {
        PdfSettings r;
        r.owner_id = row.integer("owner_id");
        r.logo_filename = row.dec("logo_filename_encrypted");
        r.logo_mime = row.dec("logo_mime_encrypted");
        r.logo_data = row.dec_bytes("logo_data_encrypted");
        r.logo_position = row.text("logo_position");
        r.logo_width_mm = row.dec_number("logo_width_mm_encrypted", 34.0, 34.0);
        r.font_family = row.text("font_family");
        r.custom_font_filename = row.dec("custom_font_filename_encrypted");
        r.custom_font_data = row.dec_bytes("custom_font_data_encrypted");
        r.title_size = row.dec_number("title_size_encrypted", 22.0, 22.0);
        r.heading_size = row.dec_number("heading_size_encrypted", 15.0, 15.0);
        r.body_size = row.dec_number("body_size_encrypted", 11.0, 11.0);
        r.table_size = row.dec_number("table_size_encrypted", 11.0, 11.0);
        // The stored map; readers overlay it on the defaults with merged_document_options.
        r.document_options = row.dec_json("document_options_encrypted", json::object());
        if (!r.document_options.is_object()) r.document_options = json::object();
        r.quote_template_id = row.optional_id("quote_template_id");
        return r;
    }
};

// Name and body are encrypted, and a body that can't be read loads as empty text.
template <>
struct Codec<TextTemplate> {
    static constexpr std::string_view table = "zavovez_text_templates";
    static void write(const TextTemplate& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc("body_encrypted", r.body);
        w.set("is_active", r.is_active);
    }
    static TextTemplate read(const RowReader& row) {
        TextTemplate r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Textvorlage");
        r.body = row.dec("body_encrypted");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// All of the customer's texts are encrypted. Beside id and created_at only owner_id and is_active
// are plain, and those are what a WHERE clause can rely on.
template <>
struct Codec<Customer> {
    static constexpr std::string_view table = "zavovez_customers";
    static void write(const Customer& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc("address_encrypted", r.address);
        w.enc("contact_encrypted", r.contact);
        w.enc("email_encrypted", r.email);
        w.enc("phone_encrypted", r.phone);
        w.enc("notes_encrypted", r.notes);
        w.set("is_active", r.is_active);
    }
    static Customer read(const RowReader& row) {
        Customer r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Kunde");
        r.address = row.dec("address_encrypted");
        r.contact = row.dec("contact_encrypted");
        r.email = row.dec("email_encrypted");
        r.phone = row.dec("phone_encrypted");
        r.notes = row.dec("notes_encrypted");
        r.is_active = row.flag("is_active");
        return r;
    }
};

// Holds the options as stored. As with PdfSettings, overlaying them on the defaults is left to the
// caller.
template <>
struct Codec<DocumentPreset> {
    static constexpr std::string_view table = "zavovez_document_presets";
    static void write(const DocumentPreset& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("name_encrypted", r.name);
        w.enc_json("options_encrypted", r.options);
        w.set("is_active", r.is_active);
    }
    static DocumentPreset read(const RowReader& row) {
        DocumentPreset r;
        r.owner_id = row.integer("owner_id");
        r.name = row.dec("name_encrypted", "Vorlage");
        r.options = row.dec_json("options_encrypted", json::object());
        if (!r.options.is_object()) r.options = json::object();
        r.is_active = row.flag("is_active");
        return r;
    }
};

// The snapshot is returned in whatever JSON kind was stored, as the writer also accepts any kind,
// so its users have to check before reading fields.
template <>
struct Codec<PricingHistory> {
    static constexpr std::string_view table = "zavovez_pricing_history";
    static void write(const PricingHistory& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.enc("label_encrypted", r.label);
        w.enc("source_encrypted", r.source);
        w.enc_json("snapshot_encrypted", r.snapshot);
    }
    static PricingHistory read(const RowReader& row) {
        PricingHistory r;
        r.owner_id = row.integer("owner_id");
        r.label = row.dec("label_encrypted", "Änderung");
        r.source = row.dec("source_encrypted", "manual");
        r.snapshot = row.dec_json("snapshot_encrypted", json::object());
        return r;
    }
};

// The number is plain text and can be searched for, while the title, the customer's name and the
// amounts are encrypted. The quote keeps its own text for the customer beside the optional
// customer_id, so it can be shown without loading the customer.
template <>
struct Codec<Quote> {
    static constexpr std::string_view table = "zavovez_quotes";
    static void write(const Quote& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.optional_id("customer_id", r.customer_id);
        w.text("number", r.number);
        w.enc("customer_encrypted", r.customer);
        w.enc("title_encrypted", r.title);
        w.enc_number("quantity_encrypted", r.quantity);
        w.enc("currency_encrypted", r.currency);
        w.enc_json("items_encrypted", r.items);
        w.enc_number("total_encrypted", r.total);
        w.enc("status_encrypted", r.status);
        w.enc_json("details_encrypted", r.details);
    }
    static Quote read(const RowReader& row) {
        Quote r;
        r.owner_id = row.integer("owner_id");
        r.customer_id = row.optional_id("customer_id");
        r.number = row.text("number");
        r.customer = row.dec("customer_encrypted", "Kunde");
        r.title = row.dec("title_encrypted", "Offerte");
        r.quantity = row.dec_number("quantity_encrypted", 0.0, 0.0);
        r.currency = row.dec("currency_encrypted", "CHF");
        r.items = row.dec_json("items_encrypted", json::array());
        r.total = row.dec_number("total_encrypted", 0.0, 0.0);
        r.status = row.dec("status_encrypted", "Entwurf");
        r.details = row.dec_json("details_encrypted", json::object());
        return r;
    }
};

// The three links to quote, delivery note and customer are independent and may each be absent. The
// invoice stores its own customer text, title, total and currency, so reading it needs no other
// table.
template <>
struct Codec<Invoice> {
    static constexpr std::string_view table = "zavovez_invoices";
    static void write(const Invoice& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.optional_id("quote_id", r.quote_id);
        w.optional_id("delivery_note_id", r.delivery_note_id);
        w.optional_id("customer_id", r.customer_id);
        w.text("number", r.number);
        w.enc("customer_encrypted", r.customer);
        w.enc("title_encrypted", r.title);
        w.enc("status_encrypted", r.status);
        w.enc_number("total_encrypted", r.total);
        w.enc("currency_encrypted", r.currency);
        w.enc_json("details_encrypted", r.details);
    }
    static Invoice read(const RowReader& row) {
        Invoice r;
        r.owner_id = row.integer("owner_id");
        r.quote_id = row.optional_id("quote_id");
        r.delivery_note_id = row.optional_id("delivery_note_id");
        r.customer_id = row.optional_id("customer_id");
        r.number = row.text("number");
        r.customer = row.dec("customer_encrypted", "Kunde");
        r.title = row.dec("title_encrypted", "Rechnung");
        r.status = row.dec("status_encrypted", "Offen");
        r.total = row.dec_number("total_encrypted", 0.0, 0.0);
        r.currency = row.dec("currency_encrypted", "CHF");
        r.details = row.dec_json("details_encrypted", json::object());
        return r;
    }
};

// Built like the invoice but without amounts or a link to a delivery note.
template <>
struct Codec<WorkOrder> {
    static constexpr std::string_view table = "zavovez_work_orders";
    static void write(const WorkOrder& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.optional_id("quote_id", r.quote_id);
        w.optional_id("customer_id", r.customer_id);
        w.text("number", r.number);
        w.enc("customer_encrypted", r.customer);
        w.enc("title_encrypted", r.title);
        w.enc("status_encrypted", r.status);
        w.enc_json("details_encrypted", r.details);
    }
    static WorkOrder read(const RowReader& row) {
        WorkOrder r;
        r.owner_id = row.integer("owner_id");
        r.quote_id = row.optional_id("quote_id");
        r.customer_id = row.optional_id("customer_id");
        r.number = row.text("number");
        r.customer = row.dec("customer_encrypted", "Kunde");
        r.title = row.dec("title_encrypted", "Zavovez");
        r.status = row.dec("status_encrypted", "Offen");
        r.details = row.dec_json("details_encrypted", json::object());
        return r;
    }
};

// Has no customer_id and no status. The customer is kept only as text, and the optional quote_id
// is the one link to another document.
template <>
struct Codec<DeliveryNote> {
    static constexpr std::string_view table = "zavovez_delivery_notes";
    static void write(const DeliveryNote& r, RowWriter& w) {
        w.set("owner_id", r.owner_id);
        w.optional_id("quote_id", r.quote_id);
        w.text("number", r.number);
        w.enc("customer_encrypted", r.customer);
        w.enc("title_encrypted", r.title);
        w.enc_json("details_encrypted", r.details);
    }
    static DeliveryNote read(const RowReader& row) {
        DeliveryNote r;
        r.owner_id = row.integer("owner_id");
        r.quote_id = row.optional_id("quote_id");
        r.number = row.text("number");
        r.customer = row.dec("customer_encrypted", "Kunde");
        r.title = row.dec("title_encrypted", "Lieferschein");
        r.details = row.dec_json("details_encrypted", json::object());
        return r;
    }
};

// Builds one record from a row that holds the table's columns in declaration order. The id and the
// creation time are the same for every type, so they are read here and not in the codecs. Child
// lists stay empty.
template <class R>
R read_row(const SqlRow& row) {
    const TableDef& table = table_def(Codec<R>::table);
    RowReader reader(table, row);
    R record = Codec<R>::read(reader);
    record.id = reader.integer("id");
    record.created_at = reader.datetime("created_at");
    return record;
}

// The condition is pasted into the statement as it stands, so values belong in params behind
// placeholders and never in the text. It may go on with an ORDER BY, as load_children does. No
// children are loaded, which is why the public functions go through find_records.
template <class R>
std::vector<R> plain_find(DbSession& session, std::string_view where, const SqlParams& params) {
    const TableDef& table = table_def(Codec<R>::table);
    std::string sql =
        "SELECT " + select_columns_sql(table) + " FROM " + session.engine().table(table.name);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    std::vector<R> out;
    for (const auto& row : session.query(sql, params)) out.push_back(read_row<R>(row));
    return out;
}

// Writes the record's own row only. The caller's record is changed as well: it gets the normalised
// values and, when new, its id and creation time.
template <class R>
void plain_save(DbSession& session, R& record) {
    apply_field_writers(record);
    const TableDef& table = table_def(Codec<R>::table);
    RowWriter writer(table);
    Codec<R>::write(record, writer);
    // The time is always handed over, and params decides whether it is used. This way the codecs
    // needn't deal with the column.
    writer.set("created_at", record.created_at ? SqlValue(*record.created_at) : SqlValue());
    const std::string name = session.engine().table(table.name);
    bool with_created_at = false;
    // An id of zero marks a record that isn't stored yet. A record with any other id is updated,
    // even if the caller made up that id.
    if (record.id == 0) {
        SqlParams params = writer.params(false, with_created_at);
        auto row =
            session.query_one(insert_sql(table, name, session.dialect(), with_created_at), params);
        if (!row) throw std::runtime_error("Der Datensatz wurde nicht gespeichert.");
        // The insert hands back the id first and the creation time second. The time is taken from
        // the row because the record may not have had one before.
        record.id = row->integer(0).value_or(0);
        record.created_at = row->datetime(1);
    } else {
        SqlParams params = writer.params(true, with_created_at);
        // The id goes last because the WHERE clause of the update comes after all its data
        // columns.
        params.emplace_back(record.id);
        session.execute(update_sql(table, name), params);
    }
}

// Saves the child rows of a parent: inserts and updates the listed ones and
// deletes the stored ones that are no longer listed.
template <class Child>
void sync_children(DbSession& session, std::string_view parent_column, RecordId parent_id,
                   std::vector<Child>& children, RecordId Child::*parent_member) {
    // Example: ids 4, 5 and 6 are stored, and the list holds 5 and a new child. The save updates 5
    // and inserts the new one, say as 9, so kept is 5 and 9, and 4 and 6 are deleted. An empty
    // list deletes all the children.
    std::set<RecordId> kept;
    for (auto& child : children) {
        // Overwrites whatever parent the child named before, so a new parent's id, known only
        // after its own insert, reaches its children.
        child.*parent_member = parent_id;
        plain_save(session, child);
        // Has to follow plain_save, which gives a new child its id. Recorded earlier, the id would
        // be 0 and the loop below would delete the row just inserted.
        kept.insert(child.id);
    }
    const TableDef& table = table_def(Codec<Child>::table);
    const std::string name = session.engine().table(table.name);
    auto stored = session.query(
        "SELECT id FROM " + name + " WHERE " + std::string(parent_column) + " = :p", {parent_id});
    for (const auto& row : stored) {
        RecordId id = row.integer(0).value_or(0);
        if (!kept.count(id)) session.execute("DELETE FROM " + name + " WHERE id = :id", {id});
    }
}

// Loads the children of many parents with one query per batch of ids.
template <class Parent, class Child>
void load_children(DbSession& session, std::vector<Parent>& parents, std::string_view parent_column,
                   std::vector<Child> Parent::*list, RecordId Child::*parent_member) {
    if (parents.empty()) return;
    std::map<RecordId, Parent*> by_id;
    // The pointers stay valid because the parents' vector isn't resized while the children are
    // loaded.
    for (auto& parent : parents) by_id[parent.id] = &parent;
    // Limits the number of placeholders in one statement. With 1200 parents there are three
    // queries, for 500, 500 and 200 ids.
    constexpr std::size_t batch = 500;
    for (std::size_t start = 0; start < parents.size(); start += batch) {
        std::string where = std::string(parent_column) + " IN (";
        SqlParams params;
        // The placeholder names start again at :p0 in every batch, and params is filled in the
        // same order, so the first id of the second batch, at index 500, is bound to :p0.
        for (std::size_t i = start; i < std::min(parents.size(), start + batch); ++i) {
            where += (params.empty() ? ":p" : ", :p") + std::to_string(i - start);
            params.emplace_back(parents[i].id);
        }
        where += ") ORDER BY id";
        // A parent's children all come from the same batch, so the sorting by id holds within each
        // parent's list.
        for (auto& child : plain_find<Child>(session, where, params)) {
            auto it = by_id.find(child.*parent_member);
            // Children are appended and the list isn't cleared first. That works because read_row
            // has just built the parents with empty lists.
            if (it != by_id.end()) (it->second->*list).push_back(std::move(child));
        }
    }
}

// Most types have no children, so the general hook does nothing. A type that gets child rows needs
// specialisations of all three hooks, or its children would be saved but not loaded, or left
// behind on deletion.
template <class R>
void after_load(DbSession&, std::vector<R>&) {}
// Fills the points of all the found parameters together, so a list of parameters doesn't cost one
// query each.
template <>
void after_load(DbSession& session, std::vector<CalculationParameter>& records) {
    load_children(session, records, "parameter_id", &CalculationParameter::points,
                  &CurvePoint::parameter_id);
}
// Does the same for the parameter links of products. The parameters the links name are not loaded.
template <>
void after_load(DbSession& session, std::vector<CalculationProduct>& records) {
    load_children(session, records, "product_id", &CalculationProduct::parameter_links,
                  &CalculationProductParameter::product_id);
}

template <class R>
void after_save(DbSession&, R&) {}
// The list in the record is taken as the complete set of points. Saving a parameter with an
// existing id but an empty list therefore deletes its stored points, so load the record before
// changing it.
template <>
void after_save(DbSession& session, CalculationParameter& record) {
    sync_children(session, "parameter_id", record.id, record.points, &CurvePoint::parameter_id);
}
template <>
void after_save(DbSession& session, CalculationProduct& record) {
    // A link made without an owner takes over the product's. This has to happen before
    // sync_children writes the links, and a link that already names an owner keeps it.
    for (auto& link : record.parameter_links)
        if (link.owner_id == 0) link.owner_id = record.owner_id;
    sync_children(session, "product_id", record.id, record.parameter_links,
                  &CalculationProductParameter::product_id);
}

// Runs before the parent's row is deleted. The general version has nothing to clear away.
template <class R>
void before_delete(DbSession&, RecordId) {}
// The points go first, so that no point is left naming a parameter that no longer exists.
template <>
void before_delete<CalculationParameter>(DbSession& session, RecordId id) {
    session.execute("DELETE FROM " + session.engine().table("zavovez_curve_points") +
                        " WHERE parameter_id = :p",
                    {id});
}
// Deletes only the link rows. The parameters they name are records of their own and stay.
template <>
void before_delete<CalculationProduct>(DbSession& session, RecordId id) {
    session.execute("DELETE FROM " +
                        session.engine().table("zavovez_calculation_product_parameters") +
                        " WHERE product_id = :p",
                    {id});
}

}  // namespace

// The codecs are local to this file, so other code gets a record type's table definition through
// this function.
template <class R>
const TableDef& record_table() {
    return table_def(Codec<R>::table);
}

// The condition follows the rules of plain_find, and an empty one returns every row of the table,
// whoever owns it. Limiting the result to one owner is up to the caller's condition.
template <class R>
std::vector<R> find_records(DbSession& session, std::string_view where, const SqlParams& params) {
    auto records = plain_find<R>(session, where, params);
    after_load(session, records);
    return records;
}

// Looks up by id alone and doesn't compare the owner, so a caller that serves one owner has to
// check owner_id itself. An unknown id gives nullopt.
template <class R>
std::optional<R> find_record(DbSession& session, RecordId id) {
    auto records = find_records<R>(session, "id = :id", {id});
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
}

// The parent has to be saved first, because its children need the id that an insert gives it. If
// saving a child throws, the parent's statement has already run, and undoing it depends on the
// caller's transaction.
template <class R>
void save_record(DbSession& session, R& record) {
    plain_save(session, record);
    after_save(session, record);
}

// Child rows go before the parent's row. The number of deleted rows isn't checked, and like
// find_record this goes by id alone, so checking the owner is the caller's part.
template <class R>
void delete_record(DbSession& session, RecordId id) {
    before_delete<R>(session, id);
    session.execute(
        "DELETE FROM " + session.engine().table(record_table<R>().name) + " WHERE id = :id", {id});
}

// The templates are defined in this file and depend on its local codecs, so other files can link
// only against the types instantiated here.
#define ZELMO_RECORD(R)                                                                      \
    template const TableDef& record_table<R>();                                              \
    template std::optional<R> find_record<R>(DbSession&, RecordId);                          \
    template std::vector<R> find_records<R>(DbSession&, std::string_view, const SqlParams&); \
    template void save_record<R>(DbSession&, R&);                                            \
    template void delete_record<R>(DbSession&, RecordId);

// A new record type needs an apply_field_writers overload, a Codec and a line in this list.
// Without the line, code that uses the type compiles elsewhere but fails to link.
ZELMO_RECORD(User)
ZELMO_RECORD(CalculationCategory)
ZELMO_RECORD(CalculationSubcategory)
ZELMO_RECORD(CalculationSubparameterPreset)
ZELMO_RECORD(DescriptionParameter)
ZELMO_RECORD(CalculationParameter)
ZELMO_RECORD(CurvePoint)
ZELMO_RECORD(CalculationProduct)
ZELMO_RECORD(CalculationProductParameter)
ZELMO_RECORD(PdfSettings)
ZELMO_RECORD(TextTemplate)
ZELMO_RECORD(Customer)
ZELMO_RECORD(DocumentPreset)
ZELMO_RECORD(PricingHistory)
ZELMO_RECORD(Quote)
ZELMO_RECORD(Invoice)
ZELMO_RECORD(WorkOrder)
ZELMO_RECORD(DeliveryNote)

#undef ZELMO_RECORD

}  // namespace zelmo::core
