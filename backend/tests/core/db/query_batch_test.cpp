// Reads given together (one pipeline on PostgreSQL) answer what the same reads answer one
// by one, and fail as the first failing one would alone.
#include "app/core/db/query_batch.h"

#include <gtest/gtest.h>

#include "app/core/db/engine.h"
#include "app/core/db/startup.h"
#include "app/core/general/dashboard_queries.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// Runs each test on both dialects against a small table `t` of its own. engine_ stays null when
// there are no settings for the dialect, which is why every test first looks at it.
class Batches : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        settings_ = dialect_test_settings(GetParam(), dir_.path(), "batch");
        if (!settings_) ZELMO_POSTGRES_MISSING();
        engine_ = Engine::create(*settings_);
        // Makes only the schema; the application's own tables come with startup_event in the
        // dashboard test.
        ensure_schema(*engine_, *settings_);
        DbSession session = engine_->session(Intent::write);
        session.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, owner_id INTEGER, label TEXT)");
        // Owner is id % 2: rows 1, 3 and 5 belong to owner 1, rows 2 and 4 to owner 0. The
        // expected counts of 3 and 5 below rest on this.
        for (std::int64_t id = 1; id <= 5; ++id)
            session.execute(
                "INSERT INTO t (id, owner_id, label) VALUES (:id, :owner, :label)",
                {{"id", id}, {"owner", id % 2}, {"label", "zeile " + std::to_string(id)}});
        session.commit();
    }

    // The reads of the batch, each with its rows' texts kept in `answers`.
    struct Read {
        std::string sql;
        NamedValues values;
    };
    // The four differ in columns, order, and number and type of values, so swapped answers would
    // show. They give the labels of 1, 3, 5; the rows 5, 4, 3; no row at all; and the count 3
    // (rows 2 and 4 by owner, row 5 by id).
    static std::vector<Read> reads() {
        return {
            {"SELECT label FROM t WHERE owner_id = :owner ORDER BY id", {{"owner", 1}}},
            {"SELECT label, id FROM t WHERE id > :id ORDER BY id DESC", {{"id", 2}}},
            {"SELECT label FROM t WHERE label = :label", {{"label", std::string("keine")}}},
            {"SELECT COUNT(*) FROM t WHERE owner_id = :owner OR id = :id",
             {{"owner", 0}, {"id", 5}}},
        };
    }
    // Turns rows into plain texts that compare with ==, numbers included. An optional keeps a
    // missing value apart from an empty text.
    static std::vector<std::vector<std::optional<std::string>>> texts(
        const std::vector<SqlRow>& rows) {
        std::vector<std::vector<std::optional<std::string>>> out;
        for (const SqlRow& row : rows) {
            out.emplace_back();
            for (std::size_t i = 0; i < row.values.size(); ++i) out.back().push_back(row.text(i));
        }
        return out;
    }
    using Answers = std::vector<std::vector<std::vector<std::optional<std::string>>>>;
    // Gives every read its slot in `answers` before the batch runs. The callbacks hold a reference
    // to `answers`, so it must outlive the run and keep its size; the index is captured by value.
    // A slot whose callback never ran, or got no rows, stays empty.
    static QueryBatch batch_of(const std::vector<Read>& list, Answers& answers) {
        QueryBatch batch;
        answers.assign(list.size(), {});
        for (std::size_t i = 0; i < list.size(); ++i)
            batch.add(list[i].sql, list[i].values,
                      [&answers, i](std::vector<SqlRow>& rows) { answers[i] = texts(rows); });
        return batch;
    }

    TempDir dir_;
    std::optional<DatabaseSettings> settings_;
    std::shared_ptr<Engine> engine_;
};

TEST_P(Batches, BatchedReadsAnswerWhatSeparateReadsAnswer) {
    if (!engine_) return;
    Answers separate;
    {
        DbSession session = engine_->session();
        for (const Read& read : reads())
            separate.push_back(texts(session.query(read.sql, read.values)));
    }
    // Makes sure the comparison below is not one of empty answers: owner 1 has three rows.
    ASSERT_EQ(separate[0].size(), 3u);
    // As the transaction's first statements (its BEGIN goes with them) and after another.
    for (bool first : {true, false}) {
        DbSession session = engine_->session(Intent::write);
        if (!first) session.query("SELECT 1");
        Answers batched;
        session.run_batch(batch_of(reads(), batched));
        EXPECT_EQ(batched, separate) << (first ? "first" : "later");
        // The reads ran inside the session's transaction: what it writes then is undone.
        session.execute("DELETE FROM t");
        // Also gives the second round its five rows back.
        session.rollback();
        DbSession check = engine_->session();
        EXPECT_EQ(check.query_one("SELECT COUNT(*) FROM t")->integer(0), 5);
    }
}

