#pragma once

#include <functional>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

// The products page, the article page and their routes (article_routes.cpp):
// products_page, create_product, product_detail, update_product, add_product_parameter,
// update_product_parameter, delete_product_parameter, update_product_tier_prices,
// delete_product, delete_all_products.
void bind_article_pages(core::RouteBindings& bindings);

struct CategoryPagesOptions {
    // Creates and commits the user's ready-made formula parameters when missing; true when
    // it made any. Left empty, the categories page creates none.
    std::function<bool(core::DbSession&, const core::User&)> ensure_standard_parameters;
};

// The categories page and its thirteen routes (category_routes.cpp).
void bind_category_pages(core::RouteBindings& bindings, CategoryPagesOptions options = {});

}  // namespace zelmo::calculation
