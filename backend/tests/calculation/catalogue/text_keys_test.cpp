// Names are matched by one text key everywhere: a name stored composed is found by its
// decomposed spelling (as macOS pastes it) and the other way round, and "STRASSE" finds
// "Straße". Keys stored by an older fold are made anew once.
#include <gtest/gtest.h>

#include "app/calculation/catalogue/article_queries.h"
#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/text_key_upkeep.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/models.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// The bytes CC 88 are the UTF-8 form of U+0308, the combining diaeresis, so this is a plain u
// followed by its accent instead of the single character ü.
const std::string MUELLER_DECOMPOSED = "Mu\xCC\x88ller";
const std::string ZUERICH_DECOMPOSED = "Zu\xCC\x88rich";

// Wraps the searches of the different pages so that a test can compare plain lists of ids. The
// lists are ordered, so the tests check the sort order along with the matches.
class TextKeys : public CalculationDb {
  protected:
    std::vector<RecordId> found(const std::string& query, const std::string& category = "",
                                const std::string& type = "") {
        auto session = engine_->session();
        std::vector<RecordId> ids;
        for (const auto& summary :
             filter_parameter_index(*parameter_index(session, user_), query, category, type))
            ids.push_back(summary.id);
        return ids;
    }

    // Plain SQL writes exactly the named columns, which lets a test leave a key that no longer
    // agrees with its name. Without the commit, the sessions opened afterwards would not see the
    // change.
    void execute(const std::string& sql, const NamedValues& values = {}) {
        auto session = engine_->session(Intent::write);
        session.execute(sql, values);
        session.commit();
    }

    std::string table(std::string_view name) { return engine_->table(name); }

    // The products page's search, as it takes its query.
    std::vector<RecordId> articles_found(const std::string& query) {
        auto session = engine_->session();
        // The page query and the count both take the folded key, so the query is folded once here
        // and passed to both.
        const std::string key = normalize_search_key(query);
        std::vector<RecordId> ids;
        for (const auto& a : matching_products_page(session, user_.id, key, 0, 100))
            ids.push_back(a.id);
        // The pager's total has to agree with the rows. This holds here as long as a test matches
        // no more than the 100 articles requested above.
        EXPECT_EQ(count_matching_products(session, user_.id, key),
                  static_cast<std::int64_t>(ids.size()))
            << query;
        return ids;
    }

    // The calculate page's article filter.
    std::vector<RecordId> articles_filtered(const std::string& query, const std::string& category,
                                            const std::string& type) {
        auto session = engine_->session();
        const auto rows = product_rows(session, user_);
        std::vector<RecordId> ids;
        // The parameters are passed along because an article has its category and type through the
        // parameters it links to.
        for (const auto& a : filter_products(rows.products, rows.parameters, query, category, type))
            ids.push_back(a.id);
        return ids;
    }

    CalculationProduct add_article(const std::string& name, const std::string& item_number = {},
                                   std::optional<RecordId> linked = std::nullopt) {
        CalculationProduct article;
        article.name = name;
        article.item_number = item_number;
        // Without a linked parameter the article has no category or type to be filtered by.
        if (linked)
            article.parameter_links.push_back({.owner_id = user_.id, .parameter_id = *linked});
        return save(article);
    }

    std::int64_t count_rows(std::string_view name) {
        auto session = engine_->session();
        return session
            .query_one("SELECT COUNT(*) FROM " + table(name) + " WHERE owner_id = :owner",
                       {{"owner", user_.id}})
            ->integer(0)
            .value_or(-1);
    }
};

