#include "app/calculation/catalogue/catalogue_exchange.h"

#include "app/calculation/catalogue/catalogue_import_steps.h"

namespace zelmo::calculation {

// Read the sections, match them against the stored catalogue, write what differs; the
// steps live in catalogue_file_reading.cpp, catalogue_import_matching.cpp and
// catalogue_import_writing.cpp (the export in catalogue_export.cpp).
void import_catalog_payload(core::DbSession& session, const core::User& user,
                            const nlohmann::ordered_json& catalogue) {
    const exchange::CatalogFile file = exchange::read_catalog_file(catalogue);
    exchange::Groups groups(session, user);
    exchange::write_categories(groups, *file.categories);
    exchange::ParameterPlan parameters = exchange::match_parameters(session, user, file.parameters);
    exchange::write_parameters(session, user, groups, parameters);
    exchange::ArticlePlan articles =
        exchange::match_articles(session, user, parameters, file.articles);
    exchange::write_articles(session, articles);
}

}  // namespace zelmo::calculation
