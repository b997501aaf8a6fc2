#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The statements of the article pages. Every one is limited to the owner it is given.

inline constexpr std::int64_t SETTINGS_PRODUCT_PREVIEW_LIMIT = 100;

// Linked parameters by id, as the pricing and the pages read them.
using ParameterMap = std::map<core::RecordId, core::CalculationParameter>;

// The owner's active articles that the products page finds for a search key (empty: all):
// the key in the article's search, name or item-number key, or in the search text of an
// active parameter of the owner that one of the owner's links ties to the article.
std::int64_t count_matching_products(core::DbSession& session, core::RecordId owner,
                                     const std::string& key);
// One page of them, by name key, then newest first, with their links.
std::vector<core::CalculationProduct> matching_products_page(core::DbSession& session,
                                                             core::RecordId owner,
                                                             const std::string& key,
                                                             std::int64_t offset,
                                                             std::int64_t limit);

// The owner's article with the id (only an active one when asked), with its links.
std::optional<core::CalculationProduct> owned_product(core::DbSession& session,
                                                      core::RecordId owner, core::RecordId id,
                                                      bool active_only);
// The owner's link with the id, whatever article it belongs to.
std::optional<core::CalculationProductParameter> owned_product_link(core::DbSession& session,
                                                                    core::RecordId owner,
                                                                    core::RecordId id);

// The parameters (any state) of the owner that the owner's links of these articles name.
ParameterMap linked_parameters(core::DbSession& session, core::RecordId owner,
                               const std::vector<core::CalculationProduct>& products);

std::int64_t count_active_products(core::DbSession& session, core::RecordId owner);
// One statement: every active article of the owner becomes inactive; the number changed.
std::int64_t deactivate_all_products(core::DbSession& session, core::RecordId owner);

// `product_rows`: the user's active articles with their links, by name key, then newest
// first, and the parameters their links name.
struct ProductRows {
    std::vector<core::CalculationProduct> products;
    ParameterMap parameters;
};
ProductRows product_rows(core::DbSession& session, const core::User& user);

// `filter_products`: the articles that pass the query, category and type, in their order.
std::vector<core::CalculationProduct> filter_products(
    const std::vector<core::CalculationProduct>& products, const ParameterMap& parameters,
    std::string_view query = {}, std::string_view category = {}, std::string_view type = {});

}  // namespace zelmo::calculation