TEST_P(TextKeys, ParameterSearchAndCategoryKeysFindEverySpelling) {
    // The second argument of add_parameter is the type and the third the category, as the filter
    // cases below show.
    const auto decomposed =
        add_parameter(MUELLER_DECOMPOSED + " Strasse", "Straße", ZUERICH_DECOMPOSED);
    const auto composed = add_parameter("Müller Straßenschild", "STRASSE", "Zürich");
    const auto other = add_parameter("Muller", "Gasse", "Bern");
    // The expected lists of this test run from the latest created parameter to the earliest.
    const std::vector<RecordId> both{composed.id, decomposed.id};
    struct Case {
        std::string query, category, type;
        std::vector<RecordId> expected;
    };
    // "müller" also finds "Muller", since the key drops accents. "MÜLLER STRASSE" leaves that one
    // out, and still finds "Straßenschild" because "strasse" is the beginning of "strassenschild".
    // In the last case Bern exists, but with the type Gasse: category and type have to match the
    // same parameter.
    const std::vector<Case> cases = {
        {"müller", "", "", {other.id, composed.id, decomposed.id}},
        {"MU\xCC\x88LLER STRASSE", "", "", both},
        {"straße", "", "", both},
        {"STRASSENSCHILD", "", "", {composed.id}},
        {"", "zürich", "", both},
        {"", "ZU\xCC\x88RICH", "strasse", both},
        {"", "", "Straße", both},
        {"", "bern", "STRASSE", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.query, c.category, c.type), c.expected)
            << c.query << "|" << c.category << "|" << c.type;

    const auto strasse = save(CalculationCategory{.name = "Straße"});
    const auto buero = save(CalculationCategory{.name = "Bu\xCC\x88ro"});
    // The literal is split because a C++ hex escape takes in every hex digit that follows, and the
    // e of "Straße" is one: "\x9Fe" would be a single, too large escape.
    save(CalculationSubcategory{.category = "Bu\xCC\x88ro",
                                .name = "Stra\xC3\x9F"
                                        "e"});
    auto session = engine_->session();
    for (const auto& [name, id] :
         std::vector<std::pair<std::string, RecordId>>{{"STRASSE", strasse.id},
                                                       {"strasse ", strasse.id},
                                                       {"Büro", buero.id},
                                                       {"BU\xCC\x88RO", buero.id}}) {
        // "strasse " with its trailing blank has to find the same record, so surrounding blanks do
        // not count in the key.
        const auto category = find_category_record(session, user_, name);
        // A miss is turned into 0, so it fails with the spelling in the message instead of
        // dereferencing an empty result.
        EXPECT_EQ(category ? category->id : 0, id) << name;
    }
    // The subcategory is looked up by both keys, that of its category and its own, so both
    // spellings have to fold.
    EXPECT_TRUE(find_subcategory_record(session, user_, "BÜRO", "STRASSE"));
    // Stored in NFC, whatever spelling the caller held.
    EXPECT_EQ(find_record<CalculationCategory>(session, buero.id)->name, "Büro");
    EXPECT_EQ(find_record<CalculationParameter>(session, decomposed.id)->name, "Müller Strasse");
}

