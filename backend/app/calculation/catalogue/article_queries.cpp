/*
 * Runs the article pages' statements and filters loaded articles in memory. Counting and paging
 * build their condition in the same matching_clause, so the total and the pages agree on what
 * matches. product_rows instead loads the active articles together with the parameters their links
 * name, and filter_products can then narrow these without the database. Reads by id and bulk
 * changes are tied to the owner as well.
 */
#include "app/calculation/catalogue/article_queries.h"

#include <set>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {
namespace {

using core::CalculationParameter;
using core::CalculationProduct;
using core::CalculationProductParameter;
using core::DbSession;
using core::NamedValues;
using core::RecordId;

template <class R>
std::string table_of(DbSession& session) {
    return session.engine().table(core::record_table<R>().name);
}

// A LIKE pattern that finds the key as a plain substring ("!" escapes the wildcards).
std::string contains_pattern(const std::string& key) {
    // The key "50%_a" becomes "%50!%!_a%". The escape sign must stay the one named in the ESCAPE
    // parts of matching_clause, and it is escaped itself so that a "!" in the key is found
    // literally.
    std::string pattern = "%";
    for (const char c : key) {
        if (c == '%' || c == '_' || c == '!') pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}

// The WHERE clause of the products page and its parameters.
std::string matching_clause(DbSession& session, RecordId owner, const std::string& key,
                            NamedValues& params) {
    std::string where = "owner_id = :owner_id AND is_active = :active";
    // Replaces whatever the caller had in `params`, so further values such as the limit must be
    // added after this call.
    params = {{"owner_id", owner}, {"active", true}};
    if (key.empty()) return where;
    const std::string pattern = contains_pattern(key);
    // The subquery names the outer table in full because the joined tables have an id of their
    // own. The alternatives stand in one pair of brackets, so the OR cannot loosen the owner and
    // active conditions before them.
    const std::string products = table_of<CalculationProduct>(session);
    where +=
        " AND (search_index LIKE :pattern ESCAPE '!' OR name_index LIKE :pattern ESCAPE '!'"
        " OR item_number_index LIKE :pattern ESCAPE '!' OR EXISTS (SELECT 1 FROM " +
        table_of<CalculationProductParameter>(session) + " l JOIN " +
        table_of<CalculationParameter>(session) +
        " p ON p.id = l.parameter_id WHERE l.product_id = " + products +
        ".id AND l.owner_id = :owner_id AND p.owner_id = :owner_id"
        " AND p.is_active = :active AND p.search_index LIKE :pattern ESCAPE '!'))";
    // One bound value serves the four LIKE tests. It is added only when the clause uses it, since
    // an empty key returned earlier.
    params.add("pattern", pattern);
    return where;
}

// The id settles ties between articles of equal name and time. Without it, rows could change
// places between two pages, so that one is shown twice and another is missed.
constexpr std::string_view PRODUCT_ORDER = " ORDER BY name_index ASC, created_at DESC, id DESC";

// The parameter's own search text goes first. Without one, its name, category and type keys are
// joined, and the strip removes the blanks that missing outer parts leave.
std::string parameter_text(const CalculationParameter& parameter) {
    if (parameter.search_index && !parameter.search_index->empty()) return *parameter.search_index;
    const std::string joined = parameter.name_index.value_or("") + " " +
                               parameter.category_index.value_or("") + " " +
                               parameter.type_index.value_or("");
    return std::string(core::strip_whitespace(joined));
}

// Adds the price source label, normalised like the query in filter_products, so that an article
// can also be found by where its price comes from.
std::string product_text(const CalculationProduct& product) {
    const std::string own = product.search_index.value_or("");
    const std::string source = core::normalize_search_key(product_price_source_label(product));
    if (own.empty()) return source;
    if (source.empty()) return own;
    return own + " " + source;
}

}  // namespace

std::int64_t count_matching_products(DbSession& session, RecordId owner, const std::string& key) {
    NamedValues params;
    const std::string where = matching_clause(session, owner, key, params);
    auto row = session.query_one(
        "SELECT COUNT(*) FROM " + table_of<CalculationProduct>(session) + " WHERE " + where,
        params);
    // A missing row or a null count is answered as 0.
    return row ? row->integer(0).value_or(0) : 0;
}

std::vector<CalculationProduct> matching_products_page(DbSession& session, RecordId owner,
                                                       const std::string& key, std::int64_t offset,
                                                       std::int64_t limit) {
    NamedValues params;
    std::string where = matching_clause(session, owner, key, params);
    where += std::string(PRODUCT_ORDER) + " LIMIT :limit OFFSET :offset";
    // Added after matching_clause, which sets the parameters anew. Both numbers go to the database
    // as given, so the caller has to keep them in range.
    params.add("limit", limit);
    params.add("offset", offset);
    return core::find_records<CalculationProduct>(session, where, params);
}

std::optional<CalculationProduct> owned_product(DbSession& session, RecordId owner, RecordId id,
                                                bool active_only) {
    auto product = core::find_record<CalculationProduct>(session, id);
    // The record is read by id alone, so the owner is compared here. Another owner's article gives
    // the same empty answer as an id that does not exist.
    if (!product || product->owner_id != owner) return std::nullopt;
    if (active_only && !product->is_active) return std::nullopt;
    return product;
}

std::optional<CalculationProductParameter> owned_product_link(DbSession& session, RecordId owner,
                                                              RecordId id) {
    auto link = core::find_record<CalculationProductParameter>(session, id);
    // Same ownership rule as owned_product, but with no test of whether the article is active.
    if (!link || link->owner_id != owner) return std::nullopt;
    return link;
}

ParameterMap linked_parameters(DbSession& session, RecordId owner,
                               const std::vector<CalculationProduct>& products) {
    // A set, because many articles can link the same parameter: links to 5, 3 and 5 ask for 3 and
    // 5 once. Links of another owner are left out.
    std::set<RecordId> unique;
    for (const auto& product : products)
        for (const auto& link : product.parameter_links)
            if (link.owner_id == owner) unique.insert(link.parameter_id);
    ParameterMap out;
    // Without links no statement is run.
    if (unique.empty()) return out;
    const std::vector<RecordId> ids(unique.begin(), unique.end());
    // An id for which no record comes back has no entry in the map, so readers must look it up and
    // allow for a miss, as filter_products does.
    for (auto& parameter : core::parameters_with_ids(session, owner, ids))
        out.emplace(parameter.id, std::move(parameter));
    return out;
}

std::int64_t count_active_products(DbSession& session, RecordId owner) {
    auto row = session.query_one("SELECT COUNT(*) FROM " + table_of<CalculationProduct>(session) +
                                     " WHERE owner_id = :owner_id AND is_active = :active",
                                 {{"owner_id", owner}, {"active", true}});
    return row ? row->integer(0).value_or(0) : 0;
}

std::int64_t deactivate_all_products(DbSession& session, RecordId owner) {
    // The condition on active rows keeps already inactive articles out of the returned number, so
    // a second call in a row gives 0.
    return session.execute("UPDATE " + table_of<CalculationProduct>(session) +
                               " SET is_active = :inactive"
                               " WHERE owner_id = :owner_id AND is_active = :active",
                           {{"inactive", false}, {"owner_id", owner}, {"active", true}});
}

ProductRows product_rows(DbSession& session, const core::User& user) {
    ProductRows rows;
    rows.products = core::find_records<CalculationProduct>(
        session, "owner_id = :owner_id AND is_active = :active" + std::string(PRODUCT_ORDER),
        {{"owner_id", user.id}, {"active", true}});
    // Must follow the product query, since the ids come from the links loaded with the articles.
    rows.parameters = linked_parameters(session, user.id, rows.products);
    return rows;
}

std::vector<CalculationProduct> filter_products(const std::vector<CalculationProduct>& products,
                                                const ParameterMap& parameters,
                                                std::string_view query, std::string_view category,
                                                std::string_view type) {
    // Normalised like the stored index keys they are compared with. A key that ends up empty
    // switches its test off.
    const std::string query_key = core::normalize_search_key(query);
    const std::string category_key = core::normalize_search_key(category);
    const std::string type_key = core::normalize_search_key(type);
    std::vector<CalculationProduct> out;
    for (const auto& product : products) {
        const std::string text = product_text(product);
        // Stays false for an empty query, so the final decision cannot mistake "no query" for a
        // hit.
        const bool text_fits = !query_key.empty() && text.find(query_key) != std::string::npos;
        bool parameter_fits = false;
        for (const auto& link : product.parameter_links) {
            const auto it = parameters.find(link.parameter_id);
            // Inactive parameters and those missing from the map cannot make an article fit.
            if (it == parameters.end() || !it->second.is_active) continue;
            const CalculationParameter& parameter = it->second;
            // One single parameter must meet the three tests together: a category found on one
            // link and a type found on another do not add up. The query alone may be met by the
            // article's own text instead.
            const bool query_ok = query_key.empty() || text_fits ||
                                  parameter_text(parameter).find(query_key) != std::string::npos;
            // Category and type must equal the index key in full, unlike the query, which may
            // match any part of the text.
            const bool category_ok =
                category_key.empty() || parameter.category_index.value_or("") == category_key;
            const bool type_ok = type_key.empty() || parameter.type_index.value_or("") == type_key;
            if (query_ok && category_ok && type_ok) {
                parameter_fits = true;
                break;
            }
        }
        bool passes = true;
        // With a category or type set, a fitting parameter is required, so an article without
        // links drops out even if its text holds the query. With just a query, either the text or
        // a parameter is enough. With no filter the article passes.
        if (!category_key.empty() || !type_key.empty())
            passes = parameter_fits;
        else if (!query_key.empty())
            passes = text_fits || parameter_fits;
        if (passes) out.push_back(product);
    }
    return out;
}

}  // namespace zelmo::calculation
