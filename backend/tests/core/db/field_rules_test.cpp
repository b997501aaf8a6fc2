#include <gtest/gtest.h>

#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "core/db/db_test_support.h"
#include "core/db/test_owner.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;
using json = nlohmann::ordered_json;

TEST(SearchKeys, Normalisation) {
    EXPECT_EQ(normalize_search_key("Größe"), "grosse");
    EXPECT_EQ(normalize_search_key("GROSSE"), "grosse");
    EXPECT_EQ(normalize_search_key("  Café\tcrème\n brûlée "), "cafe creme brulee");
    EXPECT_EQ(normalize_search_key("   "), "");
    EXPECT_EQ(normalize_search_key(std::nullopt), "");
    EXPECT_EQ(normalize_search_text({"Größe"}), "grösse grosse");
    EXPECT_EQ(normalize_search_text({"Größe", "Größe"}), "grösse grosse");
    EXPECT_EQ(normalize_search_text({"Blech", "", "blech  roh"}), "blech blech roh");
}

TEST(FieldWriters, ParameterRules) {
    EXPECT_EQ(default_calculation_mode(" Arbeitszeit "), "unit_price");
    EXPECT_EQ(default_calculation_mode("Maschinenstunden"), "unit_price");
    EXPECT_EQ(default_calculation_mode("Material"), "total_price");

    struct Case {
        int decimal_places_in;
        int decimal_places_out;
        double unit_in;
        double unit_out;
    } cases[] = {{7, 4, 0.0, 1.0}, {-1, 0, -3.0, 1.0}, {3, 3, 0.25, 0.25}};
    for (const auto& c : cases) {
        CalculationParameter p;
        p.parameter_type = "Betriebsmittel";
        p.calculation_mode = "weird";
        p.formula_type = "cubic";
        p.formula_config = json::array();
        p.decimal_places = c.decimal_places_in;
        p.calculation_unit = c.unit_in;
        apply_field_writers(p);
        EXPECT_EQ(p.decimal_places, c.decimal_places_out);
        EXPECT_EQ(p.calculation_unit, c.unit_out);
        EXPECT_EQ(p.calculation_mode, "unit_price");
        EXPECT_EQ(p.formula_type, "direct");
        EXPECT_EQ(p.formula_config, json::object());
        EXPECT_EQ(p.category, "Betriebsmittel");
    }
}

TEST(FieldWriters, ArticleRules) {
    struct Case {
        double in;
        double out;
    } cases[] = {{0, 1.0}, {0.001, 0.01}, {-5, 0.01}, {2.5, 2.5}};
    for (const auto& c : cases) {
        CalculationProduct product;
        product.base_quantity = c.in;
        apply_field_writers(product);
        EXPECT_EQ(product.base_quantity, c.out) << c.in;
    }
    CalculationProduct product;
    product.name = "";
    product.unit_label = "";
    product.price_source = "other";
    product.tier_prices =
        json::parse(R"([{"min_quantity":10,"unit_price":5},{"min_quantity":0,"unit_price":0},
        {"min_quantity":"abc","unit_price":3},{"min_quantity":1,"unit_price":"8"},{"min_quantity":null,"unit_price":1}])");
    apply_field_writers(product);
    EXPECT_EQ(product.name, "Artikel");
    EXPECT_EQ(product.unit_label, "Stück");
    EXPECT_EQ(product.price_source, "tier");
    EXPECT_EQ(write_json(product.tier_prices),
              R"([{"min_quantity":1.0,"unit_price":8.0},{"min_quantity":10.0,"unit_price":5.0}])");
}

TEST(FieldReaders, StoredTextsOfParameterFields) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    auto settings = sqlite_settings(dir.path() / "readers.db");
    auto engine = Engine::create(settings);
    StartupSettings startup;
    startup.desktop_mode = false;
    startup_event(*engine, settings, startup);
    DbSession session = engine->session();
    ensure_owner_one(session);
    CalculationParameter p;
    p.owner_id = 1;
    p.color = "#ffffff";
    save_record(session, p);

    struct Case {
        const char* column;
        std::optional<std::string> stored;
        std::function<void(const CalculationParameter&)> check;
    } cases[] = {
        {"decimal_places_encrypted", "7", [](auto& r) { EXPECT_EQ(r.decimal_places, 4); }},
        {"decimal_places_encrypted", "2.5", [](auto& r) { EXPECT_EQ(r.decimal_places, 2); }},
        {"decimal_places_encrypted", "-3", [](auto& r) { EXPECT_EQ(r.decimal_places, 0); }},
        {"calculation_unit_encrypted", "-1", [](auto& r) { EXPECT_EQ(r.calculation_unit, 1.0); }},
        {"calculation_unit_encrypted", "abc", [](auto& r) { EXPECT_EQ(r.calculation_unit, 1.0); }},
        {"count_partial_unit_encrypted", " NO ",
         [](auto& r) { EXPECT_FALSE(r.count_partial_unit); }},
        {"count_partial_unit_encrypted", "Off",
         [](auto& r) { EXPECT_FALSE(r.count_partial_unit); }},
        {"count_partial_unit_encrypted", "0", [](auto& r) { EXPECT_FALSE(r.count_partial_unit); }},
        {"count_partial_unit_encrypted", "", [](auto& r) { EXPECT_TRUE(r.count_partial_unit); }},
        {"count_partial_unit_encrypted", "ja", [](auto& r) { EXPECT_TRUE(r.count_partial_unit); }},
        {"formula_type_encrypted", "cubic", [](auto& r) { EXPECT_EQ(r.formula_type, "direct"); }},
        {"subparameters_encrypted", R"({"a":1})",
         [](auto& r) { EXPECT_EQ(r.subparameters, json::array()); }},
        {"calculation_mode_encrypted", std::nullopt,
         [](auto& r) { EXPECT_EQ(r.calculation_mode, "total_price"); }},
        {"category_encrypted", std::nullopt, [](auto& r) { EXPECT_EQ(r.category, "Material"); }},
    };
    for (const auto& c : cases) {
        session.execute(
            "UPDATE zavovez_calculation_parameters SET " + std::string(c.column) +
                " = :v WHERE id = :id",
            {{"v", c.stored ? SqlValue(encrypt_text(*c.stored)) : SqlValue()}, {"id", p.id}});
        auto loaded = find_record<CalculationParameter>(session, p.id);
        ASSERT_TRUE(loaded);
        SCOPED_TRACE(std::string(c.column) + " = " + c.stored.value_or("(nothing)"));
        c.check(*loaded);
    }
}