TEST_P(TextKeys, ArticleSearchAndCategoryMatchFindEverySpelling) {
    // This parameter gives the article "Tafel" its type Straße and its category Büro; the
    // article's own texts contain neither.
    const auto sign = add_parameter("Schild",
                                    "Stra\xC3\x9F"
                                    "e",
                                    "Bu\xCC\x88ro");
    const auto decomposed = add_article(MUELLER_DECOMPOSED + " Strasse");
    const auto composed = add_article("Müller Straßenschild", "STRASSE-1");
    const auto other = add_article("Muller Gasse");
    const auto linked = add_article("Tafel", "", sign.id);
    // Articles come back by name key, not by age: "muller strasse" sorts before "muller
    // strassenschild".
    const std::vector<RecordId> both{decomposed.id, composed.id};
    struct Case {
        std::string query;
        std::vector<RecordId> expected;  // by name key
    };
    // "straße" and "büro" reach "Tafel" only through the texts of its linked parameter, and
    // "strasse-1" reaches an article through its item number. In the first case "muller gasse"
    // sorts ahead of "muller strasse".
    const std::vector<Case> searches = {
        {"müller", {other.id, decomposed.id, composed.id}},
        {"MU\xCC\x88LLER STRASSE", both},
        {"straße", {decomposed.id, composed.id, linked.id}},
        {"STRASSENSCHILD", {composed.id}},
        {"strasse-1", {composed.id}},
        {"büro", {linked.id}},
    };
    for (const auto& c : searches) EXPECT_EQ(articles_found(c.query), c.expected) << c.query;

    struct Filter {
        std::string query, category, type;
        std::vector<RecordId> expected;
    };
    // The type filter looks at linked parameters, so "gasse" does not match the article named
    // "Muller Gasse". With category and type left empty, articles without a link are kept, as the
    // last case shows.
    const std::vector<Filter> filters = {
        {"", "BÜRO", "", {linked.id}},
        {"", "bu\xCC\x88ro", "STRASSE", {linked.id}},
        {"",
         "",
         "Stra\xC3\x9F"
         "e",
         {linked.id}},
        {"", "büro", "gasse", {}},
        {"MU\xCC\x88LLER", "", "", {other.id, decomposed.id, composed.id}},
    };
    for (const auto& f : filters)
        EXPECT_EQ(articles_filtered(f.query, f.category, f.type), f.expected)
            << f.query << "|" << f.category << "|" << f.type;

    // A catalogue file names the stored articles, category and type in other spellings
    // (blanks too): nothing new is made.
    save(CalculationCategory{.name = "Büro"});
    save(CalculationSubcategory{.category = "Büro", .name = "Straße"});
    // The first product has to be recognised by its name despite capitals, the separate accent and
    // three blanks in a row. The second has the unrelated name "x" and can only be recognised by
    // its item number.
    const json file = {
        {"format", std::string(CATALOG_FORMAT)},
        {"categories",
         json::array({json{{"name", "BU\xCC\x88RO"}, {"subcategories", {"STRASSE"}}}})},
        {"products", json::array({json{{"name", "MU\xCC\x88LLER   STRASSE"}},
                                  json{{"name", "x"}, {"item_number", "strasse-1"}}})}};
    // Counted after the categories above are saved and before the import, so any difference comes
    // from the file.
    const auto categories = count_rows("zavovez_calculation_categories");
    const auto subcategories = count_rows("zavovez_calculation_subcategories");
    {
        auto session = engine_->session(Intent::write);
        import_catalog_payload(session, user_, file);
        session.commit();
    }
    // These are the four articles added at the top of the test; a product that was not recognised
    // would make it five.
    EXPECT_EQ(count_rows("zavovez_calculation_products"), 4);
    EXPECT_EQ(count_rows("zavovez_calculation_categories"), categories);
    EXPECT_EQ(count_rows("zavovez_calculation_subcategories"), subcategories);
    auto session = engine_->session();
    // The recognised article takes over the file's spelling: the accent is composed, but capitals
    // and repeated blanks stay. Blanks are therefore evened out for matching only, not in the
    // stored name.
    EXPECT_EQ(find_record<CalculationProduct>(session, decomposed.id)->name, "MÜLLER   STRASSE");
    EXPECT_EQ(find_record<CalculationProduct>(session, composed.id)->name, "x");
}

