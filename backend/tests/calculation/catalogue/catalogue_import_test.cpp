/*
 * Tests the catalogue import and export on a real database: how entries of a file find their
 * stored rows, which rows an import writes, and what the two leave in the decipher cache.
 * ExchangeImport supplies the import, export and reading helpers, and two derived fixtures add a
 * small catalogue for counting row versions and a large one for bulk reading. Most checks compare
 * exports, so a catalogue goes from the database to JSON, back through the import, and out again.
 * The derived fixtures store their rows in SetUp, after the base has created the engine and the
 * user.
 */
#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/values/json_text.h"
#include "calculation/catalogue/calculation_db.h"
#include "calculation/catalogue/exchange_parameters.h"
#include "calculation/catalogue/exchange_web_backend.h"
#include "support/temp_dir.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// The import's matching rules, on the catalogue functions themselves.
class ExchangeImport : public CalculationDb {
  protected:
    // The text has to be valid JSON, as the parse result is used without a check.
    void import(const std::string& text) {
        auto session = engine_->session(Intent::write);
        import_catalog_payload(session, user_, *parse_json(text));
        session.commit();
    }
    // Ordered by id, so in the tests stored[0] is the parameter saved first and imported ones
    // follow the saved ones.
    std::vector<CalculationParameter> parameters() {
        auto session = engine_->session();
        return find_records<CalculationParameter>(session, "owner_id = :o ORDER BY id",
                                                  {{"o", user_.id}});
    }
    std::vector<CalculationProduct> products() {
        auto session = engine_->session();
        return find_records<CalculationProduct>(session, "owner_id = :o ORDER BY id",
                                                {{"o", user_.id}});
    }
    // The export time differs from one export to the next; without removing it, two exports of the
    // same catalogue would not compare equal.
    json exported() {
        auto session = engine_->session();
        json payload = *parse_json(catalog_export_text(session, user_));
        payload.erase("exported_at");
        return payload;
    }
    std::vector<std::string> category_names() {
        auto session = engine_->session();
        std::vector<std::string> names;
        for (const auto& c : find_records<CalculationCategory>(session, "owner_id = :o ORDER BY id",
                                                               {{"o", user_.id}}))
            names.push_back(c.name);
        return names;
    }
};

// Three parameters are saved and the file lists three, yet four remain: papier matches the saved
// Papier, and KABEL matches the Kabel imported just before it. Upper and lower case do not matter
// for a match, but the file's spelling is what is stored afterwards.
TEST_P(ExchangeImport, NamesDecideWhatIsMatched) {
    const auto papier = add_parameter("Papier", "Material", "Büro");
    add_parameter("Leim", "Material", "Büro");
    add_parameter("Leim", "Material", "Werkstatt");
    save(CalculationCategory{.owner_id = user_.id, .name = "Metall"});
    CalculationProduct alt;
    alt.owner_id = user_.id;
    alt.name = "Hocker";
    const auto hocker = save(alt);

    import(R"({"format": "zelmo_zavovez_catalog",
      "categories": [" ", {"name": "Métall", "types": [{"name": "Rohr"}, " ", "Stab"]}],
      "parameters": [
        {"name": "papier", "category": "Büro", "type": "Material", "color": "#000000",
         "points": [{"x": -5, "y": 2}, {"x": 1.0000001, "y": 3}, {"x": 1.0000004, "y": 4},
                    {"x": "abc", "y": 1}]},
        {"name": "Kabel", "category": "Elektro", "parameter_type": "Draht",
         "linked_parameter": {"name": "Kabel", "category": "Elektro", "type": "Draht"}},
        {"name": "KABEL", "category": "elektro", "type": "draht", "unit_label": "m",
         "linked_parameter": {"name": "KABEL", "category": "Elektro", "type": "Draht"}}],
      "products": [
        {"name": "  ", "item_number": "X"},
        {"name": "Hocker", "item_number": "H-9",
         "parameter_links": [{"parameter_name": "Leim"}, {"parameter_name": "leim"},
                             {"parameter_name": "Papier", "parameter_category": "büro"}]}]})");

    const auto stored = parameters();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].id, papier.id);
    EXPECT_EQ(stored[0].name, "papier");
    // The stored colour stays; the file's #000000 does not replace it.
    EXPECT_EQ(stored[0].color, "#176b4d");
    // Four points in the file become two. The x of -5 is raised to 0, and 1.0000001 and 1.0000004
    // count as one x, where the later point wins with its y of 4. The point with x "abc" adds no
    // third one.
    ASSERT_EQ(stored[0].points.size(), 2u);
    EXPECT_EQ(stored[0].points[0].x_value, 0.0);
    EXPECT_EQ(stored[0].points[1].x_value, 1.0000004);
    EXPECT_EQ(stored[0].points[1].y_value, 4.0);
    // The second entry updates the row the first one made, so its spelling and its unit are the
    // ones kept.
    EXPECT_EQ(stored[3].name, "KABEL");
    EXPECT_EQ(stored[3].unit_label, "m");
    EXPECT_FALSE(stored[3].linked_parameter_id);  // linked to itself: unlinked

    // Allgemein is expected although the file does not name it. Metall and Métall must both exist,
    // since an accent, unlike case, keeps two names apart.
    const auto names = category_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "Allgemein"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Métall"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Metall"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "elektro"), names.end());

    const auto articles = products();
    // The article with the blank name is skipped and Hocker updates the saved row, so there is
    // still one article under the old id.
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_EQ(articles[0].id, hocker.id);
    EXPECT_EQ(articles[0].item_number, "H-9");
    // Three links become two: Leim and leim give no category and both lead to the same parameter,
    // which is linked once. The link to Papier is found although its category is written büro.
    ASSERT_EQ(articles[0].parameter_links.size(), 2u);
    EXPECT_EQ(articles[0].parameter_links[0].parameter_id, stored[1].id);  // the first Leim
    EXPECT_EQ(articles[0].parameter_links[1].parameter_id, papier.id);
}

