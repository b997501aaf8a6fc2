#include "app/calculation/catalogue/parameter_index.h"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/db/database_gate.h"
#include "app/core/db/schema_upkeep.h"
#include "calculation/catalogue/calculation_db.h"
#include "calculation/catalogue/record_reads.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;

namespace {

class ParameterIndex : public CalculationDb {
  protected:
    IndexEntryPtr read_index() {
        auto session = engine_->session();
        return parameter_index(session, user_);
    }
    static std::vector<RecordId> ids_of(const std::vector<IndexSummary>& summaries) {
        std::vector<RecordId> ids;
        for (const auto& summary : summaries) ids.push_back(summary.id);
        return ids;
    }
    // A change that keeps the count of active parameters.
    void rename_category(RecordId id, const std::string& category) {
        auto session = engine_->session(Intent::write);
        auto parameter = find_record<CalculationParameter>(session, id);
        ASSERT_TRUE(parameter);
        parameter->category = category;
        save_record(session, *parameter);
        session.commit();
    }
    // Parameters with the given number of active ones, saved in one session.
    void add_parameters(RecordId owner, int count) {
        auto session = engine_->session(Intent::write);
        for (int i = 0; i < count; ++i) {
            CalculationParameter parameter;
            parameter.owner_id = owner;
            parameter.name = "P" + std::to_string(i);
            parameter.color = "#176b4d";
            save_record(session, parameter);
        }
        session.commit();
    }
};

// Holds every build at the point between reading its rows and storing its entry until
// released, and counts the builds that got there.
struct BuildGate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> builds{0};
    std::promise<void> first_arrived;
    bool open = false;

    // A failed test must not leave a build waiting.
    ~BuildGate() {
        if (!open) release.set_value();
        set_parameter_index_build_pause({});
    }
    void open_gate() {
        open = true;
        release.set_value();
    }
    void install() {
        set_parameter_index_build_pause([this](RecordId) {
            if (builds.fetch_add(1) == 0) first_arrived.set_value();
            released.wait();
        });
    }
};

