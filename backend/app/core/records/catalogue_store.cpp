/*
 * Brings catalogue records into their stored form and describes the tables that hold them. Each
 * apply_field_writers overload changes its record in place: defaults and limits first, then the
 * search fields, which read the corrected values, then any child records. The field_table
 * specialisations pair columns with struct members, mostly enciphered with a fallback; parameters
 * and articles add hooks that load, save and delete their children. Writer and table repeat some
 * of the same defaults and must be changed together.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/core/records/field_table.h"
#include "app/core/records/formula_types.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

using json = nlohmann::ordered_json;

// ---- writers ----------------------------------------------------------------

void apply_field_writers(CalculationCategory& r) {
    // Filled before the refresh, so that name_index is the key of "Allgemein" and not of an empty
    // text.
    if (r.name.empty()) r.name = "Allgemein";
    r.refresh_search_fields();
}

void apply_field_writers(CalculationSubcategory& r) {
    if (r.category.empty()) r.category = "Allgemein";
    if (r.name.empty()) r.name = "Allgemein";
    r.refresh_search_fields();
}

void apply_field_writers(CalculationSubparameterPreset& r) {
    // Keeps the rule that the value is a map: a list or a plain text is replaced by {}, for which
    // name() returns "Unterparameter".
    if (!r.value.is_object()) r.value = json::object();
}

void apply_field_writers(DescriptionParameter& r) {
    // Trimmed before the empty test, so a name of blanks alone also becomes "Beschreibung".
    r.name = std::string(trim_ascii(r.name, C_SPACE));
    if (r.name.empty()) r.name = "Beschreibung";
    r.default_value = std::string(trim_ascii(r.default_value, C_SPACE));
    if (!r.default_elements.is_array()) r.default_elements = json::array();
    r.refresh_search_fields();
}

void apply_field_writers(CalculationParameter& r) {
    // The type is copied, not followed: a parameter of type "Material" without a category gets
    // "Material" and keeps it when its type changes later. If the type is empty too, the category
    // stays empty.
    if (r.category.empty()) r.category = r.parameter_type;
    if (r.curve_method.empty()) r.curve_method = "linear";
    // A valid mode is kept even where it differs from the type's default. An empty or unknown one
    // is derived: type "Stundenlohn" gives "unit_price", type "Material" gives "total_price".
    if (r.calculation_mode != "unit_price" && r.calculation_mode != "total_price")
        r.calculation_mode = default_calculation_mode(r.parameter_type);
    r.decimal_places = std::clamp(r.decimal_places, 0, 4);
    // Written as a negated comparison so that NaN, for which every comparison is false, also
    // becomes 1.0 along with 0 and negative values.
    if (!(r.calculation_unit > 0.0)) r.calculation_unit = 1.0;
    if (!is_formula_type(r.formula_type)) r.formula_type = "direct";
    if (!r.formula_config.is_object()) r.formula_config = json::object();
    if (!r.subparameters.is_array()) r.subparameters = json::array();
    // Must follow the corrections above, because the search text takes in the category, the curve
    // method and the calculation mode.
    r.refresh_search_fields();
    // A point that is refused throws from here, when the parameter's own fields have already been
    // corrected in place.
    for (auto& point : r.points) apply_field_writers(point);
}

// A NaN is refused here and not replaced by a default, as it is for calculation_unit or
// quantity_factor. The exception passes out through the parameter's writer as well.
void apply_field_writers(CurvePoint& r) {
    if (std::isnan(r.x_value) || std::isnan(r.y_value))
        throw std::invalid_argument("Ein Kurvenpunkt braucht Zahlen für Menge und Preis.");
}

void apply_field_writers(CalculationProduct& r) {
    if (r.name.empty()) r.name = "Artikel";
    if (r.unit_label.empty()) r.unit_label = "Stück";
    if (r.price_source != "tier" && r.price_source != "parameters") r.price_source = "tier";
    // Replaced by a newly built list: a value that is not a list becomes [], and the tiers come
    // back in ascending min_quantity.
    r.tier_prices = clean_tier_prices(r.tier_prices);
    // Has to come before the lower limit, which would turn both 0 and NaN into 0.01 instead of
    // 1.0. The limit then catches the rest: 0.005 and -3 both become 0.01.
    if (std::isnan(r.base_quantity) || r.base_quantity == 0.0) r.base_quantity = 1.0;
    r.base_quantity = std::max(0.01, r.base_quantity);
    // Comes after the defaults for name and unit_label, since both are part of the article's
    // search text.
    r.refresh_search_fields();
    for (auto& link : r.parameter_links) apply_field_writers(link);
}

void apply_field_writers(CalculationProductParameter& r) {
    // Tested first because std::max(0.0, NaN) returns 0.0, which would make the factor 0 instead
    // of the neutral 1.0. A negative factor such as -2 is raised to 0.
    if (std::isnan(r.quantity_factor)) r.quantity_factor = 1.0;
    r.quantity_factor = std::max(0.0, r.quantity_factor);
}

namespace fields {
namespace {

Column indexed_text() { return Column{.indexed = true}; }

// Names the same two values as the article's writer. A new price source must be added in both
// places, since the writer turns anything else into "tier".
bool is_price_source(std::string_view value) { return value == "tier" || value == "parameters"; }

// decimal_places: whole digits, limited to 0..4; anything else reads as 2.
Field<CalculationParameter> decimal_places_field() {
    using P = CalculationParameter;
    // The parts are, in order, the column, writing to SQL, reading from SQL, writing to JSON and
    // reading from JSON. Both readers limit the result to 0..4, so a record filled through either
    // one is within range.
    return {column_def("decimal_places_encrypted", enciphered_column(false), true),
            [](const P& r) {
                // Sixteen characters hold any 32-bit int, whose longest text has 11 with the sign,
                // so the conversion cannot run out of room and its error code is ignored.
                char digits[16];
                auto [end, ec] = std::to_chars(digits, digits + sizeof digits, r.decimal_places);
                (void)ec;
                return SqlValue(encrypt_text(std::string_view(digits, end - digits)));
            },
            [](P& r, const SqlRow& row, std::size_t i) {
                const std::string text(trim_ascii(deciphered(row, i, ""), C_SPACE));
                int places = 2;
                if (!text.empty()) {
                    // The whole text must be digits. For "3.5" from_chars stores 3 and stops at
                    // the point, so places has to be set back to 2; "9" is read in full and
                    // limited to 4 below.
                    auto [end, ec] =
                        std::from_chars(text.data(), text.data() + text.size(), places);
                    if (ec != std::errc() || end != text.data() + text.size()) places = 2;
                }
                r.decimal_places = std::clamp(places, 0, 4);
            },
            [](const P& r) { return json(r.decimal_places); },
            [](P& r, const json& v) {
                // Limited as a 64-bit number before the cast: 4294967296 becomes 4, whereas
                // casting it to a 32-bit int first would give 0. Where loose_id finds no number, 2
                // is used.
                r.decimal_places =
                    static_cast<int>(std::clamp<std::int64_t>(loose_id(v).value_or(2), 0, 4));
            }};
}

// count_partial_unit: "true"/"false"; only 0, no, off and false read as off.
Field<CalculationParameter> count_partial_unit_field() {
    using P = CalculationParameter;
    // Only "true" and "false" are written, but reading is more lenient: " NO " is trimmed,
    // lower-cased and read as off, while an unknown word such as "nein" reads as on.
    return {
        column_def("count_partial_unit_encrypted", enciphered_column(false), true),
        [](const P& r) { return SqlValue(encrypt_text(r.count_partial_unit ? "true" : "false")); },
        [](P& r, const SqlRow& row, std::size_t i) {
            const std::string flag = ascii_lower(trim_ascii(deciphered(row, i, "true"), C_SPACE));
            r.count_partial_unit =
                !(flag == "0" || flag == "no" || flag == "off" || flag == "false");
        },
        [](const P& r) { return json(r.count_partial_unit); },
        [](P& r, const json& v) { r.count_partial_unit = safe_bool(v, true); }};
}

}  // namespace

template <>
const FieldTable<CalculationCategory>& field_table<CalculationCategory>() {
    using C = CalculationCategory;
    // Built at the first call and shared by later callers; C++ makes this initialisation
    // thread-safe. As in the other tables here, id and created_at are not in the list.
    static const FieldTable<C> table{"zavovez_calculation_categories",
                                     {
                                         owner<C>(),
                                         enc_text<C>("name_encrypted", &C::name, "Allgemein", true),
                                         optional_text<C>("name_index", &C::name_index),
                                         active_flag<C>(),
                                     }};
    return table;
}

template <>
const FieldTable<CalculationSubcategory>& field_table<CalculationSubcategory>() {
    using S = CalculationSubcategory;
    // The category is an enciphered text and not a link, so this table declares no tie to the
    // categories table: renaming or deleting a category there changes nothing in these rows
    // through a foreign key.
    static const FieldTable<S> table{
        "zavovez_calculation_subcategories",
        {
            owner<S>(),
            enc_text<S>("category_encrypted", &S::category, "Allgemein", true),
            enc_text<S>("name_encrypted", &S::name, "Allgemein", true),
            optional_text<S>("category_index", &S::category_index),
            optional_text<S>("name_index", &S::name_index),
            active_flag<S>(),
        }};
    return table;
}

template <>
const FieldTable<CalculationSubparameterPreset>& field_table<CalculationSubparameterPreset>() {
    using P = CalculationSubparameterPreset;
    // There is no name column: the name lives inside the enciphered value and is read by name().
    // Shape::object matches the writer, which replaces anything but a map.
    static const FieldTable<P> table{
        "zavovez_calculation_subparameter_presets",
        {
            owner<P>({.indexed = true}),
            enc_json<P>("value_encrypted", &P::value, Shape::object, true),
            active_flag<P>(),
        }};
    return table;
}

template <>
const FieldTable<DescriptionParameter>& field_table<DescriptionParameter>() {
    using D = DescriptionParameter;
    // Here name_index and sort_order are marked as indexed, unlike the name_index of the
    // categories, parameters and articles. The fallback "Beschreibung" is the one the writer sets.
    static const FieldTable<D> table{
        "zavovez_description_parameters",
        {
            owner<D>({.indexed = true}),
            enc_text<D>("name_encrypted", &D::name, "Beschreibung", true),
            enc_text<D>("default_value_encrypted", &D::default_value),
            enc_json<D>("default_elements_encrypted", &D::default_elements, Shape::array),
            optional_text<D>("name_index", &D::name_index, indexed_text()),
            integer<D>("sort_order", &D::sort_order, {.not_null = true, .indexed = true}),
            active_flag<D>(),
        }};
    return table;
}

template <>
const FieldTable<CurvePoint>& field_table<CurvePoint>() {
    using P = CurvePoint;
    // A point belongs to exactly one parameter and has no owner column of its own; its owner is
    // found through parameter_id. CASCADE lets the database remove the points with their
    // parameter.
    static const FieldTable<P> table{
        "zavovez_curve_points",
        {
            link<P>("parameter_id", &P::parameter_id, "zavovez_calculation_parameters", "CASCADE"),
            enc_number<P>("x_encrypted", &P::x_value, 0.0, true),
            enc_number<P>("y_encrypted", &P::y_value, 0.0, true),
            enc_text<P>("note_encrypted", &P::note),
        }};
    return table;
}

template <>
const FieldTable<CalculationParameter>& field_table<CalculationParameter>() {
    using P = CalculationParameter;
    // A lambda builds the table so that the child hooks can be attached before it becomes const.
    // The fallbacks for category and calculation mode read r.parameter_type, so they are right
    // only once the type is filled; its entry stands ahead of theirs.
    static const FieldTable<P> table = [] {
        FieldTable<P> t{
            "zavovez_calculation_parameters",
            {
                owner<P>(),
                enc_text<P>("name_encrypted", &P::name, "Parameter", true),
                enc_text<P>("type_encrypted", &P::parameter_type, "Material", true),
                enc_text<P>("category_encrypted", &P::category,
                            [](const P& r) { return r.parameter_type; }),
                optional_text<P>("name_index", &P::name_index),
                optional_text<P>("category_index", &P::category_index),
                optional_text<P>("type_index", &P::type_index),
                optional_text<P>("search_index", &P::search_index),
                integer<P>("search_index_version", &P::search_index_version, {.not_null = true}),
                optional_text<P>("category_label", &P::category_label),
                optional_text<P>("type_label", &P::type_label),
                enc_text<P>("unit_label_encrypted", &P::unit_label, "Menge", true),
                enc_text<P>("value_label_encrypted", &P::value_label, "Preis", true),
                enc_text<P>("curve_method_encrypted", &P::curve_method, "linear"),
                enc_text<P>("calculation_mode_encrypted", &P::calculation_mode,
                            [](const P& r) { return default_calculation_mode(r.parameter_type); }),
                decimal_places_field(),
                enc_number<P>("calculation_unit_encrypted", &P::calculation_unit, 1.0, false, true),
                count_partial_unit_field(),
                enc_text<P>("formula_type_encrypted", &P::formula_type, "direct", false,
                            is_formula_type),
                enc_json<P>("formula_config_encrypted", &P::formula_config, Shape::object),
                enc_json<P>("subparameters_encrypted", &P::subparameters, Shape::array),
                text<P>("parameter_role", &P::parameter_role, varchar(24)),
                enc_text<P>("information_value_encrypted", &P::information_value),
                optional_link<P>("linked_parameter_id", &P::linked_parameter_id),
                text<P>("color", &P::color, varchar(16)),
                active_flag<P>(),
            }};
        // Receives the whole batch of loaded parameters, and the points are matched to them by
        // parameter_id. Points come in no promised order.
        t.load_children = [](DbSession& session, std::vector<P>& records) {
            fields::load_children(session, records, "parameter_id", &P::points,
                                  &CurvePoint::parameter_id);
        };
        // record.id is handed over as the parent key, so a new parameter must already have its id
        // when this runs.
        t.save_children = [](DbSession& session, P& record) {
            sync_children(session, "parameter_id", record.id, record.points,
                          &CurvePoint::parameter_id);
        };
        // Works from the id alone, so the points need not be loaded. Only points are deleted here;
        // the links from articles to this parameter depend on the CASCADE of their own table.
        t.delete_children = [](DbSession& session, RecordId id) {
            delete_children_of<CurvePoint>(session, "parameter_id", id);
        };
        return t;
    }();
    return table;
}

template <>
const FieldTable<CalculationProductParameter>& field_table<CalculationProductParameter>() {
    using L = CalculationProductParameter;
    // Both links cascade, so a row goes when either its article or its parameter is deleted. The
    // rows are saved through the article's parameter_links, not through the parameter.
    static const FieldTable<L> table{
        "zavovez_calculation_product_parameters",
        {
            owner<L>(),
            link<L>("product_id", &L::product_id, "zavovez_calculation_products", "CASCADE"),
            link<L>("parameter_id", &L::parameter_id, "zavovez_calculation_parameters", "CASCADE"),
            enc_number<L>("quantity_factor_encrypted", &L::quantity_factor, 1.0),
        }};
    return table;
}

template <>
const FieldTable<CalculationProduct>& field_table<CalculationProduct>() {
    using A = CalculationProduct;
    // Built in a lambda for the same reason as the parameter table: the hooks for parameter_links
    // are added after the columns. is_price_source is passed with the fallback "tier", the same
    // pair the writer applies.
    static const FieldTable<A> table = [] {
        FieldTable<A> t{
            "zavovez_calculation_products",
            {
                owner<A>(),
                enc_text<A>("name_encrypted", &A::name, "Artikel", true),
                enc_text<A>("item_number_encrypted", &A::item_number),
                enc_text<A>("description_encrypted", &A::description),
                enc_text<A>("unit_label_encrypted", &A::unit_label, "Stück"),
                optional_text<A>("name_index", &A::name_index),
                optional_text<A>("item_number_index", &A::item_number_index),
                optional_text<A>("search_index", &A::search_index),
                enc_text<A>("price_source_encrypted", &A::price_source, "tier", false,
                            is_price_source),
                enc_json<A>("tier_prices_encrypted", &A::tier_prices, Shape::array),
                enc_number<A>("base_quantity_encrypted", &A::base_quantity, 1.0, false, true),
                active_flag<A>(),
            }};
        t.load_children = [](DbSession& session, std::vector<A>& records) {
            fields::load_children(session, records, "product_id", &A::parameter_links,
                                  &CalculationProductParameter::product_id);
        };
        t.save_children = [](DbSession& session, A& record) {
            // An owner_id of 0 means not yet set, as in a newly made link. It is filled before the
            // links are saved: with an article of owner 7, a link with 0 gets 7, and one that
            // already has an owner keeps it. Curve points have no owner and need no such step.
            for (auto& link : record.parameter_links)
                if (link.owner_id == 0) link.owner_id = record.owner_id;
            sync_children(session, "product_id", record.id, record.parameter_links,
                          &CalculationProductParameter::product_id);
        };
        // Deletes the article's links by product_id; the parameters they point to remain.
        t.delete_children = [](DbSession& session, RecordId id) {
            delete_children_of<CalculationProductParameter>(session, "product_id", id);
        };
        return t;
    }();
    return table;
}

}  // namespace fields

// Each record type with a writer and a table above has its line here. The lines stand after the
// field_table specialisations because C++ requires an explicit specialisation to be declared
// before any use that would instantiate the template.
ZELMO_RECORD(CalculationCategory)
ZELMO_RECORD(CalculationSubcategory)
ZELMO_RECORD(CalculationSubparameterPreset)
ZELMO_RECORD(DescriptionParameter)
ZELMO_RECORD(CalculationParameter)
ZELMO_RECORD(CurvePoint)
ZELMO_RECORD(CalculationProduct)
ZELMO_RECORD(CalculationProductParameter)

}  // namespace zelmo::core
