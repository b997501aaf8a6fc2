/*
 * Uploads customer files to the import page and compares the answer, the stored customers and the
 * history entries with what each file should cause. Most tests run through the HTTP pages as one
 * owner, with a second owner's records beside them to show that the import stays within its owner.
 * A file is either refused with a message and leaves no trace, or it is taken, leaves one history
 * entry with the state before it, and updates or adds customers by name and e-mail. The last two
 * tests call the check and the reader directly, without a server.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <string_view>
#include <tuple>

#include "app/core/backup/backup_archive.h"
#include "app/sales/customers/customer_exchange.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::Customer;

class CustomerImport : public SalesPages {
  protected:
    // The day sets the age of a customer, which decides between two of the same key. The phone
    // starts as "alt" so that a test can see whether an import overwrote it.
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
    // Sorted by id, so the customers stand in the order they were added and a test can address an
    // imported one by its index.
    std::vector<Customer> customers() {
        return all<Customer>("owner_id = " + std::to_string(owner.id) + " ORDER BY id");
    }
};

// A head that is not empty has to bring its own trailing comma, as in "\"version\": 7, "; without
// it the result is no longer JSON.
std::string file_of(const std::string& customers_json, const std::string& head = "") {
    return "{\"format\": \"zelmo_zavovez_customers\", " + head +
           "\"customers\": " + customers_json + "}";
}

TEST_P(CustomerImport, RefusedFilesAnswerTheirMessageAndStoreNothing) {
    const Customer before = add_customer("Bestand AG", "", 1);
    const std::string not_json = "400 Import-Datei ist kein gültiges JSON.";
    const std::string wrong = "400 Import-Datei passt nicht zu Zelmo Zavovez Kunden.";
    const std::string no_list = "400 Kunden-Import enthält keine gültige Kundenliste.";
    // The 5000 nested arrays are well-formed JSON, yet the file is expected to be refused as
    // unreadable because of its depth.
    std::string deep = "{\"format\": \"zelmo_zavovez_customers\", \"customers\": [" +
                       std::string(5000, '[') + std::string(5000, ']') + "]}";
    // The cases go from text that cannot be read, over JSON without the right format mark, to a
    // right mark with something other than a list. The cut at 40 bytes falls just behind the first
    // letter of the "customers" key.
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
    // Whole records are compared, so a changed field would show as well as an added customer. A
    // refused file leaves no history entry either.
    EXPECT_EQ(customers(), std::vector<Customer>{before});
    EXPECT_TRUE(history().empty());
}

// The program's own export of more customers than the earlier 5 MB bound let in imports
// again whole into another owner: every customer with every field, in the file's order.
TEST_P(CustomerImport, TheExportOfFortyThousandCustomersImportsAgainWhole) {
    using namespace std::chrono;
    constexpr std::size_t count = 40'000;
    {
        // The rows belong to the other owner and go straight into the database; the import later
        // runs as the first owner, so no existing customer matches and each entry adds one.
        std::vector<Customer> rows(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            rows[i].owner_id = other.id;
            rows[i].name = "Druckerei " + n + " Zürich AG";
            rows[i].address = "Bahnhofstrasse " + std::to_string(i % 200 + 1) + "\n8001 Zürich";
            rows[i].contact = "Anna Muster-" + n;
            rows[i].email = "kunde" + n + "@beispiel.ch";
            rows[i].phone = "+41 44 " + std::to_string(1'000'000 + i);
            // Every third customer has empty notes, so empty texts make the round trip too, next
            // to line breaks, umlauts and quotation marks.
            rows[i].notes =
                i % 3 == 0 ? "" : "Kundin seit " + std::to_string(2000 + i % 26) + " «A4»";
            // One minute between the rows gives each its own time, so newest first is a definite
            // order: the export starts with row 39999 and ends with row 0.
            rows[i].created_at = sys_days{2026y / January / 1} + minutes(i);
        }
        auto session = server->db();
        core::insert_records(session, rows);
        session.commit();
    }
    const auto exported = get_as(other, "/customers/export");
    ASSERT_EQ(exported->status, 200);
    // Guards the test itself: with shorter rows the file could fall below 5 MB and the import
    // would no longer prove anything about big files.
    ASSERT_GT(exported->body.size(), 5u * 1024 * 1024);
    ASSERT_EQ(answer_of(import(exported->body)), "303 ");
    // The export's order: newest first.
    const auto source = all<Customer>("owner_id = " + std::to_string(other.id) +
                                      " ORDER BY created_at DESC, id DESC");
    // Sorted by id, the imported customers follow the file, and the file follows the query above,
    // so index i means the same customer in both lists.
    const auto imported = customers();
    ASSERT_EQ(source.size(), count);
    ASSERT_EQ(imported.size(), count);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Id, owner and creation time belong to the new record and are taken over before the
        // comparison; every other field has to equal the source.
        Customer expected = source[i];
        expected.id = imported[i].id;
        expected.owner_id = owner.id;
        expected.created_at = imported[i].created_at;
        if (imported[i] == expected) continue;
        // Details are printed for the first three differences, while all are counted, so a broad
        // failure does not flood the log with 40000 messages.
        if (++differing <= 3)
            ADD_FAILURE() << "entry " << i << ": " << imported[i].name << " / " << expected.name;
    }
    EXPECT_EQ(differing, 0u);
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Kunden-Import");
}

TEST_P(CustomerImport, AMissingUploadIsRefusedByTheForm) {
    // The form is posted with some other field and no file, which is answered with 400 before
    // anything is stored or noted in the history.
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
    // Has the same name and empty e-mail as the first customer, but another owner, so the first
    // entry of the file must pass it by.
    const Customer foreign = [&] {
        Customer c;
        c.owner_id = other.id;
        c.name = "Muster AG";
        return save(c);
    }();

    // The file starts with a UTF-8 byte order mark, which must not hinder reading. Of its eleven
    // entries, three update stored customers, two share one new key, two more add a customer each,
    // and the last four have no name or are no objects and are skipped.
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
    // The phone was "alt" before. An entry replaces the whole customer, so an export from
    // elsewhere that lacks a field clears it.
    EXPECT_EQ(by_email.phone, "") << "a missing value empties the field";
    // The customer form picks the newest customer of a name; the import picks the oldest.
    EXPECT_EQ(reread(older_twin).contact, "erst") << "the oldest of one key is updated";
    EXPECT_EQ(reread(newer_twin), newer_twin);
    EXPECT_EQ(reread(inactive), inactive) << "inactive customers are not matched";
    EXPECT_EQ(reread(foreign), foreign);

    auto stored = customers();
    // Five customers of the owner were there before, the inactive one included, and three are new:
    // Neu GmbH, a second Ruhend AG and Ersatzname. The new ones therefore stand at index 5 to 7.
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
    // Five are the owner's customers before the first entry was applied; the other owner's Muster
    // AG is not among them.
    EXPECT_EQ(entries[0].snapshot["customers"].size(), 5u) << "the state before the import";
}

TEST_P(CustomerImport, AnEmptyOrMissingListImportsNothingButKeepsAnEntry) {
    // An empty object and an empty text count as no list here, whereas the same kinds with content
    // are refused. Each of the five files is taken and leaves its own history entry.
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
    // Text that looks like a spreadsheet formula has to come back exactly as it was, without a
    // mark put before it.
    customer.notes = "=1+1";
    customer = save(customer);
    auto exported = get("/customers/export");
    ASSERT_EQ(exported->status, 200);
    ASSERT_EQ(answer_of(import(exported->body)), "303 ");
    // The comparison covers id and creation time as well, so the customer was updated in place and
    // not replaced by a copy.
    EXPECT_EQ(reread(customer), customer);
    EXPECT_EQ(customers().size(), 1u);
}

// Entries of one key in different batches update one customer: the batches before are
// written when the next one is matched, and every row of a big file arrives.
TEST_P(CustomerImport, KeysHoldAcrossBatchesAndEveryRowOfABigFileArrives) {
    const Customer before = add_customer("Bestand AG", "info@bestand.ch", 1);
    // Three full batches and a rest of 17, so the last, partly filled batch is tested too.
    const std::size_t count = 3 * CUSTOMER_IMPORT_BATCH + 17;
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) {
        std::string entry;
        // The two Grenz entries lie in the first and second batch, and the one for the stored
        // Bestand AG in the third. This needs a batch size above 3, or the first Grenz entry would
        // leave the first batch.
        if (i == 3) {
            entry = R"({"name": "Grenz AG", "contact": "erst"})";
        } else if (i == CUSTOMER_IMPORT_BATCH + 3) {
            entry = R"({"name": " grenz ag ", "contact": "zweit"})";
        } else if (i == 2 * CUSTOMER_IMPORT_BATCH + 1) {
            entry = R"({"name": "BESTAND AG", "email": "INFO@bestand.ch", "phone": "neu"})";
        } else {
            entry = R"({"name": "Kunde )" + std::to_string(i) + R"(", "email": "k)" +
                    std::to_string(i) + R"(@x.ch"})";
        }
        list += (i == 0 ? "" : ",") + entry;
    }
    list += "]";
    ASSERT_EQ(answer_of(import(file_of(list))), "303 ");

    const auto stored = customers();
    // Two of the entries update a customer, which leaves count - 2 new ones, and the one stored
    // before makes count - 1.
    ASSERT_EQ(stored.size(), count - 1) << "the two Grenz entries and Bestand are one each";
    EXPECT_EQ(stored[0].id, before.id);
    EXPECT_EQ(stored[0].name, "BESTAND AG");
    EXPECT_EQ(stored[0].phone, "neu");
    // Bestand AG holds index 0, so entry i of the first batch stands at i + 1: entry 3 at index 4,
    // with the values of its later twin.
    EXPECT_EQ(stored[4].name, "grenz ag");
    EXPECT_EQ(stored[4].contact, "zweit");
    EXPECT_EQ(stored[1].name, "Kunde 0");
    EXPECT_EQ(stored.back().name, "Kunde " + std::to_string(count - 1));
    EXPECT_EQ(stored.back().email, "k" + std::to_string(count - 1) + "@x.ch");
    for (const auto& customer : stored) EXPECT_TRUE(customer.is_active) << customer.name;

    // The same file again updates every one of them and adds none.
    ASSERT_EQ(answer_of(import(file_of(list))), "303 ");
    EXPECT_EQ(customers().size(), count - 1);
}

// The caps of the customer form: a longer text refuses the file, naming the entry and the
// field, and nothing is stored; a text of just the cap is taken.
TEST_P(CustomerImport, TextsLongerThanTheFormAllowsRefuseTheFile) {
    const Customer before = add_customer("Bestand AG", "", 1);
    // A good customer and an entry that is no object come before the long one. The second is
    // skipped but still counted, so the message names entry 3, and the good one must not be
    // stored.
    const std::string first = R"({"name": "Erst AG"}, "kein Eintrag", )";
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"name", 240, "Kundenname"},       {"customer", 240, "Kundenname"},
        {"contact", 240, "Kontaktperson"}, {"email", 240, "E-Mail"},
        {"phone", 240, "Telefon"},         {"address", 20000, "Adresse"},
        {"notes", 20000, "Notizen"},
    };
    for (const auto& [key, cap, label] : cases) {
        const std::string name = key == "name" || key == "customer" ? "" : R"("name": "Lang AG", )";
        // The blanks around the text are stripped before counting, so the length passed in is
        // exactly what is held against the cap.
        auto entry = [&](std::size_t length) {
            // Two-byte characters: the cap counts characters, not bytes.
            std::string text;
            for (std::size_t i = 0; i < length; ++i) text += "ü";
            return "{" + name + "\"" + key + "\": \"  " + text + " \"}";
        };
        // A name that is itself too long is shown by its first 40 characters and an ellipsis; for
        // the other fields the short name Lang AG is shown whole.
        const std::string shown =
            key == "name" || key == "customer"
                ? [] {
                      std::string forty;
                      for (int i = 0; i < 40; ++i) forty += "ü";
                      return forty + "…";
                  }()
                : std::string("Lang AG");
        EXPECT_EQ(answer_of(import(file_of("[" + first + entry(cap + 1) + "]"))),
                  "400 Kunden-Import, Eintrag 3 («" + shown + "»): " + label +
                      " ist zu lang (höchstens " + std::to_string(cap) + " Zeichen).")
            << key;
        EXPECT_EQ(customers(), std::vector<Customer>{before}) << key;
        EXPECT_TRUE(history().empty()) << key;
    }
    // A million characters in one name, far beyond any page.
    const std::string huge = file_of(R"([{"name": ")" + std::string(1000000, 'B') + R"("}])");
    EXPECT_EQ(answer_of(import(huge)), "400 Kunden-Import, Eintrag 1 («" + std::string(40, 'B') +
                                           "…»): Kundenname ist zu lang (höchstens 240 Zeichen).");
    EXPECT_EQ(customers(), std::vector<Customer>{before});

    // A list that a later "customers" key replaces is not read, nor held to the caps.
    const std::string replaced =
        "{\"format\": \"zelmo_zavovez_customers\", \"customers\": "
        "[{\"name\": \"" +
        std::string(300, 'x') + "\"}], \"customers\": [{\"name\": \"Zweit\"}]}";
    // The 300 characters of the first list exceed the cap of 240, so the file is taken just
    // because the later key wins.
    ASSERT_EQ(answer_of(import(replaced)), "303 ");
    std::string at_cap;
    for (int i = 0; i < 240; ++i) at_cap += "ü";
    ASSERT_EQ(answer_of(import(file_of(R"([{"name": ")" + at_cap + R"("}])"))), "303 ");
    const auto stored = customers();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].name, "Zweit");
    EXPECT_EQ(stored[2].name, at_cap);
}

// Imported texts are cleaned as the customer form cleans posted ones: control characters
// dropped (tab and line feed kept), then stripped and held to the caps; the customer page
// and the export never show a control character.
TEST_P(CustomerImport, ControlCharactersAreDroppedAsTheFormDropsThem) {
    std::string at_cap;
    for (int i = 0; i < 240; ++i) at_cap += "ü";
    const std::string list =
        R"([{"name": "Steuer\u0007Zeichen\u0001AG", "address": "Zeile 1\r\nZeile\u0000 2",)"
        R"( "contact": "\u001bEsc\u000bVt\u007f", "notes": "\tTab\nZeile", "phone": "\u0007"},)"
        R"( {"name": "\u0001\u0002"}, {"name": ")" +
        at_cap + R"(\u0007", "email": " \u0000 a@x.ch\u001f "}])";
    ASSERT_EQ(answer_of(import(file_of(list))), "303 ");
    const auto stored = customers();
    ASSERT_EQ(stored.size(), 2u) << "a name of control characters only is no name";
    EXPECT_EQ(stored[0].name, "SteuerZeichenAG");
    EXPECT_EQ(stored[0].address, "Zeile 1\nZeile 2");
    EXPECT_EQ(stored[0].contact, "EscVt");
    EXPECT_EQ(stored[0].notes, "Tab\nZeile") << "stripped like a posted text";
    EXPECT_EQ(stored[0].phone, "");
    EXPECT_EQ(stored[1].name, at_cap) << "the cap counts the cleaned text";
    EXPECT_EQ(stored[1].email, "a@x.ch");

    const auto page = get("/customers");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("SteuerZeichenAG"), std::string::npos);
    const auto exported = get("/customers/export");
    ASSERT_EQ(exported->status, 200);
    EXPECT_NE(exported->body.find("\"SteuerZeichenAG\""), std::string::npos);
    // Looks for the raw characters, carriage return included; the loop after it looks for the same
    // ones written as JSON escapes, the form in which an export could still carry them.
    for (const auto& body : {page->body, exported->body}) {
        for (unsigned char c = 0; c < 0x20; ++c) {
            if (c == '\n' || c == '\t') continue;
            EXPECT_EQ(body.find(static_cast<char>(c)), std::string::npos) << int(c);
        }
        EXPECT_EQ(body.find('\x7f'), std::string::npos);
    }
    for (const char* escaped : {"\\u0007", "\\u0001", "\\u0000", "\\u001b", "\\u000b"})
        EXPECT_EQ(exported->body.find(escaped), std::string::npos) << escaped;
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerImport);

// Read up to the bound of an uploaded backup and not a byte further. The file is mapped, not
// held: the bound is checked before a byte of it is read; one of just the bound is read (and
// its zeros are no JSON).
TEST(CustomerImportBound, AFileAboveTheBoundOfTheBackupsIsRefusedWithTheBoundInTheMessage) {
    const std::size_t length = core::MAX_BACKUP_BYTES + 1;
    // A private anonymous mapping reads as zeros, and pages never touched take up no memory, so a
    // length above the bound costs next to nothing.
    void* mapped =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string_view zeros(static_cast<const char*>(mapped), length);
    // Turns the outcome into text: the message of the refusal, or "angenommen" if the check lets
    // the bytes pass.
    const auto refusal = [](std::string_view bytes) {
        try {
            check_customer_import(bytes);
        } catch (const CustomerImportError& error) {
            return std::string(error.what());
        }
        return std::string("angenommen");
    };
    EXPECT_EQ(refusal(zeros), "Import-Datei ist zu gross (höchstens 500 MB).");
    // One byte less is exactly the bound. The other message shows that the size was accepted and
    // the content was then looked at.
    EXPECT_EQ(refusal(zeros.substr(0, length - 1)), CUSTOMER_IMPORT_NOT_JSON);
    ::munmap(mapped, length);
}

TEST(CustomerImportReader, ReadsEveryValueAsStrippedText) {
    auto entries = read_customer_import(
        "{\"format\": \"zelmo_zavovez_customers\", \"customers\": [{\"name\": \" A \", "
        "\"address\": true, \"contact\": [1, 2], \"email\": \" e \", \"phone\": -0.5, "
        "\"notes\": {\"x\": 1}}]}");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "A");
    // Values that are not text are written as compact JSON, so a list or an object ends up in the
    // field as text and does not cause a refusal.
    EXPECT_EQ(entries[0].address, "true");
    EXPECT_EQ(entries[0].contact, "[1,2]");
    EXPECT_EQ(entries[0].email, "e");
    EXPECT_EQ(entries[0].phone, "-0.5");
    EXPECT_EQ(entries[0].notes, "{\"x\":1}");
}

}  // namespace
}  // namespace zelmo::sales::testing
