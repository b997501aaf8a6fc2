// The queries of the documents that point at a quote or a delivery note, which the history
// writers reach through the links registered at assembly.
#include "app/sales/document_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sales/sales_test_support.h"

namespace zelmo::sales::testing {
namespace {

class DocumentLinks : public SalesServerTest {
  protected:
    template <class D>
    RecordId add(RecordId owner, std::optional<RecordId> quote,
                 std::optional<RecordId> delivery_note = std::nullopt) {
        DbSession session = server->db();
        D document;
        document.owner_id = owner;
        document.number = "N-" + std::to_string(++numbers_);
        if constexpr (requires { document.quote_id; }) document.quote_id = quote;
        if constexpr (requires { document.delivery_note_id; })
            document.delivery_note_id = delivery_note;
        core::save_record(session, document);
        session.commit();
        return document.id;
    }

    int numbers_ = 0;
};

TEST_P(DocumentLinks, EachQueryFindsTheOwnersDocumentsOfItsKindAndLink) {
    // Documents of every kind first, so ids of different tables do not line up.
    const RecordId quote = add<core::Quote>(user, std::nullopt);
    const RecordId other_quote = add<core::Quote>(user, std::nullopt);
    add<core::WorkOrder>(user, other_quote);
    add<core::WorkOrder>(user, other_quote);
    const RecordId order = add<core::WorkOrder>(user, quote);
    const RecordId note = add<core::DeliveryNote>(user, quote);
    const RecordId other_note = add<core::DeliveryNote>(user, other_quote);
    add<core::Invoice>(user, other_quote, other_note);
    const RecordId first = add<core::Invoice>(user, quote);
    const RecordId second = add<core::Invoice>(user, quote, note);
    const RecordId of_note = add<core::Invoice>(user, std::nullopt, note);
    // Another owner's documents pointing at the same ids count for nobody else.
    add<core::Invoice>(other, quote, note);
    add<core::WorkOrder>(other, quote);
    add<core::DeliveryNote>(other, quote);

    DbSession session = server->db();
    using Ids = std::vector<RecordId>;
    auto sorted = [](Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(sorted(invoice_ids_with_quote(session, user, quote)), (Ids{first, second}));
    EXPECT_EQ(work_order_ids_with_quote(session, user, quote), (Ids{order}));
    EXPECT_EQ(delivery_note_ids_with_quote(session, user, quote), (Ids{note}));
    EXPECT_EQ(sorted(invoice_ids_with_delivery_note(session, user, note)), (Ids{second, of_note}));
    EXPECT_TRUE(invoice_ids_with_quote(session, other, other_quote).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, DocumentLinks,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql), dialect_label);

}  // namespace
}  // namespace zelmo::sales::testing
