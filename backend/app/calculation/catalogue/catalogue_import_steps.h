#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation::exchange {

// The steps of `import_catalog_payload`, in their order: read the file's sections into
// specs, match them against the stored catalogue, write what differs.

// ---- read (catalogue_file_reading.cpp) --------------------------------------------------

// One article entry of a file, normalised as the import stores it.
struct ArticleSpec {
    std::string name, item_number, description, unit_label, price_source;
    nlohmann::ordered_json tier_prices;
    double base_quantity = 1.0;
    const nlohmann::ordered_json* links = nullptr;  // always a list
};

struct CatalogFile {
    const nlohmann::ordered_json* categories = nullptr;
    std::vector<ParameterSpec> parameters;
    std::vector<ArticleSpec> articles;  // in file order, entries without a name left out
};

// The format and the three sections checked (ImportError), then read.
CatalogFile read_catalog_file(const nlohmann::ordered_json& catalogue);

// ---- check (catalogue_file_limits.cpp) --------------------------------------------------

// A file holds what the forms hold: ImportError naming the first record and field beyond
// the forms' text caps or the bound of every price and quantity.
void check_catalog_limits(const nlohmann::ordered_json& catalogue);

// ---- match (catalogue_import_matching.cpp, catalogue_article_matching.cpp) ----------

IdentityKey parameter_key(const core::CalculationParameter& p);

// The owner's active parameters by identity key; the lowest id wins a shared key.
struct StoredParameters {
    std::vector<core::CalculationParameter> records;  // by id, without points
    std::map<IdentityKey, std::size_t> by_key;
    std::map<core::RecordId, std::size_t> by_id;

    std::optional<IdentityKey> linked_key(const core::CalculationParameter& p) const;
};
StoredParameters stored_parameters(core::DbSession& session, const core::User& user);

// Categories by their name key; subcategories by the pair of keys. `ensure` writes a
// missing one (an empty category name is "Allgemein").
class Groups {
  public:
    Groups(core::DbSession& session, const core::User& user);
    bool has_category(std::string_view name) const;
    bool has_subcategory(std::string_view category, std::string_view name) const;
    void ensure(std::string_view category_name, std::string_view type = {});

  private:
    core::DbSession& session_;
    const core::User& user_;
    std::set<std::string> categories_;
    std::set<std::pair<std::string, std::string>> subcategories_;
};

// The 16 written fields of the comparable state (the linked parameter is the 17th).
bool fields_equal(const core::CalculationParameter& p, const ParameterSpec& s);
void write_changed_fields(core::CalculationParameter& p, const ParameterSpec& s);
std::vector<core::CurvePoint> new_points(const ParameterSpec& spec);

// The parameters as the file leaves them, in memory: the stored ones changed where the
// file differs, the new ones, and which stored ones get new points.
struct ParameterPlan {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Target {
        const ParameterSpec* spec;
        std::size_t stored_index;  // NONE: created by this import
        std::size_t created_index;
    };
    StoredParameters stored;
    std::vector<core::CalculationParameter> created;  // with their points
    std::vector<Target> targets;                      // one per spec, in file order
    std::set<core::RecordId> marked;                  // stored ones whose points differ
    std::vector<std::size_t> fields_changed;          // stored ones whose fields differ

    core::CalculationParameter& parameter(const Target& target);
};
// Parameters are matched by identity key; the points are compared through their
// signatures, read for the matched parameters only.
ParameterPlan match_parameters(core::DbSession& session, const core::User& user,
                               const std::vector<ParameterSpec>& specs);

// The articles as the file leaves them: matched by item number, else by name; every
// named article ends with the entry's values and links.
struct ArticlePlan {
    std::vector<core::CalculationProduct> stored;    // as read, by name key, newest first
    std::vector<core::CalculationProduct> articles;  // the stored ones, then the new ones
    std::vector<std::size_t> reached;                // indexes in `articles`, first reach first
    std::vector<std::vector<core::CalculationProductParameter>> links;  // one per reached
    std::set<core::RecordId> replaced;  // stored articles whose links differ
};
// Links find their parameter among the plan's stored and created parameters.
ArticlePlan match_articles(core::DbSession& session, const core::User& user,
                           const ParameterPlan& parameters,
                           const std::vector<ArticleSpec>& entries);

// ---- write (catalogue_import_writing.cpp) -----------------------------------------------

// The file's categories and subcategories, by name (a text or an object with its
// subcategories, or under the older key "types").
void write_categories(Groups& groups, const nlohmann::ordered_json& categories);
// Only what differs is written: changed and new parameters, their categories, the new
// points of new and marked parameters (a few multi-row statements), then the links
// between parameters.
void write_parameters(core::DbSession& session, const core::User& user, Groups& groups,
                      ParameterPlan& plan);
// Only an article whose stored values differ is saved, and only links that differ are
// replaced.
void write_articles(core::DbSession& session, ArticlePlan& plan);

}  // namespace zelmo::calculation::exchange
