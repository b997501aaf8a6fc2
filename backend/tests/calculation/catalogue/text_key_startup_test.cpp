// The program's own start makes the catalogue's keys of an older fold anew, once.
#include <gtest/gtest.h>

#include "app/calculation/catalogue/text_key_upkeep.h"
#include "app/core/db/upkeep_marks.h"
#include "calculation/catalogue/calculation_db.h"
#include "calculation/catalogue/exchange_web_backend.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;

namespace {

class TextKeyStartUp : public WebBackend {
  protected:
    void execute(const std::string& sql, const NamedValues& values = {}) {
        auto session = db();
        session.execute(sql, values);
        session.commit();
    }
    std::string products_table() {
        return server_->backend().engine->table("zavovez_calculation_products");
    }
    // An absent key reads as "", which then fails the comparison instead of throwing.
    std::string name_key(RecordId id) {
        auto session = db();
        return find_record<CalculationProduct>(session, id)->name_index.value_or("");
    }
};

TEST_P(TextKeyStartUp, TheStartMakesTheArticleKeysOfAnOlderFoldAnew) {
    CalculationProduct article;
    article.name = "Straßenschild";
    article = save(article);
    {
        // The first start has already set the mark, so the test has to remove it below to look
        // like an older database.
        auto session = db();
        EXPECT_EQ(upkeep_mark(session, CATALOGUE_KEYS_MARK), SEARCH_INDEX_VERSION);
    }
    // A database of the older fold: its keys kept ß, and it carries no mark yet.
    execute("UPDATE " + products_table() +
                " SET name_index = 'straßenschild', search_index = 'straßenschild'"
                " WHERE id = :id",
            {{"id", article.id}});
    // With a current mark the start would take the keys as up to date and leave them alone.
    execute("DELETE FROM " + server_->backend().engine->table(UPKEEP_MARKS_TABLE));
    // Sends a new request at every call, so the same search can be compared before and after the
    // restart. "STRASSE" folds to "strasse", which does not occur in the old key 'straßenschild'.
    const auto page = [&] { return get("/products?q=STRASSE", user_)->body; };
    EXPECT_EQ(page().find("Straßenschild"), std::string::npos);

    restart();
    // ß is folded to ss, so the key now contains the folded query.
    EXPECT_EQ(name_key(article.id), "strassenschild");
    EXPECT_NE(page().find("Straßenschild"), std::string::npos);
}

ZELMO_BOTH_DIALECTS(TextKeyStartUp);

}  // namespace
