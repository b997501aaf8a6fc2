/*
 * Checks how posted form fields turn into a customer. The fields first become a payload of
 * stripped texts, which is then laid over a customer; that part needs no database. The lookup
 * tests save customers of two owners and then ask which stored one a form means, or whether a new
 * one is handed back. The order of saving decides which customer counts as newest.
 */
#include "app/sales/customers/customer_forms.h"

#include <gtest/gtest.h>

#include "app/core/records/record_store.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::core;
using namespace zelmo::sales;
using zelmo::calculation::testing::CalculationDb;

namespace {

// The pairs hold bare pointers, so a string behind a c_str() argument has to live until the call
// returns; a temporary in the same expression does.
FormData form_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    FormData form;
    for (const auto& [name, value] : fields) form.add(name, value);
    return form;
}

TEST(CustomerPayload, StrippedFieldsInOrder) {
    const auto payload =
        customer_payload_from_form(form_of({{"customer", "  Müller AG "},
                                            {"customer_email", " info@mueller.ch"},
                                            {"customer_notes", "Zeile 1\nZeile 2"}}));
    // The whole dump is compared, so the order of the keys counts too, and fields the form lacks
    // appear as empty texts.
    EXPECT_EQ(payload.dump(),
              R"({"name":"Müller AG","address":"","contact":"",)"
              R"("email":"info@mueller.ch","phone":"","notes":"Zeile 1\nZeile 2"})");
}

TEST(CustomerPayload, EmptyNameKeepsTheNameButClearsTheRest) {
    Customer customer{.name = "Alt AG", .address = "Weg 1", .email = "a@b.ch"};
    // The blank name strips to nothing and leaves the old one standing, while address and e-mail,
    // absent from the form, are overwritten with empty texts.
    apply_customer_payload(customer, customer_payload_from_form(form_of({{"customer", " "}})));
    EXPECT_EQ(customer.name, "Alt AG");
    EXPECT_EQ(customer.address, "");
    EXPECT_EQ(customer.email, "");
}

class CustomerForms : public CalculationDb {};

TEST_P(CustomerForms, FindsByIdThenByNameAndEmailElseNew) {
    const User other = add_user("other");
    const auto older = save(Customer{.name = "Müller AG", .email = "alt@mueller.ch"});
    const auto newer = save(Customer{.name = "MÜLLER ag", .email = "neu@mueller.ch"});
    const auto inactive = save(Customer{.name = "Ruhend GmbH", .is_active = false});
    const auto foreign = save(Customer{.owner_id = other.id, .name = "Fremd AG"});

    auto session = engine_->session(Intent::write);
    // Folds three outcomes into one number: the id of a stored customer, 0 for a new one not yet
    // saved, -1 for no customer.
    auto by_name = [&](std::initializer_list<std::pair<const char*, const char*>> fields) {
        auto customer = ensure_customer_from_form(session, user_, form_of(fields));
        return customer ? customer->id : RecordId{-1};
    };
    // Name compared stripped and lower-cased (also beyond ASCII): the newest wins.
    EXPECT_EQ(by_name({{"customer", " müller ag "}}), newer.id);
    // With an e-mail, name and e-mail must both match.
    EXPECT_EQ(by_name({{"customer", "Müller AG"}, {"customer_email", "ALT@mueller.ch "}}),
              older.id);
    // The name alone would match two customers, but an e-mail that fits neither leads to a new
    // customer, not back to the name.
    EXPECT_EQ(by_name({{"customer", "Müller AG"}, {"customer_email", "x@mueller.ch"}}), 0);
    // An id of the owner's active customer is taken, whatever the name.
    const std::string older_id = std::to_string(older.id);
    EXPECT_EQ(by_name({{"customer", "Neuer Name"}, {"customer_id", older_id.c_str()}}), older.id);
    // Another owner's customer, an inactive one, or an id that is not only digits: by name.
    const std::string foreign_id = std::to_string(foreign.id);
    const std::string inactive_id = std::to_string(inactive.id);
    EXPECT_EQ(by_name({{"customer", "Fremd AG"}, {"customer_id", foreign_id.c_str()}}), 0);
    EXPECT_EQ(by_name({{"customer", "Ruhend GmbH"}, {"customer_id", inactive_id.c_str()}}), 0);
    // Expecting the newer id shows that the digits before the x were not read as the older
    // customer's id.
    EXPECT_EQ(by_name({{"customer", "Müller AG"}, {"customer_id", (older_id + "x").c_str()}}),
              newer.id);
    // No name: no customer.
    EXPECT_EQ(by_name({{"customer", "  "}, {"customer_id", older_id.c_str()}}), -1);

    auto created = ensure_customer_from_form(
        session, user_, form_of({{"customer", "Neu AG"}, {"customer_phone", "044 000 00 00"}}));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->owner_id, user_.id);
    EXPECT_EQ(created->name, "Neu AG");
    EXPECT_EQ(created->phone, "044 000 00 00");
    // Nothing was saved.
    EXPECT_EQ(
        find_records<Customer>(session, "owner_id = :owner_id", {{"owner_id", user_.id}}).size(),
        3u);
}

TEST_P(CustomerForms, RowsAreTheOwnersActiveCustomersNewestFirst) {
    const User other = add_user("other");
    const auto first = save(Customer{.name = "Erst AG"});
    save(Customer{.name = "Weg AG", .is_active = false});
    const auto second = save(Customer{.name = "Zweit AG"});
    save(Customer{.owner_id = other.id, .name = "Fremd AG"});
    auto session = engine_->session();
    const auto rows = customer_rows(session, user_);
    // Weg AG is inactive and Fremd AG has another owner, which leaves two of the four.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, second.id);
    EXPECT_EQ(rows[1].id, first.id);
}

ZELMO_BOTH_DIALECTS(CustomerForms);

}  // namespace