TEST_P(TextKeys, KeysOfAnOlderFoldAreMadeAnewOnce) {
    const auto parameter = add_parameter("Schild", "Allgemein", "Allgemein");
    Customer customer;
    customer.name = "Bahnhofstraße Müller";
    customer = save(customer);
    // Rows as an older program left them: a decomposed name with its accent-kept search
    // text in decomposed form, and the customer's key made by lower-casing (ß stays ß).
    const std::string old_search = "mu\xCC\x88ller muller";
    const std::string old_customer_key = data_key_digest("bahnhofstraße müller");
    // The name column holds encrypted text, so the decomposed name is encrypted before it is
    // written. Version 2 marks the row as outdated, which is what the backfill goes by.
    execute(
        "UPDATE " + table("zavovez_calculation_parameters") +
            " SET name_encrypted = :name, search_index = :search, search_index_version = 2"
            " WHERE id = :id",
        {{"name", encrypt_text(MUELLER_DECOMPOSED)}, {"search", old_search}, {"id", parameter.id}});
    execute("UPDATE " + table("zavovez_customers") + " SET name_key = :key WHERE id = :id",
            {{"key", old_customer_key}, {"id", customer.id}});
    // Reads the column itself, so the test sees the stored key and not one worked out from the
    // name.
    auto customer_key = [&](RecordId id) {
        auto session = engine_->session();
        return session
            .query_one("SELECT name_key FROM " + table("zavovez_customers") + " WHERE id = :id",
                       {{"id", id}})
            ->text(0)
            .value_or("");
    };

    {
        auto session = engine_->session(Intent::write);
        EXPECT_EQ(backfill_parameter_search_fields(session), 1);
        // The first run has raised the version of the row, so the second finds nothing left to do.
        EXPECT_EQ(backfill_parameter_search_fields(session), 0);  // once
    }
    refresh_customer_name_keys(*engine_);
    {
        auto session = engine_->session();
        const auto remade = find_record<CalculationParameter>(session, parameter.id);
        // The text starts with the name in its accented form and then without accents. Only the
        // beginning is compared, because more text follows it.
        EXPECT_TRUE(remade->search_index.value_or("").starts_with("müller muller "))
            << *remade->search_index;
        EXPECT_EQ(remade->search_index_version, SEARCH_INDEX_VERSION);
    }
    // The expected key is made from a capitalised, decomposed spelling with SS for ß, so equality
    // shows that the remade key no longer depends on how the name is written.
    EXPECT_EQ(customer_key(customer.id), customer_name_key("BAHNHOFSTRASSE MU\xCC\x88LLER"));
    EXPECT_EQ(found("MÜLLER"), std::vector<RecordId>{parameter.id});

    // Once: with the newest keys current, a later start reads no further.
    for (int i = 0; i < 16; ++i) {
        Customer newer;
        newer.name = "Kunde " + std::to_string(i);
        save(newer);
    }
    // The old key is put back on purpose: if it survives the next refresh, that run did not get as
    // far as this customer, who is older than the sixteen new ones.
    execute("UPDATE " + table("zavovez_customers") + " SET name_key = :key WHERE id = :id",
            {{"key", old_customer_key}, {"id", customer.id}});
    refresh_customer_name_keys(*engine_);
    EXPECT_EQ(customer_key(customer.id), old_customer_key);
}