TEST_P(ParameterIndex, FiltersByQueryCategoryTypeAndRoleOnPlainColumns) {
    const auto tuer = add_parameter("Türschild", "Material", "Allgemeine Berechnungen");
    const auto griff = add_parameter("TÜRGRIFF", "Beschlag", "Allgemeine Berechnungen");
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    const auto hinweis = add_parameter("Hinweis Montage", "Text", "Metall", "information");
    const auto entry = read_index();
    ASSERT_EQ(entry->total, 4);
    EXPECT_EQ(ids_of(entry->summaries),
              (std::vector<RecordId>{hinweis.id, blech.id, griff.id, tuer.id}));

    struct Case {
        const char *query, *category, *type, *role;
        std::vector<RecordId> expected;
    } cases[] = {
        {"türschild", "", "", "", {tuer.id}},
        {"turschild", "", "", "", {tuer.id}},
        {"TÜR", "", "", "", {griff.id, tuer.id}},
        {"", "allgemeine  berechnungen", "", "", {griff.id, tuer.id}},
        {"", "ALLGEMEINE", "", "", {}},
        {"", "", " material", "", {tuer.id}},
        {"", "metall", "", "information", {hinweis.id}},
        {"", "metall", "", "calculation", {blech.id}},
        {"bl", "Metall", "Stahl", "calculation", {blech.id}},
        {"xy", "", "", "", {}},
        {"", "", "", "", {hinweis.id, blech.id, griff.id, tuer.id}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(filter_parameter_index(*entry, c.query, c.category, c.type, c.role)),
                  c.expected)
            << c.query << "|" << c.category << "|" << c.type << "|" << c.role;
}

TEST_P(ParameterIndex, GroupTreeAddsEmptyCategoriesAndSubcategories) {
    add_parameter("Blech", "Stahl", "Metall");
    add_parameter("Rohr", "Stahl", "Metall");
    add_parameter("Schraube", "Kleinteil", "Metall");
    add_parameter("Hinweis", "Text", "Druck", "information");
    const auto entry = read_index();
    const std::vector<CalculationCategory> categories{{.name = "Leer"}, {.name = "Metall"}};
    const std::vector<CalculationSubcategory> subcategories{{.category = "Metall", .name = "Alu"},
                                                            {.category = "Holz", .name = "Eiche"}};

    auto text_of = [](const std::vector<IndexGroup>& groups) {
        std::string out;
        for (const auto& group : groups) {
            out += group.name + "=" + std::to_string(group.count) + "(";
            for (const auto& type : group.types)
                out += type.name + "=" + std::to_string(type.count) + " ";
            out += ") ";
        }
        return out;
    };
    EXPECT_EQ(text_of(parameter_index_group_tree(*entry, &categories, &subcategories)),
              "Druck=1(Text=1 ) Holz=0(Eiche=0 ) Leer=0() Metall=3(Alu=0 Kleinteil=1 Stahl=2 ) ");
    EXPECT_EQ(text_of(parameter_index_group_tree(*entry, nullptr, nullptr, "calculation")),
              "Metall=3(Kleinteil=1 Stahl=2 ) ");
    EXPECT_EQ(text_of(parameter_index_group_tree(*entry, nullptr, nullptr, "information")),
              "Druck=1(Text=1 ) ");
    // The entry's own groups keep the order of first appearance (newest first).
    ASSERT_EQ(entry->groups.size(), 2u);
    EXPECT_EQ(entry->groups[0].name, "Druck");
    EXPECT_EQ(entry->groups[1].types[0].name, "Kleinteil");
}

TEST_P(ParameterIndex, AStaleEntryIsServedWhileOneRebuildRuns) {
    const auto first = add_parameter("Blech", "Stahl");
    const auto built = read_index();
    EXPECT_EQ(read_index(), built);  // fresh: the same entry, no rebuild

    BuildGate gate;
    gate.install();
    // An entry that only aged (here: a mark of every user) misses no change of the
    // owner's: it is served while one rebuild runs. (A stored change would show in the
    // change mark on PostgreSQL and be rebuilt in the read.)
    clear_parameter_index_cache();
    const auto stale = read_index();
    EXPECT_EQ(stale, built);
    gate.first_arrived.get_future().wait();
    std::vector<std::thread> readers;
    std::vector<IndexEntryPtr> seen(4);
    for (int i = 0; i < 4; ++i) readers.emplace_back([&, i] { seen[i] = read_index(); });
    for (auto& reader : readers) reader.join();
    for (const auto& entry : seen) EXPECT_EQ(entry, built);
    EXPECT_TRUE(parameter_index_rebuild_running(user_.id));
    gate.open_gate();
    wait_for_parameter_index_threads();
    EXPECT_EQ(gate.builds.load(), 1);

    const auto rebuilt = read_index();
    EXPECT_NE(rebuilt, built);
    EXPECT_EQ(rebuilt->summaries.at(0).id, first.id);
    EXPECT_TRUE(stored_parameter_index(user_.id)->fresh);
    EXPECT_EQ(gate.builds.load(), 1);
}

// What the owner changed shows on the owner's next read: a new parameter (another
// count) or a marked change, rebuilt in that read, not in the background.
TEST_P(ParameterIndex, TheOwnersChangeShowsOnTheNextRead) {
    const auto first = add_parameter("Blech", "Stahl");
    const auto built = read_index();
    const auto added = add_parameter("Rohr", "Stahl");
    const auto counted = read_index();
    EXPECT_NE(counted, built);
    EXPECT_FALSE(parameter_index_rebuild_running(user_.id));
    EXPECT_EQ(ids_of(counted->summaries), (std::vector<RecordId>{added.id, first.id}));
    EXPECT_TRUE(stored_parameter_index(user_.id)->fresh);

    // The same count, a changed category: the owner's mark is what tells.
    rename_category(first.id, "Metall");
    clear_parameter_index_cache(user_.id);
    const auto marked = read_index();
    EXPECT_FALSE(parameter_index_rebuild_running(user_.id));
    EXPECT_EQ(marked->summaries.at(1).category, "Metall");
    EXPECT_EQ(read_index(), marked);  // and it is fresh again

    // Another user's mark leaves this entry as it is.
    clear_parameter_index_cache(user_.id + 1000);
    EXPECT_EQ(read_index(), marked);
}

TEST_P(ParameterIndex, AMarkDuringABuildIsNotLost) {
    const auto first = add_parameter("Blech", "Stahl");
    read_index();
    clear_parameter_index_cache();

    BuildGate gate;
    gate.install();
    read_index();  // schedules the rebuild, which stops before it stores
    gate.first_arrived.get_future().wait();
    // A change is marked while the build holds the rows it read before the change (on
    // SQLite the change itself waits for the reading build, so it is written after).
    clear_parameter_index_cache(user_.id);
    gate.open_gate();
    wait_for_parameter_index_threads();
    ASSERT_EQ(gate.builds.load(), 1);

    const auto stored = stored_parameter_index(user_.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->fresh);
    EXPECT_EQ(stored->entry->summaries.at(0).category, "Stahl");
    rename_category(first.id, "Metall");
    // So the owner's next read builds again, in the read.
    const auto rebuilt = read_index();
    EXPECT_FALSE(parameter_index_rebuild_running(user_.id));
    EXPECT_EQ(gate.builds.load(), 2);
    EXPECT_EQ(rebuilt->summaries.at(0).category, "Metall");
    EXPECT_TRUE(stored_parameter_index(user_.id)->fresh);
}

TEST_P(ParameterIndex, AMarkOfEveryUserIsNotLostEither) {
    add_parameter("Blech", "Stahl");
    read_index();
    clear_parameter_index_cache();
    BuildGate gate;
    gate.install();
    read_index();
    gate.first_arrived.get_future().wait();
    clear_parameter_index_cache();
    gate.open_gate();
    wait_for_parameter_index_threads();
    EXPECT_FALSE(stored_parameter_index(user_.id)->fresh);
}

TEST_P(ParameterIndex, AUserWithoutEntryGetsItBuiltInTheRequest) {
    add_parameter("Blech", "Stahl");
    auto session = engine_->session();
    const auto entry = parameter_index(session, user_);
    EXPECT_FALSE(parameter_index_rebuild_running(user_.id));
    EXPECT_EQ(entry->total, 1);
    EXPECT_TRUE(stored_parameter_index(user_.id)->fresh);
}

TEST_P(ParameterIndex, SearchColumnsAreFilledOncePerOwnerAndProcess) {
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    auto empty_search_text = [&] {
        auto session = engine_->session(Intent::write);
        session.execute("UPDATE " + engine_->table("zavovez_calculation_parameters") +
                            " SET search_index = NULL, category_index = NULL WHERE id = :id",
                        {{"id", blech.id}});
        session.commit();
    };
    empty_search_text();
    {
        auto session = engine_->session();
        build_parameter_index_cache(session, user_);
    }
    auto reread = [&] {
        auto session = engine_->session();
        return find_record<CalculationParameter>(session, blech.id).value();
    };
    EXPECT_EQ(reread().search_index, "blech metall stahl menge preis linear total_price");
    EXPECT_EQ(reread().category_index, "metall");

    empty_search_text();
    auto session = engine_->session();
    const auto entry = build_parameter_index_cache(session, user_);
    EXPECT_FALSE(reread().search_index);
    // The summary falls back to the keys of its labels.
    EXPECT_EQ(entry->summaries[0].haystack, "metall stahl");
    EXPECT_EQ(entry->summaries[0].category_key, "metall");
}

// The memory of the owners whose search columns are filled is one per database: owner 1 of
// another database (or of a database brought back from a backup, which empties it) is
// another owner, whose columns are filled in its first build too.
TEST_P(ParameterIndex, SearchColumnsAreFilledOncePerDatabaseAndOwner) {
    const auto other_settings =
        core::testing::dialect_test_settings(Dialect::sqlite, dir_.path(), "other");
    ASSERT_TRUE(other_settings);
    auto other = Engine::create(*other_settings);
    core::StartupSettings startup;
    startup.desktop_mode = false;
    startup_event(*other, *other_settings, startup);
    User owner;
    owner.username = "owner";
    owner.password_hash = "x";
    CalculationParameter other_blech;
    other_blech.name = "Blech";
    other_blech.parameter_type = "Stahl";
    other_blech.category = "Metall";
    {
        auto session = other->session(Intent::write);
        save_record(session, owner);
        other_blech.owner_id = owner.id;
        save_record(session, other_blech);
        session.commit();
    }
    ASSERT_EQ(owner.id, user_.id) << "the second database's owner has the same id";
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    const auto empty_search_text = [](Engine& engine, RecordId id) {
        auto session = engine.session(Intent::write);
        session.execute("UPDATE " + engine.table("zavovez_calculation_parameters") +
                            " SET search_index = NULL WHERE id = :id",
                        {{"id", id}});
        session.commit();
    };
    const auto built_and_filled = [](Engine& engine, const User& user, RecordId id) {
        auto session = engine.session();
        build_parameter_index_cache(session, user);
        return find_record<CalculationParameter>(session, id)->search_index.has_value();
    };
    empty_search_text(*engine_, blech.id);
    EXPECT_TRUE(built_and_filled(*engine_, user_, blech.id));
    empty_search_text(*other, other_blech.id);
    EXPECT_TRUE(built_and_filled(*other, owner, other_blech.id)) << "owner 1 of the other database";
    // Once per database and owner...
    empty_search_text(*engine_, blech.id);
    EXPECT_FALSE(built_and_filled(*engine_, user_, blech.id));
    // ...until a restore empties what is kept.
    clear_registered_caches();
    EXPECT_TRUE(built_and_filled(*engine_, user_, blech.id));
}

// A reading page that builds the index fills the search columns in a write of its own:
// another request's commit after the page began does not make it fail.
TEST_P(ParameterIndex, ABackfillDuringAReadingPageIsCommittedOnItsOwn) {
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    {
        auto session = engine_->session(Intent::write);
        session.execute("UPDATE " + engine_->table("zavovez_calculation_parameters") +
                            " SET search_index = NULL WHERE id = :id",
                        {{"id", blech.id}});
        session.commit();
    }
    auto page = engine_->session(Intent::read);
    ASSERT_TRUE(find_record<User>(page, user_.id));  // the page holds a snapshot
    add_parameter("Karton", "Papier");               // another request commits
    const auto entry = build_parameter_index_cache(page, user_);
    EXPECT_EQ(entry->total, 2);
    page.rollback();  // a reading page ends without a commit
    auto session = engine_->session();
    EXPECT_EQ(find_record<CalculationParameter>(session, blech.id)->search_index,
              "blech metall stahl menge preis linear total_price");
}

TEST_P(ParameterIndex, BackfillsRefreshOutdatedSearchColumns) {
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    const auto category = save(CalculationCategory{.name = "Metall"});
    CalculationProduct product;
    product.owner_id = user_.id;
    product.name = "Tisch";
    product = save(product);
    {
        auto session = engine_->session(Intent::write);
        session.execute("UPDATE " + engine_->table("zavovez_calculation_parameters") +
                            " SET search_index_version = 1 WHERE id = :id",
                        {{"id", blech.id}});
        session.execute("UPDATE " + engine_->table("zavovez_calculation_categories") +
                            " SET name_index = '' WHERE id = :id",
                        {{"id", category.id}});
        session.execute("UPDATE " + engine_->table("zavovez_calculation_products") +
                            " SET search_index = NULL WHERE id = :id",
                        {{"id", product.id}});
        session.commit();
    }
    auto session = engine_->session(Intent::write);
    EXPECT_EQ(backfill_parameter_search_fields(session, user_.id + 1), 0);
    EXPECT_EQ(backfill_parameter_search_fields(session), 1);
    EXPECT_EQ(backfill_category_search_fields(session, user_.id), 1);
    EXPECT_EQ(backfill_product_search_fields(session, user_.id), 1);
    EXPECT_EQ(backfill_parameter_search_fields(session), 0);
    session.close();
    auto reader = engine_->session();
    EXPECT_EQ(find_record<CalculationParameter>(reader, blech.id)->search_index_version,
              SEARCH_INDEX_VERSION);
    EXPECT_EQ(find_record<CalculationCategory>(reader, category.id)->name_index, "metall");
    EXPECT_EQ(find_record<CalculationProduct>(reader, product.id)->search_index,
              "tisch stück stuck");
}

TEST_P(ParameterIndex, LookupsKeepTheOrderAskedFor) {
    const auto a = add_parameter("b-Name", "Material", "Zement");
    const auto b = add_parameter("A-Name", "Material", "zement");
    const auto c = add_parameter("c", "Material", "Äste");
    auto inactive = add_parameter("x", "Material", "Aaa");
    inactive.is_active = false;
    save(inactive);
    const auto other = add_user("other");
    const auto foreign = add_parameter("f", "Material", "Aaa", "calculation", other.id);

    auto session = engine_->session();
    auto ids = [](const std::vector<CalculationParameter>& rows) {
        std::vector<RecordId> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    };
    EXPECT_EQ(ids(parameter_rows_by_ids(session, user_,
                                        {c.id, a.id, inactive.id, foreign.id, c.id, 999})),
              (std::vector<RecordId>{c.id, a.id, c.id}));
    EXPECT_TRUE(parameter_rows_by_ids(session, user_, {}).empty());
    EXPECT_EQ(ids(parameter_rows(session, user_)), (std::vector<RecordId>{b.id, a.id, c.id}));
    EXPECT_EQ(active_parameter_count(session, user_), 3);
}

TEST_P(ParameterIndex, WarmUpBuildsTheLargestActiveOwnersAboveAPage) {
    std::vector<User> owners;
    for (int i = 0; i < 6; ++i) {
        owners.push_back(add_user("owner" + std::to_string(i)));
        add_parameters(owners.back().id, 101 + i);
    }
    const auto inactive = add_user("inactive", false);
    add_parameters(inactive.id, 200);
    const auto page = add_user("page");
    add_parameters(page.id, 100);

    warm_parameter_index_cache(engine_);
    std::set<RecordId> built;
    for (const auto& owner : owners)
        if (stored_parameter_index(owner.id)) built.insert(owner.id);
    // The inactive owner takes one of the five places and is skipped.
    EXPECT_EQ(built, (std::set<RecordId>{owners[5].id, owners[4].id, owners[3].id, owners[2].id}));
    EXPECT_FALSE(stored_parameter_index(inactive.id));
    EXPECT_FALSE(stored_parameter_index(page.id));
    EXPECT_EQ(stored_parameter_index(owners[5].id)->entry->total, 106);
}

TEST_P(ParameterIndex, WarmUpDoesNothingWithoutOwnersAboveAPage) {
    add_parameters(user_.id, 100);
    warm_parameter_index_cache(engine_);
    EXPECT_FALSE(stored_parameter_index(user_.id));
}

ZELMO_BOTH_DIALECTS(ParameterIndex);

// Other processes change the catalogue without marking this process's entries: what
// tells is the owner's change mark, read with the count. PostgreSQL only, where several
// processes serve one database.
class ParameterIndexElsewhere : public ParameterIndex {};

TEST_P(ParameterIndexElsewhere, AChangeCommittedElsewhereIsRebuiltInTheNextRead) {
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    add_parameter("Rohr", "Stahl", "Metall");
    auto entry = read_index();
    EXPECT_EQ(read_index(), entry) << "nothing changed: the entry is kept";

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"a parameter's category, same count", [&] { rename_category(blech.id, "Eisen"); }},
        {"a new category", [&] { save(CalculationCategory{.name = "Holz"}); }},
        {"a new subcategory",
         [&] { save(CalculationSubcategory{.category = "Holz", .name = "Eiche"}); }},
        {"another owner's parameter and then this owner's", [&] {
             const auto other = add_user("other");
             add_parameter("Fremd", "Stahl", "Metall", "calculation", other.id);
             rename_category(blech.id, "Stahlblech");
         }}};
    for (const auto& c : cases) {
        c.change();
        const auto next = read_index();
        EXPECT_NE(next, entry) << c.what;
        EXPECT_FALSE(parameter_index_rebuild_running(user_.id)) << c.what << ": built in the read";
        EXPECT_EQ(read_index(), next) << c.what << ": and kept afterwards";
        entry = next;
    }
    EXPECT_EQ(entry->summaries.at(1).category, "Stahlblech");

    // Another owner's change leaves this owner's entry as it is.
    const auto other = add_user("third");
    add_parameter("Fremd", "Stahl", "Metall", "calculation", other.id);
    EXPECT_EQ(read_index(), entry);
}

