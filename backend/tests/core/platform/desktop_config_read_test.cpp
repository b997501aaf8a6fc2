/*
 * Checks that loading the desktop settings leaves the disk as it found it, both before any data
 * folder exists and after some of its folders were removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/platform/runtime.h"
#include "support/temp_dir.h"

namespace zelmo::core {
namespace {

namespace fs = std::filesystem;

// Pages read settings.json on every request; reading must not create the data folders.
TEST(DesktopConfigRead, ReadingCreatesNoFolders) {
    zelmo::testing::TempDir temp("zelmo-config-read");
    const fs::path data_dir = temp.path() / "daten";
    const FixedEnvironment env{{"HOME", temp.path().string()},
                               {"ZELMO_DATA_DIR", data_dir.string()}};

    EXPECT_EQ(load_desktop_config(env), nlohmann::ordered_json::object());
    EXPECT_FALSE(fs::exists(data_dir));

    // Saving creates the data folder. Two of its folders are then removed, so that the calls below
    // would betray themselves by bringing them back.
    save_desktop_config({{"setup_completed", true}, {"company_name", "Muster AG"}}, env);
    fs::remove_all(data_dir / "logs");
    fs::remove_all(data_dir / "documents");
    const auto config = load_desktop_config(env);
    EXPECT_EQ(config,
              (nlohmann::ordered_json{{"setup_completed", true}, {"company_name", "Muster AG"}}));
    EXPECT_TRUE(desktop_setup_complete(env));
    EXPECT_FALSE(fs::exists(data_dir / "logs"));
    EXPECT_FALSE(fs::exists(data_dir / "documents"));
}

}  // namespace
}  // namespace zelmo::core
