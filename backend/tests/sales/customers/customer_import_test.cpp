#include <gtest/gtest.h>

#include "app/sales/customers/customer_exchange.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::Customer;

class CustomerImport : public SalesPages {
  protected:
    Customer add_customer(const std::string& name, const std::string& email, int day,
                          bool active = true) {
        using namespace std::chrono;
        Customer customer;
        customer.name = name;
        customer.email = email;
        customer.phone = "alt";
        customer.is_active = active;
        customer.created_at = sys_days{2026y / March / day};
        return save(customer);
    }
    httplib::Result import(const std::string& content) {
        return post_file("/customers/import", "import_file", content, "kunden.json");
    }
    std::vector<Customer> customers() {
        return all<Customer>("owner_id = " + std::to_string(owner.id) + " ORDER BY id");
    }
};

std::string file_of(const std::string& customers_json, const std::string& head = "") {
    return "{\"format\": \"zelmo_zavovez_customers\", " + head +
           "\"customers\": " + customers_json + "}";
}

TEST_P(CustomerImport, RefusedFilesAnswerTheirMessageAndStoreNothing) {
    const Customer before = add_customer("Bestand AG", "", 1);
    const std::string not_json = "400 Import-Datei ist kein gültiges JSON.";
    const std::string wrong = "400 Import-Datei passt nicht zu Zelmo Zavovez Kunden.";
    const std::string no_list = "400 Kunden-Import enthält keine gültige Kundenliste.";
    std::string deep = "{\"format\": \"zelmo_zavovez_customers\", \"customers\": [" +
                       std::string(5000, '[') + std::string(5000, ']') + "]}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", not_json},
        {"kein json", not_json},
        {file_of("[{\"name\": \"Kaputt\"}]").substr(0, 40), not_json},
        {file_of("[{\"name\": \"M\xFC\x6C\x6C\x65r\"}]"), not_json},  // Latin-1, not UTF-8
        {file_of("[{\"name\": \"A\", \"phone\": NaN}]"), not_json},
        {file_of("[{\"name\": \"A\", \"phone\": Infinity}]"), not_json},
        {file_of("[{\"name\": \"A\", \"phone\": -Infinity}]"), not_json},
        {file_of("[{\"name\": \"A\", \"phone\": 1e400}]"), not_json},
        {deep, not_json},
        {"[{\"name\": \"Liste\"}]", wrong},
        {"\"zelmo_zavovez_customers\"", wrong},
        {"{\"customers\": []}", wrong},
        {"{\"format\": \"zelmo_zavovez_catalog\", \"customers\": []}", wrong},
        {"{\"format\": 1, \"customers\": []}", wrong},
        {file_of("\"Anna\""), no_list},
        {file_of("{\"name\": \"Anna\"}"), no_list},
        {file_of("5"), no_list},
        {file_of("true"), no_list},
    };
    for (const auto& [content, message] : cases) {
        EXPECT_EQ(answer_of(import(content)), message) << content.substr(0, 80);
    }
    EXPECT_EQ(customers(), std::vector<Customer>{before});
    EXPECT_TRUE(history().empty());
}

TEST_P(CustomerImport, AFileAboveTheCapIsRefusedWithTheCapInTheMessage) {
    std::string big = file_of("[]");
    big.insert(big.size() - 1, std::string(CUSTOMER_IMPORT_MAX_BYTES, ' '));
    EXPECT_EQ(answer_of(import(big)), "400 Import-Datei ist zu gross (höchstens 5 MB).");
    // A file of just the cap is read.
    std::string at_cap = file_of("[{\"name\": \"Grenze\"}]");
    at_cap.insert(at_cap.size() - 1, std::string(CUSTOMER_IMPORT_MAX_BYTES - at_cap.size(), ' '));
    ASSERT_EQ(at_cap.size(), CUSTOMER_IMPORT_MAX_BYTES);
    EXPECT_EQ(answer_of(import(at_cap)), "303 ");
    ASSERT_EQ(customers().size(), 1u);
    EXPECT_EQ(customers()[0].name, "Grenze");
}

TEST_P(CustomerImport, AMissingUploadIsRefusedByTheForm) {
    auto res = post("/customers/import", {{"other", "x"}});
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(customers().empty());
    EXPECT_TRUE(history().empty());
}

