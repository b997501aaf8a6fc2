/*
 * Exercises the catalogue's export and import over HTTP against a running backend, with direct
 * database reads for what the pages don't show. The fixture stores a small catalogue for one user,
 * and a second user starts with none. The tests export it, change it or upload a file, then
 * compare the new export with an earlier one, leaving out the line with the export time. Because
 * an import that changes something first writes a history entry, the number and label of those
 * entries tell a real change from an unchanged or refused file. The article CSV is read back with
 * Python instead of the program's own code.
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

// The export without its time line, so two exports compare byte for byte.
std::string without_time(std::string text) {
    // Cuts from the two leading spaces through the line break, so the neighbouring lines close up:
    // with start 60 and the break at 100, 41 characters go. Text without that line, such as the
    // empty string of a failed request, comes back as it is.
    const auto start = text.find("  \"exported_at\": ");
    if (start == std::string::npos) return text;
    return text.erase(start, text.find('\n', start) + 1 - start);
}

// Adds a catalogue to the two-user backend: two linked active parameters, an inactive one and a
// product with price tiers and links to both active parameters. The records are saved in the order
// of their references, because a link needs the id that saving gives.
class Exchange : public WebBackend {
  protected:
    void SetUp() override {
        WebBackend::SetUp();
        // A return inside the base SetUp ends just that function. Without PostgreSQL it leaves
        // server_ null, and the first save would go through that null pointer.
        if (IsSkipped() || HasFatalFailure()) return;
        save(CalculationCategory{.name = "Métall"});
        save(CalculationSubcategory{.category = "Métall", .name = "Rohr"});
        // The points are given with x 10 before x 1 on purpose: the export test expects x 1.0
        // first, so the order of entry must not decide the order in the file.
        blech_ = save(parameter("Blech Müller", "Métall", "Rohr",
                                {CurvePoint{.x_value = 10.0, .y_value = 200.5, .note = "viel"},
                                 CurvePoint{.x_value = 1.0, .y_value = 34.0, .note = "erster"}}));
        // Neither Kleinteile nor Material gets a record here; they exist just as text on the
        // parameters. The export must still list them among its categories.
        auto schraube = parameter("Schraube", "Kleinteile", "Material",
                                  {CurvePoint{.x_value = 0.5, .y_value = 0.1}});
        schraube.linked_parameter_id = blech_.id;
        schraube.decimal_places = 3;
        schraube.calculation_unit = 0.25;
        schraube_ = save(schraube);
        // An inactive parameter, there to show that the export leaves it out.
        auto alt = parameter("Alt", "Kleinteile", "Material");
        alt.is_active = false;
        save(alt);
        CalculationProduct tisch;
        tisch.name = "Tisch";
        tisch.item_number = "T-1";
        tisch.price_source = "parameters";
        tisch.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 12.5}},
                                         {{"min_quantity", 10.0}, {"unit_price", 10.0}}});
        // The order of the links matters to the tests: Schraube is second here and is expected at
        // index 1 of the exported parameter_links.
        tisch.parameter_links = {
            CalculationProductParameter{.parameter_id = blech_.id, .quantity_factor = 2.5},
            CalculationProductParameter{.parameter_id = schraube_.id, .quantity_factor = 8.0}};
        tisch_ = save(tisch);
    }

    // Uses EXPECT and a plain return because ASSERT macros work only in functions that return
    // void. A request without a response gives an empty string; a status other than 200 is
    // recorded as a failure, but its body is still returned.
    std::string export_text(const User& user) {
        auto res = get("/settings/export", user);
        EXPECT_TRUE(res);
        if (!res) return "";
        EXPECT_EQ(res->status, 200);
        return res->body;
    }

    // Counts the entries of user_ alone, read from the database, so an import into the other
    // account doesn't change the number.
    std::size_t history_count() {
        auto session = db();
        return find_records<PricingHistory>(session, "owner_id = :o", {{"o", user_.id}}).size();
    }

    // The copies returned by save, with their ids, so that a test can load the same rows again
    // after an import.
    CalculationParameter blech_, schraube_;
    CalculationProduct tisch_;
};

// The round trip: export, alter the stored records, import the file and expect the first export
// again. It then imports the same file into the empty account, where no record can be found by an
// id from the first one.
TEST_P(Exchange, ExportChangeImportGivesTheExportedStateByteForByte) {
    if (IsSkipped() || HasFatalFailure()) return;
    auto res = get("/settings/export", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-katalog.json\"");
    const std::string exported = res->body;
    // rfind with position 0 looks at the very start alone, so a result of 0 means that the file
    // begins with this text.
    EXPECT_EQ(exported.rfind("{\n  \"format\": \"zelmo_zavovez_catalog\",\n  \"version\": 2,\n"
                             "  \"exported_at\": \"",
                             0),
              0u);
    EXPECT_NE(exported.find("\"name\": \"Blech Müller\""), std::string::npos);
    EXPECT_NE(exported.find("\"calculation_unit\": 0.25,"), std::string::npos);
    EXPECT_NE(exported.find("\"x\": 1.0,\n"), std::string::npos);
    EXPECT_EQ(exported.find("\"Alt\""), std::string::npos);
    const auto payload = parse_json(exported);
    ASSERT_TRUE(payload);
    // Written row by row, the file is laid out exactly as the whole tree would be.
    EXPECT_EQ(exported, write_json(*payload, {.indent = 2}));
    EXPECT_EQ((*payload)["categories"],
              json::parse(R"([{"name":"Kleinteile","subcategories":["Material"]},
                              {"name":"Métall","subcategories":["Rohr"]}])"));
    EXPECT_EQ((*payload)["parameters"][0]["points"][0]["x"], 1.0);
    // The link is written as name, category and type instead of an id. That is what lets the file
    // be read into an account whose rows have other ids.
    EXPECT_EQ((*payload)["parameters"][1]["linked_parameter"],
              json({{"name", "Blech Müller"}, {"category", "Métall"}, {"type", "Rohr"}}));
    EXPECT_EQ((*payload)["products"][0]["parameter_links"][1]["parameter_name"], "Schraube");
    // Just the sizes are compared, because the two files were written at different moments and
    // their time lines may differ.
    EXPECT_EQ(get("/settings/products/export", user_)->body.size(), exported.size());

    {
        // The block closes the write session before the next request, so that the server doesn't
        // meet a transaction still held open by the test.
        auto session = db();
        auto blech = *find_record<CalculationParameter>(session, blech_.id);
        // The edits touch points, unit, colour, description, tiers and links but leave the names
        // alone, since the import finds existing records by name. Emptied lists check that the
        // import fills them again, not just that it overwrites single values.
        blech.points = {CurvePoint{.x_value = 3.0, .y_value = 3.0}};
        blech.unit_label = "kg";
        blech.color = "#b94a48";
        save_record(session, blech);
        auto tisch = *find_record<CalculationProduct>(session, tisch_.id);
        tisch.description = "verändert";
        tisch.tier_prices = json::array();
        tisch.parameter_links.clear();
        save_record(session, tisch);
        session.commit();
    }
    // Proves that the edits show in the export; otherwise the equality after the import would hold
    // even if the import did nothing.
    ASSERT_NE(without_time(export_text(user_)), without_time(exported));

    res = upload("/settings/import", user_, exported);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings?import_status=success");
    EXPECT_EQ(without_time(export_text(user_)), without_time(exported));
    {
        auto session = db();
        const auto entries =
            find_records<PricingHistory>(session, "owner_id = :o ORDER BY id", {{"o", user_.id}});
        // One upload makes one entry, although it changes both a parameter and a product.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].label, "Vor Katalog-Import");
        EXPECT_EQ(entries[0].source, "import");
        EXPECT_EQ(entries[0].snapshot["history_area"], "catalog");
        // Matched by names: the parameters keep their ids.
        EXPECT_EQ(find_record<CalculationParameter>(session, blech_.id)->unit_label, "Menge");
    }

    // Into another account the same file builds the same catalogue.
    res = upload("/settings/import", other_, exported);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(without_time(export_text(other_)), without_time(exported));
}

// Checks that points read in slices end up with the right parameter. Each y value carries the
// number of its parameter, so points handed to a neighbour or lost at the edge of a slice show up
// as a wrong value or count.
TEST_P(Exchange, AnExportOverManySlicesKeepsEachParameterWithItsOwnPoints) {
    if (IsSkipped() || HasFatalFailure()) return;
    // An owner without records: empty lists in the writer's own form.
    const std::string empty = export_text(other_);
    EXPECT_EQ(empty, write_json(*parse_json(empty), {.indent = 2}));
    EXPECT_NE(empty.find("\"parameters\": [],\n  \"products\": []\n}"), std::string::npos);

    constexpr int MANY = 1203;  // past two slices of the points' reads
    {
        auto session = db();
        for (int i = 0; i < MANY; ++i) {
            auto p = parameter("Teil " + std::to_string(i), "Serie", "Material",
                               {CurvePoint{.x_value = 1.0, .y_value = 1.0 + i},
                                CurvePoint{.x_value = 2.0, .y_value = 2.0 + i, .note = "n"}});
            // The owner is set by hand because these rows bypass the fixture's save, which would
            // open and commit a session for each of the 1203 parameters.
            p.owner_id = other_.id;
            save_record(session, p);
        }
        session.commit();
    }
    const std::string text = export_text(other_);
    const auto payload = parse_json(text);
    ASSERT_TRUE(payload);
    EXPECT_EQ(text, write_json(*payload, {.indent = 2}));
    const json& rows = (*payload)["parameters"];
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(MANY));
    for (const auto& row : rows) {
        // The number is taken from the name, not from the position in the list, so the check
        // doesn't depend on the order of export. "Teil 42" without its first five characters gives
        // 42, and the points must then have y 43.0 and 44.0.
        const int i = std::stoi(row["name"].get<std::string>().substr(5));
        ASSERT_EQ(row["points"].size(), 2u) << row["name"];
        EXPECT_EQ(row["points"][0]["y"], 1.0 + i) << row["name"];
        EXPECT_EQ(row["points"][1]["y"], 2.0 + i) << row["name"];
    }
}

// Uploads one bad file after another, each expecting status 400 and its own message, and then
// checks that no history entry and no visible change to the catalogue is left.
TEST_P(Exchange, RejectedFilesChangeNothing) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string before = without_time(export_text(user_));
    // The object is left open: each case appends its members and the closing brace, so the format
    // is accepted and the refusal comes from what follows.
    const std::string valid_head = R"({"format": "zelmo_zavovez_catalog", )";
    // Builds little-endian UTF-16 by putting a zero byte after each ASCII character, so "{"
    // becomes 7B 00. The case below adds the matching byte-order mark FF FE in front.
    std::string utf16;
    for (char c : std::string(R"({"format": "zelmo_zavovez_catalog"})")) {
        utf16 += c;
        utf16 += '\0';
    }
    // The brackets balance and the member is otherwise harmless, so it is the nesting of 2000
    // arrays that gets this file refused.
    const std::string deep =
        valid_head + "\"x\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
    // The message may be just the beginning of what the page shows, as it is searched for within
    // the response body.
    struct Case {
        std::string route;
        std::string body;
        std::string message;
    };
    const std::string settings = "/settings/import", products = "/settings/products/import";
    // A wrong parameter list is named differently by the two routes, and the settings route takes
    // the wider wording once the file has products. Positions in messages count from 1, so Mappe
    // after Gut is «Artikel 2». Several values lie just past a limit: 241 characters against 240,
    // 20001 against 20000, and -1000000000001, which is refused by its size regardless of the
    // sign. The number given as the text "2e12" is measured too.
    const std::vector<Case> cases{
        {settings, "kein json", "Import-Datei ist kein gültiges JSON."},
        {settings, "\xFF\xFE" + utf16, "Import-Datei ist kein gültiges JSON."},
        {settings, deep, "Import-Datei ist kein gültiges JSON."},
        {settings, "[1, 2]", "Import-Datei enthält kein gültiges JSON-Objekt."},
        {products, "\"Katalog\"", "Import-Datei enthält kein gültiges JSON-Objekt."},
        {settings, "{}", "Import-Datei passt nicht zu Zelmo Zavovez."},
        {products, R"({"format": "zelmo_zavovez_customers"})",
         "Import-Datei passt nicht zu Zelmo Zavovez."},
        {settings, valid_head + R"("parameters": "Blech"})",
         "Import-Datei enthält keine gültige Parameterliste."},
        {products, valid_head + R"("parameters": "Blech"})",
         "Import-Datei enthält keine gültigen Parameter- oder Artikellisten."},
        {settings, valid_head + R"("products": {"name": "Tisch"}})",
         "Import-Datei enthält keine gültigen Parameter- oder Artikellisten."},
        // The categories and the history entry come first: they must vanish too.
        {products,
         valid_head + R"("categories": ["Neu"], "parameters": [{"name": "Neu"}], "products": 7})",
         "Import-Datei enthält keine gültigen Parameter- oder Artikellisten."},
        {settings, valid_head + R"("categories": "Metall"})",
         "Import-Datei enthält keine gültige Kategorienliste."},
        {settings,
         valid_head + R"("parameters": [{"name": "Neu", "points": [{"x": NaN, "y": 1}]}]})",
         "Import-Datei enthält ungültige Zahlen (NaN oder Infinity)."},
        {products, valid_head + R"("products": [{"name": "Neu", "base_quantity": -Infinity}]})",
         "Import-Datei enthält ungültige Zahlen (NaN oder Infinity)."},
        // A file holds what the forms hold: the first record beyond them refuses it whole.
        {products, valid_head + R"("parameters": [{"name": "Satz", "points": [{"x": 1, "y": 1}]}],
             "products": [{"name": "Gut"}, {"name": "Mappe", "parameter_links":
             [{"parameter_name": "Satz", "quantity_factor": 1e20}]}]})",
         "Import-Datei: Artikel 2 «Mappe», Feld «Mengenfaktor» ist zu gross (höchstens "
         "1'000'000'000'000)."},
        {products, valid_head + R"("products": [{"name": "Mappe", "base_quantity": "2e12"}]})",
         "Import-Datei: Artikel 1 «Mappe», Feld «Basismenge» ist zu gross"},
        {products, valid_head + R"("products": [{"name": "Mappe", "tier_prices":
             [{"min_quantity": 1, "unit_price": -1000000000001}]}]})",
         "Import-Datei: Artikel 1 «Mappe», Feld «Mengenstaffel: Einzelpreis» ist zu gross"},
        {settings, valid_head + R"("parameters": [{"name": "A"}, {"name": "Blech", "points":
             [{"x": 1, "y": 1e300}]}]})",
         "Import-Datei: Parameter 2 «Blech», Feld «Punkte: Preis» ist zu gross"},
        {settings, valid_head + R"("parameters": [{"name": "Blech", "calculation_unit": 1e13}]})",
         "Import-Datei: Parameter 1 «Blech», Feld «Berechnungseinheit» ist zu gross"},
        {settings, valid_head + R"("parameters": [{"name": ")" + std::string(241, 'B') + R"("}]})",
         "Feld «Name» ist zu lang (höchstens 240 Zeichen)."},
        {products,
         valid_head + R"("products": [{"name": "Tisch", "description": ")" +
             std::string(20001, 'x') + R"("}]})",
         "Import-Datei: Artikel 1 «Tisch», Feld «Beschreibung» ist zu lang (höchstens 20000 "
         "Zeichen)."},
        {settings, std::string(MAX_CATALOG_IMPORT_BYTES + 1, ' '),
         "Import-Datei ist zu gross (höchstens 32 MB)."},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 characters because the last case is more than 32 MB long and would
        // otherwise fill the failure report.
        SCOPED_TRACE(c.route + " " + c.message + " " + c.body.substr(0, 60));
        auto res = upload(c.route, user_, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    }
    // Checked once after the loop, so whatever any of the cases left behind shows here.
    EXPECT_EQ(history_count(), 0u);
    EXPECT_EQ(without_time(export_text(user_)), before);

    // A byte-order mark in front is fine.
    auto res = upload(settings, user_, "\xEF\xBB\xBF" + valid_head + R"("categories": ["Neu"]})");
    // This file adds a category, so it also shows that history_count does rise for an accepted
    // import and that the zero above means something.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(history_count(), 1u);
}

// An import that would store what is already there must report "unchanged" and write no history
// entry. Then a single differing value must count as a change.
TEST_P(Exchange, AParametersFileThatRepeatsTheStoredOnesIsUnchanged) {
    if (IsSkipped() || HasFatalFailure()) return;
    // SetUp leaves these two names without records. Saving them means that the categories and
    // types used by the file's parameters already exist, so the import has nothing to add.
    save(CalculationCategory{.name = "Kleinteile"});
    save(CalculationSubcategory{.category = "Kleinteile", .name = "Material"});
    auto payload = *parse_json(export_text(user_));
    json pricing = {{"format", "zelmo_zavovez_pricing"}, {"parameters", payload["parameters"]}};
    const std::string file = write_json(pricing, {.indent = 2});
    auto res = upload("/settings/import", user_, file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings?import_status=unchanged");
    // A file with no lists at all is accepted and removes nothing: a missing list is not read as
    // an empty catalogue.
    res = upload("/settings/import", user_, R"({"format": "zelmo_zavovez_catalog"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings?import_status=unchanged");
    EXPECT_EQ(history_count(), 0u);

    // A point that differs is a change.
    pricing["parameters"][0]["points"][0]["y"] = 35.0;
    // Entry 0 is Blech and its first point is x 1.0 with y 34.0, so the upload differs from the
    // stored catalogue in one number, 35.0.
    res = upload("/settings/import", user_, write_json(pricing));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings?import_status=success");
    EXPECT_EQ(history_count(), 1u);

    // The first file again, now a change because the stored y is 35.0 and the file brings back
    // 34.0. The route decides where the redirect goes, while the entry's label follows the
    // content: parameters without products.
    res = upload("/settings/products/import", user_, file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/products?import_status=success");
    auto session = db();
    const auto entries =
        find_records<PricingHistory>(session, "owner_id = :o ORDER BY id", {{"o", user_.id}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].label, "Vor Parameter-Import");
}

// Even a file that names a few new records must leave an entry with all four lists, because
// restoring it has to take the catalogue back to its state before the import.
TEST_P(Exchange, TheEntryOfAnyImportHoldsTheWholeCatalogueItMayReplace) {
    if (IsSkipped() || HasFatalFailure()) return;
    // The link says "brett" while the parameter is called "Brett"; that the product ends up with
    // one link shows that names are matched regardless of case.
    const std::string file = R"({"format": "zelmo_zavovez_products",
        "categories": ["Holz"],
        "parameters": [{"name": "Brett", "category": "Holz", "type": "Platte",
                        "points": [{"x": 1, "y": 9}]}],
        "products": [{"name": "Regal", "parameter_links": [{"parameter_name": "brett"}]}]})";
    auto res = upload("/settings/products/import", user_, file);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    // Kept outside the block so that the session is closed before the restore request, which
    // writes to the same database.
    RecordId entry_id = 0;
    {
        auto session = db();
        const auto entries =
            find_records<PricingHistory>(session, "owner_id = :o", {{"o", user_.id}});
        ASSERT_EQ(entries.size(), 1u);
        entry_id = entries[0].id;
        EXPECT_EQ(entries[0].label, "Vor Artikel-Import");
        EXPECT_EQ(entries[0].snapshot["history_area"], "catalog");
        const auto lists = history_entry_snapshot(session, user_, entries[0]);
        for (const char* key : {"categories", "subcategories", "parameters", "products"})
            EXPECT_TRUE(lists.contains(key)) << key;
        // The lookup uses name_index, which holds the lower-case form, so "Regal" is found as
        // "regal".
        const auto regal =
            find_records<CalculationProduct>(session, "owner_id = :o AND name_index = :n",
                                             {{"o", user_.id}, {"n", std::string("regal")}});
        ASSERT_EQ(regal.size(), 1u);
        ASSERT_EQ(regal[0].parameter_links.size(), 1u);
    }
    res = post("/settings/history/" + std::to_string(entry_id) + "/restore", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/history?restored_area=catalog");
    auto session = db();
    // The query sets no condition on is_active, so the restore has to remove the imported rows;
    // merely switching them off would not pass.
    EXPECT_TRUE(find_records<CalculationParameter>(session, "owner_id = :o AND name_index = :n",
                                                   {{"o", user_.id}, {"n", std::string("brett")}})
                    .empty());
    EXPECT_TRUE(find_records<CalculationCategory>(session, "owner_id = :o AND name_index = :n",
                                                  {{"o", user_.id}, {"n", std::string("holz")}})
                    .empty());
}

// The CSV read back with Python's csv module, as a spreadsheet user's tools would.
std::vector<std::vector<std::string>> python_csv(const std::string& bytes) {
    // The directory must outlive the Python process that reads the file, so it is held until the
    // function returns.
    zelmo::testing::TempDir dir("zelmo-csv");
    const auto file = dir.path() / "artikel.csv";
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before Python opens it. Binary mode keeps the CRLF line ends as they were sent.
    std::ofstream(file, std::ios::binary) << bytes;
    // The utf-8-sig encoding drops the byte-order mark, which would otherwise stick to the first
    // heading, and the empty newline setting leaves a carriage return inside a cell for the csv
    // module to handle.
    const std::string command =
        "/usr/bin/python3 -c 'import csv,json,sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], encoding=\"utf-8-sig\", "
        "newline=\"\")))))' " +
        file.string();
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // No rows come back if the process can't be started, and the caller's check of the row count
    // then fails.
    if (!pipe) return {};
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    // If Python printed nothing, parse throws, so a failed script ends the test instead of passing
    // as an empty table.
    return json::parse(out).get<std::vector<std::vector<std::string>>>();
}

// A cell that a spreadsheet would take for a formula must get an apostrophe in front, while
// ordinary text and numbers stay as they are.
TEST_P(Exchange, ArticlesCsvNeutralisesFormulasAndKeepsItsForm) {
    if (IsSkipped() || HasFatalFailure()) return;
    struct Cell {
        std::string name, expected;
    };
    // The first character decides, except that a minus sign is left alone when the cell is a
    // number: "-Rabatt" gets the apostrophe, "-5" doesn't. An equals sign further in, as in "A=B",
    // is harmless. The last name checks the quoting of commas and quotation marks.
    const std::vector<Cell> cells{
        {"=SUMME(A1:A2)", "'=SUMME(A1:A2)"},
        {"+41 44", "'+41 44"},
        {"@Befehl", "'@Befehl"},
        {"\tTab", "'\tTab"},
        {"\rZeile", "'\rZeile"},
        {"-Rabatt", "'-Rabatt"},
        {"-5", "-5"},
        {"A=B", "A=B"},
        {"Müller, \"Zitat\"", "Müller, \"Zitat\""},
    };
    for (const auto& cell : cells) {
        CalculationProduct product;
        product.name = cell.name;
        product.item_number = "=1+1";
        // One product is inactive and still expected below, so the CSV keeps inactive articles,
        // unlike the catalogue export with its inactive parameter.
        product.is_active = cell.name != "A=B";
        save(product);
    }
    auto res = get("/settings/products/export.csv", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Content-Disposition").find("zelmo-auftrag-artikel.csv"),
              std::string::npos);
    const std::string& body = res->body;
    EXPECT_EQ(body.rfind("\xEF\xBB\xBFName,Artikelnummer,Beschreibung,Einheit,Preisquelle,"
                         "Basis-Menge,Mengenstaffeln\r\n",
                         0),
              0u);
    const auto rows = python_csv(body);
    // Nine cells plus two make eleven rows. This also shows that the carriage return within a name
    // did not split its row.
    ASSERT_EQ(rows.size(), cells.size() + 2);  // header, the cells, Tisch
    std::map<std::string, std::vector<std::string>> by_name;
    for (std::size_t i = 1; i < rows.size(); ++i) by_name[rows[i].at(0)] = rows[i];
    for (const auto& cell : cells) {
        SCOPED_TRACE(cell.name);
        // Has to be an ASSERT: looking up a missing name with [] would insert an empty row, and
        // at(1) would then throw instead of naming the cell.
        ASSERT_TRUE(by_name.count(cell.expected));
        EXPECT_EQ(by_name[cell.expected].at(1), "'=1+1");
        EXPECT_EQ(by_name[cell.expected].at(4), "tier");
        EXPECT_EQ(by_name[cell.expected].at(5), "1.0");
        EXPECT_EQ(by_name[cell.expected].at(6), "[]");
    }
    // The tiers travel as JSON text within one cell, so their commas and quotation marks must
    // survive the CSV quoting.
    EXPECT_EQ(
        by_name["Tisch"].at(6),
        R"([{"min_quantity": 1.0, "unit_price": 12.5}, {"min_quantity": 10.0, "unit_price": 10.0}])");
    EXPECT_EQ(by_name["Tisch"].at(4), "parameters");
}

// TEST_P bodies run only once their suite is instantiated with parameters; the parameter here is
// the dialect that SetUp asks for.
ZELMO_BOTH_DIALECTS(Exchange);

}  // namespace
