// The customer of a document form is found through the stored name key: the same
// customer as by comparing every deciphered name, whoever wrote the row (the customer
// pages, the import, a history restore, an older program).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/records/customer_keys.h"
#include "app/sales/customers/customer_forms.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::Customer;
using core::RecordId;

constexpr RecordId NEW_CUSTOMER = 0;

class CustomerMatch : public SalesPages {
  protected:
    Customer add_customer(const std::string& name, const std::string& email = "",
                          RecordId owner_id = 0, bool active = true) {
        return save(
            Customer{.owner_id = owner_id, .name = name, .email = email, .is_active = active});
    }

    // The customer a document form of these fields gets: its id, 0 for a new one.
    RecordId matched(const std::string& name, const std::string& email = "") {
        return matched_for(owner, name, email);
    }
    RecordId matched_for(const core::User& user, const std::string& name,
                         const std::string& email = "") {
        core::FormData form;
        form.add("customer", name);
        if (!email.empty()) form.add("customer_email", email);
        auto session = server->db();
        auto customer = ensure_customer_from_form(session, user, form);
        return customer ? customer->id : RecordId{-1};
    }

    // The stored name key of each customer, by id.
    std::map<RecordId, std::optional<std::string>> stored_keys() {
        auto session = server->db();
        std::map<RecordId, std::optional<std::string>> keys;
        for (const auto& row :
             session.query("SELECT id, name_key FROM " + table("zavovez_customers")))
            keys[row.integer(0).value_or(0)] = row.text(1);
        return keys;
    }

    void execute(const std::vector<std::string>& statements) {
        auto session = server->db();
        for (const auto& statement : statements) session.execute(statement);
        session.commit();
    }

    std::string table(std::string_view name) { return server->backend().engine->table(name); }
};

TEST_P(CustomerMatch, NamesMatchStrippedAndLowerCasedWithAndWithoutEmail) {
    const Customer mueller = add_customer("Müller AG", "info@mueller.ch");
    const Customer baecker = add_customer("Bäckerei Süss");
    add_customer("Alt Müller AG", "", 0, false);
    // Newer than the owner's: a match across owners would take it first.
    const Customer foreign = add_customer("Müller AG", "info@mueller.ch", other.id);

    struct Case {
        std::string name, email;
        RecordId expected;
    };
    const std::vector<Case> cases = {
        {"MÜLLER AG ", "", mueller.id},
        {"  müller ag", "INFO@Mueller.ch ", mueller.id},
        {"Müller AG", "post@mueller.ch", NEW_CUSTOMER},
        {"bäckerei süss", "", baecker.id},
        {"BÄCKEREI SÜSS", "laden@suess.ch", NEW_CUSTOMER},
        {"Mueller AG", "", NEW_CUSTOMER},
        {"Müller", "", NEW_CUSTOMER},
        {"alt müller ag", "", NEW_CUSTOMER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matched(c.name, c.email), c.expected) << "'" << c.name << "' '" << c.email << "'";
    EXPECT_EQ(matched_for(other, "müller ag"), foreign.id);

    // The key is not the name, and one key serves every spelling of it.
    const auto keys = stored_keys();
    ASSERT_TRUE(keys.at(mueller.id));
    EXPECT_EQ(keys.at(mueller.id)->size(), 64u);
    EXPECT_EQ(*keys.at(mueller.id), core::customer_name_key(" MÜLLER ag"));
    EXPECT_EQ(keys.at(mueller.id)->find("ller"), std::string::npos);
    EXPECT_NE(keys.at(baecker.id), keys.at(mueller.id));

    // The quote route takes the same customer.
    ASSERT_EQ(answer_of(post("/quotes", {{"customer", " MÜLLER AG"}})), "303 ");
    const auto quotes = all<core::Quote>();
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes[0].customer_id, mueller.id);
    EXPECT_EQ(all<Customer>().size(), 4u);
}

