/*
 * Starts the assembled backend twice on one data directory to see what the second start prepares
 * from stored rows alone. The first run creates the database and saves an owner with many
 * parameters and a category without its search key. The index state belongs to the process and
 * outlives a backend, so it is reset between the runs.
 */
#include <gtest/gtest.h>

#include "app/assembly/backend_application.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo;
using namespace zelmo::core;
using namespace zelmo::calculation;

namespace {

// The assembled start-up fills the category search keys and warms the index of a large
// catalogue in its background thread.
TEST(StartupWarmUp, TheStartUpBuildsTheIndexOfAnOwnerWith150Parameters) {
    core::testing::TempDir dir;
    FixedEnvironment env;
    env.set("HOME", dir.path().string());
    env.set("ZELMO_DATA_DIR", (dir.path() / "daten").string());
    env.set("ZELMO_MODE", "desktop");
    install_data_key(data_key_text(data_key_sources(env)));
    auto no_folder = [](const std::filesystem::path&) { return true; };
    reset_parameter_index_state();

    User owner;
    RecordId category_id = 0;
    {
        auto first = assemble_backend(env, no_folder);
        first->app->run_startup();
        // Waits for the first start's background work to end before rows are saved, so it cannot
        // index them.
        wait_for_parameter_index_threads();
        auto session = first->engine->session(Intent::write);
        owner.username = "gross";
        owner.password_hash = "x";
        save_record(session, owner);
        for (int i = 0; i < 150; ++i) {
            CalculationParameter parameter;
            parameter.owner_id = owner.id;
            parameter.name = "Parameter " + std::to_string(i);
            parameter.color = "#176b4d";
            save_record(session, parameter);
        }
        CalculationCategory category;
        category.owner_id = owner.id;
        category.name = "Druck";
        save_record(session, category);
        category_id = category.id;
        // Clears the key directly in the table, so a filled one later must come from the second
        // start.
        session.execute("UPDATE " + first->engine->table("zavovez_calculation_categories") +
                            " SET name_index = NULL WHERE id = :id",
                        {{"id", category_id}});
        session.commit();
    }
    reset_parameter_index_state();
    // Shows that no entry is left, so the one found below was built by the second start.
    ASSERT_FALSE(stored_parameter_index(owner.id));

    auto second = assemble_backend(env, no_folder);
    second->app->run_startup();
    // The index is built in the background; without this wait the checks could run too early.
    wait_for_parameter_index_threads();
    const auto stored = stored_parameter_index(owner.id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->fresh);
    EXPECT_EQ(stored->entry->total, 150);
    auto session = second->engine->session();
    EXPECT_EQ(find_record<CalculationCategory>(session, category_id)->name_index, "druck");
    session.close();
    // Leaves no entry behind for later tests in the same process, whose owners may have the same
    // id.
    reset_parameter_index_state();
}

}  // namespace