// Articles are taken by name key, the ties by age: the CSV lists equal names oldest first,
// and an entry that names several stored articles changes the oldest of them.
TEST_P(ExchangeImport, ArticlesAreTakenInTheOrderOfTheirNames) {
    // Axt and axt share one name key, and A-1 is saved before A-2, which makes it the older of the
    // two.
    const std::vector<std::pair<std::string, std::string>> saved{
        {"Zange", "Z-1"}, {"Axt", "A-1"}, {"Ölkanne", "O-1"}, {"axt", "A-2"}};
    std::map<std::string, RecordId> ids;
    for (const auto& [name, item] : saved) {
        CalculationProduct a;
        a.owner_id = user_.id;
        a.name = name;
        a.item_number = item;
        ids[item] = save(a).id;
    }
    {
        auto session = engine_->session();
        std::vector<std::string> items;
        // Column 1 holds the item number. Ölkanne is expected before Zange, although a plain byte
        // comparison would put Ö after Z.
        for (const auto& row : products_csv_rows(session, user_)) items.push_back(row.at(1));
        EXPECT_EQ(items, (std::vector<std::string>{"A-1", "A-2", "O-1", "Z-1"}));
    }
    import(R"({"format": "zelmo_zavovez_catalog",
               "products": [{"name": "AXT", "description": "importiert"}]})");
    std::map<RecordId, std::string> descriptions;
    for (const auto& a : products()) descriptions[a.id] = a.description;
    EXPECT_EQ(descriptions[ids["A-1"]], "importiert");
    EXPECT_EQ(descriptions[ids["A-2"]], "");
}

// Reading the stored catalogue back writes only what differs: the history entry's change
// number makes the database keep a version of every row written after it, so the
// versions show what the import touched.
class ExchangeRewrite : public ExchangeImport {
  protected:
    void SetUp() override {
        ExchangeImport::SetUp();
        // The base may have stopped before it created the engine, and the saves below need it.
        if (IsSkipped() || HasFatalFailure()) return;
        auto blech = parameter("Blech", "Metall", "Rohr",
                               {CurvePoint{.x_value = 1.0, .y_value = 34.0, .note = "erster"},
                                CurvePoint{.x_value = 10.0, .y_value = 200.5}});
        blech.owner_id = user_.id;
        blech_ = save(blech);
        auto leim =
            parameter("Leim", "Büro", "Material", {CurvePoint{.x_value = 0.5, .y_value = 0.1}});
        leim.owner_id = user_.id;
        leim_ = save(leim);
        CalculationProduct tisch;
        tisch.owner_id = user_.id;
        tisch.name = "Tisch";
        tisch.item_number = "T-1";
        tisch.price_source = "parameters";
        // The inner braces make one object with two keys, so this is an array with a single price
        // tier.
        tisch.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 12.5}}});
        tisch.parameter_links = {
            CalculationProductParameter{.parameter_id = blech_.id, .quantity_factor = 2.5},
            CalculationProductParameter{.parameter_id = leim_.id, .quantity_factor = 8.0}};
        tisch_ = save(tisch);
    }

    // Counts the versions kept for rows of type R that belong to user_. They are in a table named
    // like the record's own with _versions added. A count that cannot be read gives -1, which the
    // callers' test for more than 0 takes as none.
    template <class R>
    std::int64_t versions() {
        auto session = engine_->session();
        const auto row = session.query_one(
            "SELECT COUNT(*) FROM " +
                engine_->table(std::string(record_table<R>().name) + "_versions") +
                " WHERE version_owner = :o",
            {{"o", user_.id}});
        return row ? row->integer(0).value_or(-1) : -1;
    }

    CalculationParameter blech_, leim_;
    CalculationProduct tisch_;
};