TEST_P(Batches, AFailingReadFailsAsItWouldAloneAndTheTransactionRollsBack) {
    if (!engine_) return;
    // id - id is zero only once a row is read, and row 1 exists, so the error arises while the
    // statement runs and not while it is parsed.
    const Read failing{"SELECT 1 / (id - id) FROM t WHERE id = :id", {{"id", std::int64_t{1}}}};
    // Kept outside the try so that the single read's error can be compared with the batch's error
    // in both rounds.
    std::optional<DbError> alone;
    {
        DbSession session = engine_->session();
        try {
            session.query(failing.sql, failing.values);
        } catch (const DbError& error) {
            alone = error;
        }
    }
    // SQLite divides by zero into null; PostgreSQL refuses.
    if (GetParam() == Dialect::sqlite) {
        EXPECT_FALSE(alone.has_value());
        return;
    }
    ASSERT_TRUE(alone.has_value());
    for (bool first : {true, false}) {
        DbSession session = engine_->session(Intent::write);
        // A write made before the batch in the same transaction. The count of 5 after the rollback
        // shows that it was undone.
        if (!first) session.execute("DELETE FROM t WHERE id = 5");
        std::vector<Read> list = reads();
        // Placed second, with one sound read before it and three after it.
        list.insert(list.begin() + 1, failing);
        Answers batched;
        try {
            session.run_batch(batch_of(list, batched));
            ADD_FAILURE() << "the batch ran";
        } catch (const DbError& error) {
            EXPECT_EQ(error.sqlstate(), alone->sqlstate());
            EXPECT_EQ(error.kind(), alone->kind());
            // With five reads in one batch, the message has to say which one failed.
            EXPECT_NE(std::string(error.what()).find(failing.sql), std::string::npos);
        }
        // As after a single failing statement: the transaction takes nothing more.
        EXPECT_THROW(session.query("SELECT 1"), DbError);
        session.rollback();
        // Rolled back, and the session serves the next transaction.
        EXPECT_EQ(session.query_one("SELECT COUNT(*) FROM t")->integer(0), 5);
        Answers again;
        session.run_batch(batch_of(reads(), again));
        // Three labels again for owner 1, row 5 among them, which the second round had deleted.
        EXPECT_EQ(again[0].size(), 3u);
        session.commit();
    }
}

TEST_P(Batches, AValueMistakeRunsNoneOfTheReads) {
    if (!engine_) return;
    std::vector<Read> list = reads();
    // The statement asks for :id but the value is named "ident". The mistake stands last, so the
    // four sound reads before it would have answered had they been sent.
    list.push_back({"SELECT label FROM t WHERE id = :id", {{"ident", 1}}});
    Answers batched;
    DbSession session = engine_->session();
    // A logic_error and not a DbError: the mismatch is found before the database is asked.
    EXPECT_THROW(session.run_batch(batch_of(list, batched)), std::logic_error);
    for (const auto& answer : batched) EXPECT_TRUE(answer.empty());
    // The refused batch leaves no transaction open either, so no rollback is needed here.
    EXPECT_FALSE(session.in_transaction());
}

// newest_lists fetches parameters and quotes in one go; the single functions serve as the measure
// for content and order.
TEST_P(Batches, TheDashboardListsReadTogetherWhatTheyReadApart) {
    if (!engine_) return;
    install_data_key(TEST_KEY_TEXT);
    StartupSettings startup;
    startup.desktop_mode = false;
    startup_event(*engine_, *settings_, startup);
    DbSession session = engine_->session(Intent::write);
    User owner;
    owner.username = "besitzerin";
    owner.password_hash = "x";
    // Saving fills in owner.id, which the parameters and quotes below refer to.
    save_record(session, owner);
    for (int i = 0; i < 8; ++i) {
        CalculationParameter parameter;
        parameter.owner_id = owner.id;
        parameter.name = "Parameter " + std::to_string(i);
        // Inactive for i = 0, 3 and 6, which leaves five active parameters; the inactive ones must
        // not appear in either list.
        parameter.is_active = i % 3 != 0;
        save_record(session, parameter);
    }
    for (int i = 0; i < 6; ++i) {
        Quote quote;
        quote.owner_id = owner.id;
        quote.number = "Q-" + std::to_string(i);
        quote.title = "Offerte " + std::to_string(i);
        save_record(session, quote);
    }
    // The reader is a separate session and sees only committed rows.
    session.commit();
    DbSession reader = engine_->session();
    const DashboardNewest together = newest_lists(reader, owner.id);
    const auto names = [](const auto& records) {
        std::vector<std::pair<RecordId, std::string>> out;
        for (const auto& record : records) out.emplace_back(record.id, record.name);
        return out;
    };
    EXPECT_EQ(names(together.parameters), names(newest_active_parameters(reader, owner.id)));
    // Six quotes were saved and the list stops at four. The assertion ends the test before the
    // loop reads quotes by position.
    ASSERT_EQ(together.quotes.size(), 4u);
    const auto apart_quotes = newest_quotes(reader, owner.id);
    for (std::size_t i = 0; i < apart_quotes.size(); ++i) {
        EXPECT_EQ(together.quotes[i].id, apart_quotes[i].id);
        EXPECT_EQ(together.quotes[i].title, apart_quotes[i].title);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Batches, ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