TEST_P(CustomerImport, EntriesUpdateByNameAndEmailOrAddCustomers) {
    const Customer no_email = add_customer("Muster AG", "", 1);
    const Customer with_email = add_customer("Muster AG", "info@muster.ch", 2);
    const Customer older_twin = add_customer("Zwilling", "", 3);
    const Customer newer_twin = add_customer("zwilling", "", 4);
    const Customer inactive = add_customer("Ruhend AG", "", 5, false);
    const Customer foreign = [&] {
        Customer c;
        c.owner_id = other.id;
        c.name = "Muster AG";
        return save(c);
    }();

    const std::string file =
        "\xEF\xBB\xBF" +
        file_of(
            "["
            "{\"name\": \"  muster ag \", \"address\": \" Neu 1 \", \"phone\": 441234},"
            "{\"name\": \"MUSTER AG\", \"email\": \" INFO@Muster.ch \", \"notes\": 3.0},"
            "{\"name\": \"Zwilling\", \"contact\": \"erst\"},"
            "{\"customer\": \"Neu GmbH\", \"email\": \"neu@x.ch\", \"contact\": \"eins\"},"
            "{\"name\": \"neu gmbh\", \"email\": \"NEU@x.ch\", \"contact\": \"zwei\"},"
            "{\"name\": \"Ruhend AG\"},"
            "{\"name\": \"  \", \"customer\": \"Ersatzname\", \"phone\": null},"
            "{\"email\": \"ohne@name.ch\"},"
            "\"kein Eintrag\", 7, null"
            "]",
            "\"version\": 7, \"exported_at\": \"gestern\", ");
    auto res = import(file);
    ASSERT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/customers");

    Customer updated = reread(no_email);
    EXPECT_EQ(updated.name, "muster ag");
    EXPECT_EQ(updated.address, "Neu 1");
    EXPECT_EQ(updated.phone, "441234") << "numbers become their decimal text";
    EXPECT_EQ(updated.email, "");
    Customer by_email = reread(with_email);
    EXPECT_EQ(by_email.name, "MUSTER AG");
    EXPECT_EQ(by_email.email, "INFO@Muster.ch");
    EXPECT_EQ(by_email.notes, "3.0");
    EXPECT_EQ(by_email.phone, "") << "a missing value empties the field";
    EXPECT_EQ(reread(older_twin).contact, "erst") << "the oldest of one key is updated";
    EXPECT_EQ(reread(newer_twin), newer_twin);
    EXPECT_EQ(reread(inactive), inactive) << "inactive customers are not matched";
    EXPECT_EQ(reread(foreign), foreign);

    auto stored = customers();
    ASSERT_EQ(stored.size(), 8u);
    EXPECT_EQ(stored[5].name, "neu gmbh") << "the second entry of one key holds its values";
    EXPECT_EQ(stored[5].email, "NEU@x.ch");
    EXPECT_EQ(stored[5].contact, "zwei");
    EXPECT_EQ(stored[6].name, "Ruhend AG");
    EXPECT_TRUE(stored[6].is_active);
    EXPECT_EQ(stored[7].name, "Ersatzname");
    EXPECT_EQ(stored[7].phone, "");

    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Kunden-Import");
    EXPECT_EQ(entries[0].source, "import");
    EXPECT_EQ(entries[0].snapshot["history_area"], "customers");
    EXPECT_EQ(entries[0].snapshot["customers"].size(), 5u) << "the state before the import";
}

TEST_P(CustomerImport, AnEmptyOrMissingListImportsNothingButKeepsAnEntry) {
    for (const std::string& file :
         {file_of("[]"), std::string("{\"format\": \"zelmo_zavovez_customers\"}"), file_of("null"),
          file_of("{}"), file_of("\"\"")}) {
        EXPECT_EQ(answer_of(import(file)), "303 ") << file;
    }
    EXPECT_TRUE(customers().empty());
    EXPECT_EQ(history().size(), 5u);
}

TEST_P(CustomerImport, AnExportedFileImportsBackUnchanged) {
    Customer customer = add_customer("Rund AG", "rund@x.ch", 1);
    customer.address = "Kreis 1\n6000 Luzern";
    customer.notes = "=1+1";
    customer = save(customer);
    auto exported = get("/customers/export");
    ASSERT_EQ(exported->status, 200);
    ASSERT_EQ(answer_of(import(exported->body)), "303 ");
    EXPECT_EQ(reread(customer), customer);
    EXPECT_EQ(customers().size(), 1u);
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerImport);

TEST(CustomerImportReader, ReadsEveryValueAsStrippedText) {
    auto entries = read_customer_import(
        "{\"format\": \"zelmo_zavovez_customers\", \"customers\": [{\"name\": \" A \", "
        "\"address\": true, \"contact\": [1, 2], \"email\": \" e \", \"phone\": -0.5, "
        "\"notes\": {\"x\": 1}}]}");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "A");
    EXPECT_EQ(entries[0].address, "true");
    EXPECT_EQ(entries[0].contact, "[1,2]");
    EXPECT_EQ(entries[0].email, "e");
    EXPECT_EQ(entries[0].phone, "-0.5");
    EXPECT_EQ(entries[0].notes, "{\"x\":1}");
}

}  // namespace
}  // namespace zelmo::sales::testing
