#pragma once

#include <string_view>
#include <vector>

#include "app/core/records/record_base.h"

namespace zelmo::core {

// The version of the rules by which CalculationParameter::refresh_search_fields
// fills the search columns; rows with another stamp are refreshed by the engine.
// 3: the accent-kept part of the search text is made with the shared match key (NFC).
inline constexpr int SEARCH_INDEX_VERSION = 3;

// "unit_price" for "arbeitszeit", "betriebsmittel" or a type containing "stunde"
// (trimmed, lower-cased), else "total_price".
std::string default_calculation_mode(std::string_view parameter_type);

// Table zavovez_calculation_categories.
struct CalculationCategory {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Allgemein";  // enciphered; empty is stored as "Allgemein"
    std::optional<std::string> name_index{};
    bool is_active = true;
    std::optional<DateTime> created_at{};

    void refresh_search_fields();
    bool operator==(const CalculationCategory&) const = default;
};

// Table zavovez_calculation_subcategories. Names its category by name, not by id.
struct CalculationSubcategory {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string category = "Allgemein";  // enciphered
    std::string name = "Allgemein";      // enciphered
    std::optional<std::string> category_index{};
    std::optional<std::string> name_index{};
    bool is_active = true;
    std::optional<DateTime> created_at{};

    void refresh_search_fields();
    bool operator==(const CalculationSubcategory&) const = default;
};

// Table zavovez_calculation_subparameter_presets.
struct CalculationSubparameterPreset {
    RecordId id = 0;
    RecordId owner_id = 0;
    nlohmann::ordered_json value = nlohmann::ordered_json::object();  // enciphered; always a map
    bool is_active = true;
    std::optional<DateTime> created_at{};

    // The value's "name" when present and neither empty, zero nor false, else "Unterparameter".
    std::string name() const;
    bool operator==(const CalculationSubparameterPreset&) const = default;
};

// Table zavovez_description_parameters.
struct DescriptionParameter {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Beschreibung";  // enciphered; trimmed, empty becomes "Beschreibung"
    std::string default_value{};        // enciphered; trimmed
    nlohmann::ordered_json default_elements = nlohmann::ordered_json::array();  // enciphered list
    std::optional<std::string> name_index{};
    std::int64_t sort_order = 0;
    bool is_active = true;
    std::optional<DateTime> created_at{};

    void refresh_search_fields();
    bool operator==(const DescriptionParameter&) const = default;
};

// Table zavovez_curve_points: one support point of a parameter's curve.
struct CurvePoint {
    RecordId id = 0;
    RecordId parameter_id = 0;
    double x_value = 0.0;  // enciphered (x_encrypted): the quantity
    double y_value = 0.0;  // enciphered (y_encrypted): the price
    std::string note{};    // enciphered
    std::optional<DateTime> created_at{};
    bool operator==(const CurvePoint&) const = default;
};

// Table zavovez_calculation_parameters: a priced or informational parameter.
struct CalculationParameter {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Parameter";           // enciphered
    std::string parameter_type = "Material";  // enciphered (type_encrypted)
    std::string category{};                   // enciphered; empty is stored as parameter_type
    std::optional<std::string> name_index{};
    std::optional<std::string> category_index{};
    std::optional<std::string> type_index{};
    std::optional<std::string> search_index{};
    std::int64_t search_index_version = 0;
    std::optional<std::string> category_label{};
    std::optional<std::string> type_label{};
    std::string unit_label = "Menge";     // enciphered
    std::string value_label = "Preis";    // enciphered
    std::string curve_method = "linear";  // enciphered; empty is stored as "linear"
    // Enciphered; "unit_price" or "total_price", anything else is stored as
    // default_calculation_mode(parameter_type).
    std::string calculation_mode{};
    int decimal_places = 2;               // enciphered; limited to 0..4
    double calculation_unit = 1.0;        // enciphered; not above 0 becomes 1.0
    bool count_partial_unit = true;       // enciphered
    std::string formula_type = "direct";  // enciphered; one of the six formula types
    nlohmann::ordered_json formula_config = nlohmann::ordered_json::object();  // enciphered map
    nlohmann::ordered_json subparameters = nlohmann::ordered_json::array();    // enciphered list
    std::string parameter_role = "calculation";  // "information" marks an information parameter
    std::string information_value{};             // enciphered
    std::optional<RecordId> linked_parameter_id{};
    std::string color{};  // not null without default: every new parameter needs one
    bool is_active = true;
    std::optional<DateTime> created_at{};

    // Saved with the parameter; a point taken out of the list is deleted on save.
    // No order: users of the points sort them themselves.
    std::vector<CurvePoint> points{};

    bool is_information() const { return parameter_role == "information"; }
    // Recomputes the plain search columns from the current field values.
    void refresh_search_fields();
    bool operator==(const CalculationParameter&) const = default;
};

// Table zavovez_calculation_product_parameters: a parameter that prices an article.
struct CalculationProductParameter {
    RecordId id = 0;
    RecordId owner_id = 0;
    RecordId product_id = 0;
    RecordId parameter_id = 0;
    double quantity_factor = 1.0;  // enciphered; raised to at least 0 on write
    std::optional<DateTime> created_at{};
    bool operator==(const CalculationProductParameter&) const = default;
};

// Table zavovez_calculation_products: an article.
struct CalculationProduct {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Artikel";      // enciphered; empty is stored as "Artikel"
    std::string item_number{};         // enciphered
    std::string description{};         // enciphered
    std::string unit_label = "Stück";  // enciphered; empty is stored as "Stück"
    std::optional<std::string> name_index{};
    std::optional<std::string> item_number_index{};
    std::optional<std::string> search_index{};
    std::string price_source = "tier";  // enciphered; "tier" or "parameters"
    // Enciphered list of {"min_quantity": float, "unit_price": float}, sorted by
    // min_quantity (see clean_tier_prices).
    nlohmann::ordered_json tier_prices = nlohmann::ordered_json::array();
    double base_quantity = 1.0;  // enciphered; at least 0.01, 0 becomes 1.0
    bool is_active = true;
    std::optional<DateTime> created_at{};

    // Saved with the article; a link taken out of the list is deleted on save.
    std::vector<CalculationProductParameter> parameter_links{};

    void refresh_search_fields();
    bool operator==(const CalculationProduct&) const = default;
};

// The tier-price writer's cleaning: rows whose entries do not read as numbers or
// are both 0 are dropped, values raised to 0, rows sorted stably by min_quantity.
nlohmann::ordered_json clean_tier_prices(const nlohmann::ordered_json& rows);

}  // namespace zelmo::core
