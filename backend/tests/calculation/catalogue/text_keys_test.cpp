// Names are matched by one text key everywhere: a name stored composed is found by its
// decomposed spelling (as macOS pastes it) and the other way round, and "STRASSE" finds
// "Straße". Keys stored by an older fold are made anew once.
#include <gtest/gtest.h>

#include "app/calculation/catalogue/categories.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/models.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;

namespace {

const std::string MUELLER_DECOMPOSED = "Mu\xCC\x88ller";
const std::string ZUERICH_DECOMPOSED = "Zu\xCC\x88rich";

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

    void execute(const std::string& sql, const SqlParams& params = {}) {
        auto session = engine_->session(Intent::write);
        session.execute(sql, params);
        session.commit();
    }

    std::string table(std::string_view name) { return engine_->table(name); }
};

TEST_P(TextKeys, ParameterSearchAndCategoryKeysFindEverySpelling) {
    const auto decomposed =
        add_parameter(MUELLER_DECOMPOSED + " Strasse", "Straße", ZUERICH_DECOMPOSED);
    const auto composed = add_parameter("Müller Straßenschild", "STRASSE", "Zürich");
    const auto other = add_parameter("Muller", "Gasse", "Bern");
    const std::vector<RecordId> both{composed.id, decomposed.id};
    struct Case {
        std::string query, category, type;
        std::vector<RecordId> expected;
    };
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
    save(CalculationSubcategory{.category = "Bu\xCC\x88ro",
                                .name = "Stra\xC3\x9F"
                                        "e"});
    auto session = engine_->session();
    for (const auto& [name, id] :
         std::vector<std::pair<std::string, RecordId>>{{"STRASSE", strasse.id},
                                                       {"strasse ", strasse.id},
                                                       {"Büro", buero.id},
                                                       {"BU\xCC\x88RO", buero.id}}) {
        const auto category = find_category_record(session, user_, name);
        EXPECT_EQ(category ? category->id : 0, id) << name;
    }
    EXPECT_TRUE(find_subcategory_record(session, user_, "BÜRO", "STRASSE"));
    // Stored in NFC, whatever spelling the caller held.
    EXPECT_EQ(find_record<CalculationCategory>(session, buero.id)->name, "Büro");
    EXPECT_EQ(find_record<CalculationParameter>(session, decomposed.id)->name, "Müller Strasse");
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
    execute("UPDATE " + table("zavovez_calculation_parameters") +
                " SET name_encrypted = :name, search_index = :search, search_index_version = 2"
                " WHERE id = :id",
            {encrypt_text(MUELLER_DECOMPOSED), old_search, parameter.id});
    execute("UPDATE " + table("zavovez_customers") + " SET name_key = :key WHERE id = :id",
            {old_customer_key, customer.id});
    auto customer_key = [&](RecordId id) {
        auto session = engine_->session();
        return session
            .query_one("SELECT name_key FROM " + table("zavovez_customers") + " WHERE id = :id",
                       {id})
            ->text(0)
            .value_or("");
    };

    {
        auto session = engine_->session(Intent::write);
        EXPECT_EQ(backfill_parameter_search_fields(session), 1);
        EXPECT_EQ(backfill_parameter_search_fields(session), 0);  // once
    }
    refresh_customer_name_keys(*engine_);
    {
        auto session = engine_->session();
        const auto remade = find_record<CalculationParameter>(session, parameter.id);
        EXPECT_TRUE(remade->search_index.value_or("").starts_with("müller muller "))
            << *remade->search_index;
        EXPECT_EQ(remade->search_index_version, SEARCH_INDEX_VERSION);
    }
    EXPECT_EQ(customer_key(customer.id), customer_name_key("BAHNHOFSTRASSE MU\xCC\x88LLER"));
    EXPECT_EQ(found("MÜLLER"), std::vector<RecordId>{parameter.id});

    // Once: with the newest keys current, a later start reads no further.
    for (int i = 0; i < 16; ++i) {
        Customer newer;
        newer.name = "Kunde " + std::to_string(i);
        save(newer);
    }
    execute("UPDATE " + table("zavovez_customers") + " SET name_key = :key WHERE id = :id",
            {old_customer_key, customer.id});
    refresh_customer_name_keys(*engine_);
    EXPECT_EQ(customer_key(customer.id), old_customer_key);
}

ZELMO_BOTH_DIALECTS(TextKeys);

}  // namespace