TEST_P(CustomerMatch, ARenamedCustomerIsMatchedByItsNewNameOnly) {
    const Customer customer = add_customer("Alt Druck AG");
    ASSERT_EQ(answer_of(post("/customers/" + std::to_string(customer.id),
                             {{"customer", "Neu Druck GmbH"}})),
              "303 ");
    EXPECT_EQ(matched("neu druck gmbh"), customer.id);
    EXPECT_EQ(matched("Alt Druck AG"), NEW_CUSTOMER);
}

TEST_P(CustomerMatch, ImportedAndRestoredCustomersAreMatched) {
    ASSERT_EQ(answer_of(post_file("/customers/import", "import_file",
                                  "{\"format\": \"zelmo_zavovez_customers\", \"customers\": "
                                  "[{\"name\": \"Import Bau AG\", \"email\": \"bau@import.ch\"}]}",
                                  "kunden.json")),
              "303 ");
    const auto imported = all<Customer>();
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(matched("IMPORT BAU AG", "bau@import.ch"), imported[0].id);

    // Renamed, then the customers brought back to the state before the rename.
    ASSERT_EQ(answer_of(post("/customers/" + std::to_string(imported[0].id),
                             {{"customer", "Umbenannt AG"}})),
              "303 ");
    const auto entries = all<core::PricingHistory>();
    ASSERT_EQ(entries.back().label, "Vor Kunde bearbeiten: Import Bau AG");
    ASSERT_EQ(answer_of(post("/settings/history/" + std::to_string(entries.back().id) +
                             "/restore/customers")),
              "303 ");
    const auto restored = all<Customer>();
    ASSERT_EQ(restored.size(), 1u);
    ASSERT_EQ(restored[0].name, "Import Bau AG");
    EXPECT_EQ(matched(" import bau ag"), restored[0].id);
    EXPECT_EQ(matched("Umbenannt AG"), NEW_CUSTOMER);
}

TEST_P(CustomerMatch, RowsStoredBeforeTheKeyExistedGetItAtStartUp) {
    const Customer mueller = add_customer("Müller AG", "info@mueller.ch");
    const Customer weber = add_customer("Weber GmbH");
    add_customer("Weber GmbH", "", other.id);
    const std::string customers = table("zavovez_customers");
    const std::string versions = table("zavovez_customers_versions");
    // The database as an older program left it: no key column, no index, no triggers that
    // name it.
    if (GetParam() == core::Dialect::sqlite)
        execute({"DROP TRIGGER zavovez_customers_keep_INSERT",
                 "DROP TRIGGER zavovez_customers_keep_UPDATE",
                 "DROP TRIGGER zavovez_customers_keep_DELETE",
                 "DROP INDEX ix_zavovez_customers_owner_name_key",
                 "ALTER TABLE " + customers + " DROP COLUMN name_key",
                 "ALTER TABLE " + versions + " DROP COLUMN name_key"});
    else
        execute({"ALTER TABLE " + customers + " DROP COLUMN name_key",
                 "ALTER TABLE " + versions + " DROP COLUMN name_key"});
    restart();
    for (const auto& [id, key] : stored_keys()) EXPECT_TRUE(key) << id;
    EXPECT_EQ(matched("müller ag", "INFO@mueller.ch"), mueller.id);
    EXPECT_EQ(matched("WEBER GMBH"), weber.id);

    // Rows without a key are matched by their names until the next start keys them, also
    // when the newest rows have theirs.
    for (int i = 0; i < 20; ++i) add_customer("Neuer Kunde " + std::to_string(i));
    execute({"UPDATE " + customers + " SET name_key = NULL WHERE id IN (" +
             std::to_string(mueller.id) + ", " + std::to_string(weber.id) + ")"});
    EXPECT_EQ(matched("weber gmbh"), weber.id);
    restart();
    for (const auto& [id, key] : stored_keys()) EXPECT_TRUE(key) << id;
    EXPECT_EQ(matched("weber gmbh"), weber.id);
}

