#include "app/calculation/catalogue/catalogue_exchange.h"

#include "app/calculation/catalogue/catalogue_import_steps.h"

namespace zelmo::calculation {

// Read the sections, match them against the stored catalogue, write what differs; each
// step is declared in catalogue_import_steps.h beside the file that holds it.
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
