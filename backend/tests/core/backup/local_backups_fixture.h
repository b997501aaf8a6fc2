#pragma once

// The installation a backup test works on: a desktop data folder, its database and its backups.

#include "app/core/backup/local_backups.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/db/schema.h"
#include "app/core/db/startup.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "core/backup/backup_test_support.h"
#include "core/db/db_test_support.h"
#include "core/db/test_owner.h"

namespace zelmo::core::testing::local_backups_fixture {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono;
using namespace std::chrono_literals;

inline const system_clock::time_point MARCH_FIRST = sys_days{2026y / 3 / 1} + 14h + 5min + 9s;

class LocalBackupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("ZELMO_MODE", "desktop")
            .set("ZELMO_DATA_DIR", dir_.path().string())
            .set("HOME", dir_.path().string());
        dirs_ = ensure_app_data_dirs(env_);
        install_data_key(data_key_text(data_key_sources(env_)));
        engine_ = Engine::create(sqlite_settings(dirs_.data / "zelmo.db"));
        create_all_tables(*engine_);
        backups_ = std::make_unique<LocalBackups>(env_, engine_, [this] { return now_; });
    }

    RecordId add_customer(const std::string& name) {
        DbSession session = engine_->session();
        ensure_owner_one(session);
        Customer customer;
        customer.owner_id = 1;
        customer.name = name;
        save_record(session, customer);
        session.commit();
        return customer.id;
    }

    RecordId add_user(const std::string& username, const std::string& full_name) {
        DbSession session = engine_->session();
        User user;
        user.username = username;
        user.full_name = full_name;
        save_record(session, user);
        session.commit();
        return user.id;
    }

    // The users as a fresh session reads them: (username, full name).
    std::vector<std::pair<std::string, std::string>> users() {
        DbSession session = engine_->session();
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& user : find_records<User>(session, "1 = 1 ORDER BY id"))
            rows.emplace_back(user.username, user.full_name);
        return rows;
    }

    // What the next start of the program does: settle the key from disk, run the start-up step.
    void start_again() {
        install_data_key(data_key_text(data_key_sources(env_)));
        StartupSettings settings;
        settings.desktop_mode = true;
        settings.app_version = "1.0.0";
        StartupHooks hooks;
        hooks.stored_schema_version = [] { return std::optional<std::string>("1.0.0"); };
        startup_event(*engine_, sqlite_settings(dirs_.data / "zelmo.db"), settings, hooks);
    }

    // Another installation's database, its values enciphered under `key_text`.
    std::string database_under_key(const std::string& key_text) {
        TempDir other;
        install_data_key(key_text);
        {
            auto engine = Engine::create(sqlite_settings(other.path() / "zelmo.db"));
            create_all_tables(*engine);
            DbSession session = engine->session();
            User user;
            user.username = "fremd";
            user.full_name = "Fremde Person";
            save_record(session, user);
            Customer customer;
            customer.owner_id = user.id;
            customer.name = "Fremd AG";
            save_record(session, customer);
            session.commit();
        }
        install_data_key(data_key_text(data_key_sources(env_)));
        return read_all(other.path() / "zelmo.db");
    }

    // The database file as a copy of the closed installation holds it: closing the pooled
    // connections writes the write-ahead log back into the file.
    std::string closed_database_bytes() {
        engine_->close_idle_connections();
        return read_all(dirs_.data / "zelmo.db");
    }

    std::vector<std::string> customer_names() {
        DbSession session = engine_->session();
        std::vector<std::string> names;
        for (const auto& customer : find_records<Customer>(session, "1 = 1 ORDER BY id"))
            names.push_back(customer.name);
        return names;
    }

    // Every file below the data folder with its bytes (the backups folder left out on request).
    std::map<std::string, std::string> snapshot(bool with_backups = true) const {
        // Closed, the database is one file again: its write-ahead log is written back.
        engine_->close_idle_connections();
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dirs_.root)) {
            const auto relative = fs::relative(entry.path(), dirs_.root).generic_string();
            if (!with_backups && relative.starts_with("backups")) continue;
            files[relative] =
                entry.is_regular_file() ? read_all(entry.path()) : std::string("<folder>");
        }
        return files;
    }

    // A manifest of these members (size and digest as they are) plus the members.
    static std::string archive_of(std::vector<ZipEntry> members,
                                  const json& extra_entries = json::array()) {
        json files = json::array();
        for (const auto& member : members) {
            files.push_back({{"path", member.name},
                             {"size", member.content.size()},
                             {"sha256", sha256_hex(member.content)}});
        }
        for (const auto& entry : extra_entries) files.push_back(entry);
        json manifest = {{"format", "zelmo_zavovez_backup"},
                         {"version", 1},
                         {"created_at", "x"},
                         {"files", files}};
        members.push_back({"manifest.json", write_json(manifest, {.indent = 2})});
        return zip_of(members);
    }

    TempDir dir_;
    FixedEnvironment env_;
    AppDataDirs dirs_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<LocalBackups> backups_;
    system_clock::time_point now_ = MARCH_FIRST;
};

}  // namespace zelmo::core::testing::local_backups_fixture