TEST_P(CustomerMatch, KeysThatDoNotFitTheDataKeyNeverMatchAnotherCustomerAndAreMadeAnew) {
    const Customer older = add_customer("Keller AG");
    const Customer newer = add_customer("Huber AG");
    const std::string customers = table("zavovez_customers");
    // Huber carries Keller's key (a collision or a stale key): Keller is still the match.
    execute({"UPDATE " + customers + " SET name_key = '" + core::customer_name_key("Keller AG") +
             "' WHERE id = " + std::to_string(newer.id)});
    EXPECT_EQ(matched("keller ag"), older.id);
    EXPECT_EQ(matched("huber ag"), NEW_CUSTOMER) << "a stale key misses, it never mismatches";

    // Keys made under another data key are made anew at the next start.
    execute({"UPDATE " + customers + " SET name_key = '" + std::string(64, 'f') + "'"});
    EXPECT_EQ(matched("keller ag"), NEW_CUSTOMER);
    restart();
    EXPECT_EQ(matched("keller ag"), older.id);
    EXPECT_EQ(matched("HUBER AG"), newer.id);
}

// One customer, however its name is spelled: composed or decomposed (as macOS pastes it),
// "STRASSE" or "Straße", in the quote form, the customer search and the import.
TEST_P(CustomerMatch, EverySpellingOfANameFindsTheOneCustomer) {
    const Customer strasse = add_customer("Bahnhofstraße Müller AG");
    const Customer zuercher = add_customer("Zu\xCC\x88rcher Bau");
    EXPECT_EQ(reread(zuercher).name, "Zürcher Bau");  // stored composed
    for (const auto& [name, id] : std::vector<std::pair<std::string, RecordId>>{
             {"BAHNHOFSTRASSE MU\xCC\x88LLER AG", strasse.id},
             {"bahnhofstrasse  müller ag", strasse.id},
             {"Bahnhofstrasse Muller AG", NEW_CUSTOMER},
             {"ZÜRCHER BAU", zuercher.id},
             {"zu\xCC\x88rcher bau", zuercher.id}})
        EXPECT_EQ(matched(name), id) << name;

    for (const std::string query : {"STRASSE", "mu%CC%88ller", "Z%C3%BCrcher", "ZU%CC%88RCHER"}) {
        const auto page = get("/customers?q=" + query);
        ASSERT_TRUE(page);
        const bool finds_strasse = page->body.find("Bahnhofstraße Müller AG") != std::string::npos;
        const bool finds_zuercher = page->body.find("Zürcher Bau") != std::string::npos;
        EXPECT_EQ(finds_strasse, query == "STRASSE" || query == "mu%CC%88ller") << query;
        EXPECT_EQ(finds_zuercher, !finds_strasse) << query;
    }

    ASSERT_EQ(answer_of(post("/quotes", {{"customer", "BAHNHOFSTRASSE MU\xCC\x88LLER AG"}})),
              "303 ");
    ASSERT_EQ(answer_of(post("/quotes", {{"customer", "ZÜRCHER BAU"}})), "303 ");
    const auto quotes = all<core::Quote>();
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes[0].customer_id, strasse.id);
    EXPECT_EQ(quotes[1].customer_id, zuercher.id);

    // A customer posted or imported in decomposed spelling is stored composed and found.
    ASSERT_EQ(answer_of(post("/customers", {{"customer", "Mu\xCC\x88ller Neu"}})), "303 ");
    ASSERT_EQ(answer_of(post_file("/customers/import", "import_file",
                                  "{\"format\": \"zelmo_zavovez_customers\", \"customers\": "
                                  "[{\"name\": \"Gr\\u0075\\u0308n AG\", \"address\": "
                                  "\"Zu\xCC\x88rich\"}]}",
                                  "kunden.json")),
              "303 ");
    const auto customers = all<Customer>();
    ASSERT_EQ(customers.size(), 4u);
    EXPECT_EQ(customers[2].name, "Müller Neu");
    EXPECT_EQ(customers[3].name, "Grün AG");
    EXPECT_EQ(customers[3].address, "Zürich");
    EXPECT_EQ(matched("MÜLLER NEU"), customers[2].id);
    EXPECT_EQ(matched("gru\xCC\x88n ag"), customers[3].id);
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerMatch);

}  // namespace
}  // namespace zelmo::sales::testing