// A database of the version that sent a notice instead gets the change mark at its next
// start: the function is made anew (no table lock) and the table added.
TEST_P(ParameterIndexElsewhere, AnEarlierNoticeTriggerIsReplacedByTheChangeMarkAtStart) {
    {
        auto session = engine_->session(Intent::write);
        session.execute("DROP TABLE " + engine_->table(CATALOGUE_CHANGES_TABLE));
        session.execute("CREATE OR REPLACE FUNCTION " +
                        engine_->table("zavovez_parameters_changed") +
                        "() RETURNS trigger LANGUAGE plpgsql AS $notice$\nBEGIN\nPERFORM "
                        "pg_notify('zelmo_changes', 'parameters ' || NEW.owner_id);\nRETURN "
                        "NEW;\nEND\n$notice$");
        session.commit();
    }
    core::StartupSettings startup;
    startup.desktop_mode = false;
    core::startup_event(*engine_, settings_, startup);

    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    const auto entry = read_index();
    rename_category(blech.id, "Eisen");
    const auto next = read_index();
    EXPECT_NE(next, entry);
    EXPECT_EQ(next->summaries.at(0).category, "Eisen");
}

// The stamp asks the catalogue for the points' trigger until it found it, then reads only
// the change mark; a change elsewhere still moves it.
TEST_P(ParameterIndexElsewhere, TheStampAsksForThePointsTriggerOnlyUntilItIsFound) {
    const auto blech = add_parameter("Blech", "Stahl", "Metall");
    const auto stamp = [&] {
        auto session = engine_->session();
        return catalogue_stamp(session, user_.id);
    };
    RecordReads reads;
    const auto first = stamp();
    ASSERT_TRUE(first);
    EXPECT_EQ(stamp(), first);
    EXPECT_EQ(reads.statements_with("pg_trigger"), 1u);
    rename_category(blech.id, "Eisen");
    const auto second = stamp();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(reads.statements_with("pg_trigger"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ParameterIndexElsewhere,
                         ::testing::Values(core::Dialect::postgresql), [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
