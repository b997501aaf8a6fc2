#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The catalogue file: categories, active parameters with their points and active
// articles with their links, matched by names on import, never by ids.

inline constexpr std::string_view CATALOG_FORMAT = "zelmo_zavovez_catalog";
inline constexpr std::string_view PRICING_FORMAT = "zelmo_zavovez_pricing";
inline constexpr std::string_view PRODUCTS_FORMAT = "zelmo_zavovez_products";
inline constexpr int CATALOG_VERSION = 2;
inline constexpr std::string_view CATALOG_FILENAME = "zelmo-auftrag-katalog.json";
inline constexpr std::string_view PRODUCTS_CSV_FILENAME = "zelmo-auftrag-artikel.csv";

// An upload is read whole into memory: its size is capped.
inline constexpr std::size_t MAX_CATALOG_IMPORT_BYTES = 32 * 1024 * 1024;
inline constexpr std::string_view CATALOG_TOO_LARGE =
    "Import-Datei ist zu gross (höchstens 32 MB).";

// A rejected file; the message is German and meant for the user.
class ImportError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Trimmed, case-folded texts (a missing value is empty).
using IdentityKey = std::vector<std::string>;
IdentityKey import_identity_key(std::initializer_list<nlohmann::ordered_json> values);

struct PointSpec {
    double x = 0.0;
    double y = 0.0;
    std::string note;
    auto operator<=>(const PointSpec&) const = default;
};
using PointSignature = std::vector<PointSpec>;

// One normalised parameter entry of a file.
struct ParameterSpec {
    IdentityKey key;
    std::string name, type, category, unit_label, value_label, curve_method, calculation_mode;
    int decimal_places = 2;
    double calculation_unit = 1.0;
    bool count_partial_unit = true;
    std::string formula_type;
    nlohmann::ordered_json formula_config;
    nlohmann::ordered_json subparameters;
    std::string parameter_role;
    std::string information_value;
    std::optional<IdentityKey> linked;
    std::string color;
    std::vector<PointSpec> points;  // in file order, one per quantity
};

// The file's exact bytes: two-space indentation, non-ASCII characters kept. Written row by
// row as the parameters' points are read, never as a whole tree.
std::string catalog_export_text(core::DbSession& session, const core::User& user);

// The JSON object of an upload (a leading byte-order mark skipped); ImportError for
// anything else, also for a number that is not finite anywhere in the file.
nlohmann::ordered_json decode_catalog_upload(std::string_view bytes);

// ImportError "Import-Datei enthält keine gültige Parameterliste." when `parameters`
// is given, not empty and not a list.
std::vector<ParameterSpec> catalog_parameter_specs(const nlohmann::ordered_json& catalogue);
bool catalog_parameters_match_existing(core::DbSession& session, const core::User& user,
                                       const std::vector<ParameterSpec>& specs);
// Imports into the caller's transaction without committing.
void import_catalog_payload(core::DbSession& session, const core::User& user,
                            const nlohmann::ordered_json& catalogue);

PointSignature catalog_spec_point_signature(const ParameterSpec& spec);
std::map<core::RecordId, PointSignature> catalog_point_signatures(
    core::DbSession& session, const std::set<core::RecordId>& parameter_ids);

// The articles CSV rows (every article, deactivated ones too), by name key, then id.
std::vector<std::vector<nlohmann::ordered_json>> products_csv_rows(core::DbSession& session,
                                                                   const core::User& user);
extern const std::vector<std::string> PRODUCTS_CSV_HEADINGS;

}  // namespace zelmo::calculation