TEST_P(ExchangeRewrite, OnlyWhatDiffersIsWritten) {
    if (IsSkipped() || HasFatalFailure()) return;
    // SQLite may hand a deleted row's id to the next insert, so the versions, not the ids,
    // tell whether a row was rewritten.
    struct Case {
        std::string name;
        // Edits the exported JSON in place. The result must look just as the export would write
        // it, because the next export is compared with it.
        std::function<void(json&)> change;
        // One flag for each versions table, in the order of the checks below. Points and links
        // have tables of their own, so a change to them need not write the parameter or article
        // they belong to.
        bool parameter_written, points_written, product_written, links_written;
    };
    // The changes rely on the order of the export: parameters[0] is Blech, parameters[1] is Leim,
    // and products[0] is Tisch, whose links lead to Blech and then Leim.
    const std::vector<Case> cases{
        {"the stored catalogue", [](json&) {}, false, false, false, false},
        {"a changed point", [](json& f) { f["parameters"][0]["points"][0]["y"] = 35.0; }, false,
         true, false, false},
        {"a changed field keeps the points",
         [](json& f) { f["parameters"][1]["unit_label"] = "kg"; }, true, false, false, false},
        {"a renamed parameter is still the link's",
         [](json& f) {
             // LEIM still matches the stored Leim, so the row keeps its id and the link, which
             // holds that id, needs no write. The name in the link is changed too, because the
             // export writes the parameter's current name there.
             f["parameters"][1]["name"] = "LEIM";
             f["products"][0]["parameter_links"][1]["parameter_name"] = "LEIM";
         },
         true, false, false, false},
        {"a changed article keeps its links",
         [](json& f) { f["products"][0]["description"] = "verändert"; }, false, false, true, false},
        {"a changed link factor replaces the links",
         [](json& f) { f["products"][0]["parameter_links"][0]["quantity_factor"] = 3.0; }, false,
         false, false, true},
        {"a link to another parameter replaces the links",
         [](json& f) {
             // The first link now leads to Leim with its factor 2.5. The second, which already
             // did, is erased, since the import keeps one link per parameter and the export would
             // otherwise differ from the file.
             f["products"][0]["parameter_links"][0]["parameter_name"] = "Leim";
             f["products"][0]["parameter_links"][0]["parameter_category"] = "Büro";
             f["products"][0]["parameter_links"][0]["parameter_type"] = "Material";
             f["products"][0]["parameter_links"].erase(1);
         },
         false, false, false, true},
    };
    const json stored = exported();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json file = stored;
        c.change(file);
        {
            // The snapshot has to come before the import and in the same session: rows written
            // ahead of it would leave no versions, and the cases that expect a write would fail.
            auto session = engine_->session(Intent::write);
            create_pricing_history_snapshot(session, user_, "Vor Katalog-Import", "catalog",
                                            "import");
            import_catalog_payload(session, user_, file);
            session.commit();
        }
        // Equal exports show that the change arrived in full; the counts after it show that
        // nothing else was written on the way.
        EXPECT_EQ(exported(), file);
        // Only whether there are versions matters, not how many, as replacing points or links can
        // touch several rows.
        EXPECT_EQ(versions<CalculationParameter>() > 0, c.parameter_written);
        EXPECT_EQ(versions<CurvePoint>() > 0, c.points_written);
        EXPECT_EQ(versions<CalculationProduct>() > 0, c.product_written);
        EXPECT_EQ(versions<CalculationProductParameter>() > 0, c.links_written);
        // Back to the stored catalogue, without the versions, for the next case.
        {
            // The versions are deleted after the import, so that those it causes itself go as
            // well.
            auto session = engine_->session(Intent::write);
            import_catalog_payload(session, user_, stored);
            for (const char* table :
                 {"zavovez_calculation_parameters_versions", "zavovez_curve_points_versions",
                  "zavovez_calculation_products_versions",
                  "zavovez_calculation_product_parameters_versions"})
                session.execute("DELETE FROM " + engine_->table(table));
            session.commit();
        }
        // Stops the test at once, since the later cases would start from a wrong catalogue and
        // their flags would mean nothing.
        ASSERT_EQ(exported(), stored);
    }
}