TEST_P(TextKeys, CatalogueKeysOfAnOlderFoldAreMadeAnewOncePerMark) {
    const auto category = save(CalculationCategory{.name = "Straße"});
    const auto subcategory = save(CalculationSubcategory{.category = "Büro", .name = "Straße"});
    DescriptionParameter size;
    size.name = "Größe";
    size = save(size);
    const auto article = add_article("Müller Straße", "Nr-Ä1");
    // Its keys stay as saved, so it shows whether the rekeying counts rows that need no change.
    const auto current = add_article("Tafel");
    const auto parameter = add_parameter("Schild", "Allgemein", "Allgemein");
    // Keys as an older fold left them: lower-cased only, so ß stayed ß and the accents of a
    // decomposed name stayed apart.
    execute("UPDATE " + table("zavovez_calculation_categories") +
                " SET name_index = 'straße' WHERE id = :id",
            {{"id", category.id}});
    execute("UPDATE " + table("zavovez_calculation_subcategories") +
                " SET category_index = 'büro', name_index = 'straße' WHERE id = :id",
            {{"id", subcategory.id}});
    execute("UPDATE " + table("zavovez_description_parameters") +
                " SET name_index = 'größe' WHERE id = :id",
            {{"id", size.id}});
    // The three keys are stale in different ways: the name and item number keep ß and ä, and the
    // search text also has its accent as a separate character.
    execute("UPDATE " + table("zavovez_calculation_products") +
                " SET name_index = 'muller straße', item_number_index = 'nr-ä1',"
                " search_index = 'mu\xCC\x88ller straße' WHERE id = :id",
            {{"id", article.id}});
    execute("UPDATE " + table("zavovez_calculation_parameters") +
                " SET search_index = 'schild', search_index_version = 2 WHERE id = :id",
            {{"id", parameter.id}});
    // Opens a new session at each call, so it sees what the rekeying stored in between.
    auto category_found = [&] {
        auto session = engine_->session();
        return find_category_record(session, user_, "STRASSE").has_value();
    };
    EXPECT_FALSE(category_found());
    // "STRASSE" folds to "strasse", and the old keys hold "straße", so stale keys hide the records
    // without any error.
    EXPECT_EQ(articles_found("STRASSE"), std::vector<RecordId>{});

    // Each call stands for one program start, with a write session of its own.
    auto rekey = [&] {
        auto session = engine_->session(Intent::write);
        return rekey_catalogue_search_fields(session);
    };
    // One each for the category, the subcategory, the description parameter, the article and the
    // parameter. An article with three stale keys counts once.
    EXPECT_EQ(rekey(), 5);  // the current article is left as it is
    EXPECT_TRUE(category_found());
    EXPECT_EQ(articles_found("STRASSE"), std::vector<RecordId>{article.id});
    EXPECT_EQ(articles_found("nr-a1"), std::vector<RecordId>{article.id});
    {
        auto session = engine_->session();
        EXPECT_TRUE(find_subcategory_record(session, user_, "BÜRO", "STRASSE"));
        // ö loses its accent and ß becomes ss.
        EXPECT_EQ(find_record<DescriptionParameter>(session, size.id)->name_index, "grosse");
        const auto remade = find_record<CalculationProduct>(session, article.id);
        // Name and item number appear with accents and then without. ß is folded in both forms, so
        // "muller strasse" differs from the first form only in the ü. The test sets no "Stück"
        // itself.
        EXPECT_EQ(remade->search_index, "müller strasse muller strasse nr-ä1 nr-a1 stück stuck");
        // "tafel" has no accents, so both forms are the same and the text holds it once.
        EXPECT_EQ(find_record<CalculationProduct>(session, current.id)->search_index,
                  "tafel stück stuck");
        EXPECT_EQ(find_record<CalculationParameter>(session, parameter.id)->search_index_version,
                  SEARCH_INDEX_VERSION);
        // The rekeying writes the mark itself, and the next run is skipped because of it.
        EXPECT_EQ(upkeep_mark(session, CATALOGUE_KEYS_MARK), SEARCH_INDEX_VERSION);
    }

    // Once: with the mark current a later start reads nothing, even a key changed since.
    execute("UPDATE " + table("zavovez_calculation_categories") +
                " SET name_index = 'straße' WHERE id = :id",
            {{"id", category.id}});
    EXPECT_EQ(rekey(), 0);
    // The stale key is still there, which confirms that the mark decides and not the state of the
    // rows.
    EXPECT_FALSE(category_found());
    // A mark of an older fold makes them anew again.
    {
        auto session = engine_->session(Intent::write);
        // Any version below the current one will do. It has to be committed before rekey() opens
        // its own session.
        set_upkeep_mark(session, CATALOGUE_KEYS_MARK, SEARCH_INDEX_VERSION - 1);
        session.commit();
    }
    // Only the category was made stale again; the other records were remade in the first run and
    // are not counted.
    EXPECT_EQ(rekey(), 1);
    EXPECT_TRUE(category_found());
}

ZELMO_BOTH_DIALECTS(TextKeys);

}  // namespace