// A catalogue whose points are read in several slices side by side, some with notes.
class ExchangeBulkRead : public ExchangeImport {
  protected:
    // Stores 120 parameters with 25 points each, 3000 points in all, in one session with one
    // commit.
    void SetUp() override {
        ExchangeImport::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto session = engine_->session(Intent::write);
        for (int i = 0; i < 120; ++i) {
            auto p = parameter("Teil " + std::to_string(i), "Lager", "Material");
            p.owner_id = user_.id;
            // For parameter i, x runs from i to i + 60 in steps of 2.5. The steps 2.5 and 0.125
            // are exact in binary, so values can be compared without a tolerance: i = 2 and k = 3
            // give x 9.5 and y 100.75. Notes are set where k is 0, 7, 14 or 21, so most points
            // have an empty one.
            for (int k = 0; k < 25; ++k)
                p.points.push_back(CurvePoint{.x_value = k * 2.5 + i,
                                              .y_value = 100.0 + k * 0.125 * i,
                                              .note = k % 7 ? "" : "Notiz " + std::to_string(i)});
            save_record(session, p);
            // The id is there only after save_record, so the order of these two lines matters.
            ids_.insert(p.id);
        }
        session.commit();
    }

    // Whether the decipher cache answers for any stored point token (counted as hits).
    std::uint64_t cached_point_tokens() {
        auto session = engine_->session();
        // The hit count is a running total, so the result is the difference around the loop. Each
        // token that an earlier read left in the cache adds a hit.
        const auto before = decipher_cache_stats().hits;
        for (const auto& row :
             session.query("SELECT x_encrypted, y_encrypted, note_encrypted FROM " +
                           engine_->table(std::string(record_table<CurvePoint>().name))))
            for (std::size_t i = 0; i < 3; ++i) decrypt_text(row.text(i));
        return decipher_cache_stats().hits - before;
    }

    std::set<RecordId> ids_;
};

TEST_P(ExchangeBulkRead, PointsReadAsTheirRecordsHoldThem) {
    if (IsSkipped() || HasFatalFailure()) return;
    auto session = engine_->session();
    // Reads the points of all 120 parameters in one call; the loop below compares them with what
    // the record store loads for each parameter.
    const auto signatures = catalog_point_signatures(session, ids_);
    const auto records =
        find_records<CalculationParameter>(session, "owner_id = :o", {{"o", user_.id}});
    ASSERT_EQ(signatures.size(), records.size());
    for (const auto& p : records) {
        PointSignature expected;
        for (const auto& point : p.points)
            expected.push_back({point.x_value, point.y_value, point.note});
        // Signatures are compared as sorted lists. Within a parameter every x is different, so x
        // alone decides the order here.
        std::sort(expected.begin(), expected.end());
        // Makes sure that the comparison is not between two empty or shortened lists.
        ASSERT_EQ(expected.size(), 25u);
        EXPECT_EQ(signatures.at(p.id), expected) << p.name;
    }
}

// Reading a whole catalogue once leaves no point in the decipher cache: it would only push
// out what the pages read.
TEST_P(ExchangeBulkRead, ExportAndImportLeaveThePointsOutOfTheDecipherCache) {
    if (IsSkipped() || HasFatalFailure()) return;
    // Exported before the cases begin, so that what this read deciphers is cleared by the first
    // new key installation.
    const json stored = exported();
    // The order of the cases matters, because the last one needs groups that the import before it
    // creates.
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"export", [&] { exported(); }},
        {"import of the stored catalogue", [&] { import(write_json(stored)); }},
        // After the import, which made the parameters' groups.
        {"the unchanged test",
         [&] {
             auto session = engine_->session();
             EXPECT_TRUE(catalog_parameters_match_existing(session, user_,
                                                           catalog_parameter_specs(stored)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before every case, so that hits counted afterwards can only come from the case
        // itself.
        install_data_key(core::testing::TEST_KEY_TEXT);  // the same key, an empty cache
        c.run();
        EXPECT_EQ(cached_point_tokens(), 0u);
    }
    // A failing EXPECT_EQ would print both catalogues with their 3000 points; this form reports
    // only that they differ.
    EXPECT_TRUE(exported() == stored);
    // The export keeps none of what it deciphers, the parameters' own fields included.
    install_data_key(core::testing::TEST_KEY_TEXT);
    exported();
    // Goes further than the hit count, which asks about point tokens alone: here the cache must
    // hold no entry of any kind.
    EXPECT_EQ(decipher_cache_stats().entries, 0u);
}

// Each suite is registered by itself, as a derived fixture does not take over the dialects of its
// base.
ZELMO_BOTH_DIALECTS(ExchangeImport);
ZELMO_BOTH_DIALECTS(ExchangeRewrite);
ZELMO_BOTH_DIALECTS(ExchangeBulkRead);

}  // namespace
