/*
 * Drives backup creation, download, restore and the start-up safety backup over HTTP against a
 * running desktop backend. DesktopBackend owns the whole stack: it installs the data key,
 * assembles and starts the application, then serves it from a background thread until it is
 * destroyed. The tests send requests through short-lived clients, while the helper methods open
 * their own database sessions on the same engine to prepare data and check results. Several tests
 * depend on a user row existing before a history entry is written, and on the order in which
 * entries, renames and backups are made.
 */
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "app/assembly/backend_application.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/web/server.h"
#include "core/db/test_owner.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace zelmo::testing {
namespace {

namespace fs = std::filesystem;

// The real assembled backend of the desktop edition, started on a free loopback port.
class DesktopBackend {
  public:
    // Everything the backend keeps lands below data_dir, since both the data folder and HOME point
    // there. A second instance on the same folder therefore behaves like the next start of the
    // same installation.
    explicit DesktopBackend(const fs::path& data_dir) {
        env_.set("ZELMO_MODE", "desktop")
            .set("ZELMO_DATA_DIR", data_dir.string())
            .set("HOME", data_dir.string());
        // The key comes from the same environment the backend is assembled with, and it is
        // installed first so that it is in place before assembly and start-up touch the database.
        core::install_data_key(core::data_key_text(core::data_key_sources(env_)));
        backend_ = assemble_backend(env_);
        backend_->app->run_startup();
        server_ =
            std::make_unique<core::HttpServer>(*backend_->app, core::ServerOptions{.threads = 8});
        // Port 0 lets the system pick a free port, and bind returns the real one. The application
        // learns it before the listening thread starts, so no request is handled while the port is
        // still unknown.
        port_ = server_->bind(0);
        backend_->app->set_port(port_);
        // listen() blocks, so it gets its own thread. The constructor then waits until the server
        // reports that it is running; otherwise the first request, or a stop() from an early
        // destructor, could come before listening has begun.
        thread_ = std::thread([this] { server_->listen(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    // Stopping makes listen() return, which lets the join finish. Without the join, destroying a
    // thread that is still joinable would terminate the test program.
    ~DesktopBackend() {
        server_->stop();
        thread_.join();
    }

    // Each call gives a fresh client without keep-alive, so no idle connection stays behind
    // between requests. The 120 second timeouts leave room for slow backup and restore requests.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(false);
        c.set_read_timeout(120, 0);
        c.set_write_timeout(120, 0);
        return c;
    }
    // The backend's own address as Origin, port included. The create route answers 403 without
    // this header, as RefusalsChangeNothing checks, so the posts that should succeed pass it
    // along.
    httplib::Headers origin() const {
        return {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    }
    core::Engine& engine() { return *backend_->engine; }
    core::AppDataDirs dirs() const { return core::ensure_app_data_dirs(env_); }

    // Reads through a new session each time, so the names reflect what is committed at that
    // moment, also after a restore. The condition 1 = 1 selects every row and only serves to carry
    // the ORDER BY, which keeps comparisons with fixed lists stable.
    std::vector<std::string> customer_names() {
        core::DbSession session = engine().session();
        std::vector<std::string> names;
        for (const auto& c : core::find_records<core::Customer>(session, "1 = 1 ORDER BY id"))
            names.push_back(c.name);
        return names;
    }
    // Owner 1 is ensured first because the customer row refers to it by owner_id.
    void add_customer(const std::string& name) {
        core::DbSession session = engine().session();
        core::testing::ensure_owner_one(session);
        core::Customer customer;
        customer.owner_id = 1;
        customer.name = name;
        core::save_record(session, customer);
        session.commit();
    }

    // An area entry of the customers, as a handler writes it before its change.
    core::RecordId customers_entry(const std::string& label) {
        core::DbSession session = engine().session(core::Intent::write);
        // Takes the user with the lowest id as the author of the entry. With no user in the
        // database, at(0) throws, so tests request a page first, which brings the desktop user
        // into being.
        const core::User user = core::find_records<core::User>(session, "1 = 1 ORDER BY id").at(0);
        const auto entry =
            calculation::create_pricing_history_snapshot(session, user, label, "customers");
        session.commit();
        return entry.id;
    }
    // Saves every customer again with the suffix appended, all in one transaction. It gives the
    // history a change to keep and a restore by area something to undo.
    void rename_customers(const std::string& suffix) {
        core::DbSession session = engine().session(core::Intent::write);
        for (auto& c : core::find_records<core::Customer>(session, "1 = 1 ORDER BY id")) {
            c.name += suffix;
            core::save_record(session, c);
        }
        session.commit();
    }
    // Sums the rows of all version tables. A rise after a change shows that row versions are being
    // kept, and an equal sum after a restore shows that those tables came back with the backup.
    std::int64_t version_count() {
        core::DbSession session = engine().session();
        std::int64_t count = 0;
        for (const auto& table : core::record_version_tables())
            count += session.query_one("SELECT COUNT(*) FROM " + engine().table(table))
                         ->integer(0)
                         .value_or(0);
        return count;
    }

    // Posts a backup_file of `size` bytes, streamed in pieces, and returns the raw answer.
    std::string restore_streamed(std::size_t size) const {
        // The request is written by hand over a raw socket so that a huge upload never has to
        // exist as one string in the test.
        const std::string boundary = "----zelmo-test-boundary";
        const std::string head =
            "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"backup_file\"; filename=\"gross.zip\"\r\n"
            "Content-Type: application/zip\r\n\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        // Content-Length has to cover the opening part, the file bytes and the closing boundary,
        // because the body is sent in several pieces after this header has already announced its
        // size.
        const std::string request =
            "POST /settings/backups/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) +
            "\r\nConnection: close\r\n\r\n" + head;
        LoopbackSocket socket(port_);
        // One piece of 1 MiB is reused for the whole body. The last round sends only the
        // remainder: a size of 2.5 MiB goes out as two full pieces and one of half a MiB.
        const std::string piece(1 << 20, 'x');
        bool sent = socket.send_all(request);
        for (std::size_t left = size; sent && left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            sent = socket.send_all(std::string_view(piece).substr(0, n));
            left -= n;
        }
        if (sent) socket.send_all(tail);
        // The answer is read even when sending failed, since a server may refuse an oversized body
        // and close before all of it has arrived.
        return socket.receive_all();
    }

    // Runs raw SQL in one write session with a single commit at the end, so a statement that
    // throws leaves the commit unreached.
    void execute(const std::vector<std::string>& statements) {
        core::DbSession session = engine().session(core::Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        session.commit();
    }
    // The start-up's work again, on the database in place.
    void start_again() { backend_->app->run_startup(); }
    // Selects the column by plain SQL instead of through the Customer model, so the test sees what
    // is stored. A NULL key becomes an empty string and fails the length check of its caller.
    std::vector<std::string> customer_keys() {
        core::DbSession session = engine().session();
        std::vector<std::string> keys;
        for (const auto& row : session.query("SELECT name_key FROM " +
                                             engine().table("zavovez_customers") + " ORDER BY id"))
            keys.push_back(row.text(0).value_or(""));
        return keys;
    }

    // Sends the archive as the form part backup_file, the field name the restore route is tested
    // with throughout, together with the Origin header.
    httplib::Result restore(const std::string& bytes) {
        return client().Post("/settings/backups/restore", origin(),
                             httplib::MultipartFormDataItems{
                                 {"backup_file", bytes, "backup.zip", "application/zip"}});
    }

  private:
    // Members are destroyed in reverse order, so the server goes before the backend whose
    // application it was built on. Keep server_ declared after backend_.
    core::FixedEnvironment env_;
    std::unique_ptr<BackendApplication> backend_;
    std::unique_ptr<core::HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// Counts every entry of the folder, whatever its name, so a leftover temporary file would also
// show up in the expected numbers. The folder must exist, or the iterator throws.
std::size_t archive_count(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Follows one backup through the whole page: empty list, creation, link, download, restore. The
// restore uses the downloaded bytes, so what a user saves from the browser is proven to be
// restorable.
TEST(BackupRoutes, MakeDownloadAndRestoreABackupOnThePage) {
    TempDir data("zelmo-backup-http");
    DesktopBackend backend(data.path());
    const auto dirs = backend.dirs();
    backend.add_customer("Müller AG");

    auto page = backend.client().Get("/settings/backups");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Noch keine Backups vorhanden."), std::string::npos);
    EXPECT_NE(page->body.find("Bewahren Sie die Archive deshalb an einem sicheren Ort auf"),
              std::string::npos);

    auto created = backend.client().Post("/settings/backups/create", backend.origin(), "",
                                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 303);
    EXPECT_EQ(created->get_header_value("Location"), "/settings/backups?status_message=created");
    ASSERT_EQ(archive_count(dirs.backups), 1u);
    // Taking the first entry is only unambiguous because the assertion above found exactly one
    // archive.
    const auto archive_path = fs::directory_iterator(dirs.backups)->path();
    const std::string name = archive_path.filename().string();

    page = backend.client().Get("/settings/backups?status_message=created");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Backup wurde erstellt."), std::string::npos);
    EXPECT_NE(page->body.find("href=\"/settings/backups/" + name + "\""), std::string::npos);

    auto download = backend.client().Get("/settings/backups/" + name);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(download->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(download->body, read_all(archive_path));

    backend.add_customer("Nachher AG");
    // A customer and a document are both added after the backup, so the restore has to roll back
    // the database and the files. The unnamed stream closes at the end of this statement, which
    // puts the text on disk before the restore.
    std::ofstream(dirs.documents / "nachher.txt") << "nachher";
    auto restored = backend.restore(download->body);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 303) << restored->body;
    EXPECT_EQ(restored->get_header_value("Location"), "/settings/backups?status_message=restored");
    EXPECT_EQ(backend.customer_names(), std::vector<std::string>{"Müller AG"});
    EXPECT_FALSE(fs::exists(dirs.documents / "nachher.txt"));
    EXPECT_EQ(archive_count(dirs.backups), 2u);  // the safety backup of the state before

    page = backend.client().Get("/settings/backups?status_message=restored");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Backup wurde wiederhergestellt."), std::string::npos);
}

// The change history keeps row versions in the database; a backup carries them, so an
// entry made before the backup restores by area after the backup is restored.
TEST(BackupRoutes, ABackupCarriesTheChangeHistorysVersions) {
    TempDir data("zelmo-backup-history");
    DesktopBackend backend(data.path());
    const auto dirs = backend.dirs();
    ASSERT_TRUE(backend.client().Get("/settings/backups"));  // the desktop user comes first
    backend.add_customer("Müller AG");
    // Written while Müller AG is the only customer and has no suffix. Restoring this entry must
    // therefore remove Zweite AG and undo the rename as well.
    const core::RecordId entry = backend.customers_entry("Vor Kunde erstellen: Zweite AG");
    backend.add_customer("Zweite AG");
    backend.rename_customers(" (alt)");
    const std::int64_t versions = backend.version_count();
    ASSERT_GT(versions, 2);

    auto created = backend.client().Post("/settings/backups/create", backend.origin(), "",
                                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 303);
    const std::string archive = read_all(fs::directory_iterator(dirs.backups)->path());
    backend.add_customer("Nachher AG");
    const core::RecordId later = backend.customers_entry("Vor Kunde erstellen: Später AG");
    backend.rename_customers(" (neu)");
    auto restored = backend.restore(archive);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 303) << restored->body;
    // The second entry and rename came after the backup. An unchanged count means their versions
    // went away and those from the backup are all there.
    EXPECT_EQ(backend.version_count(), versions);
    EXPECT_EQ(backend.customer_names(),
              (std::vector<std::string>{"Müller AG (alt)", "Zweite AG (alt)"}));

    struct Case {
        core::RecordId entry;
        int status;
        std::vector<std::string> customers;
    };
    // The entry written after the backup is gone with the rest of that state.
    for (const Case& c : {Case{later, 404, {"Müller AG (alt)", "Zweite AG (alt)"}},
                          Case{entry, 303, {"Müller AG"}}}) {
        SCOPED_TRACE(c.entry);
        auto answer = backend.client().Post(
            "/settings/history/" + std::to_string(c.entry) + "/restore/customers", backend.origin(),
            "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_EQ(backend.customer_names(), c.customers);
    }
}

// A backup made by an older version lacks what this one reads and writes (here the
// customers' key column and the triggers that keep their row versions). Restored
// into the running program it is brought up to date at once, not at the next start.
TEST(BackupRoutes, ABackupOfAnOlderVersionIsUpgradedWhenRestored) {
    TempDir data("zelmo-backup-older");
    DesktopBackend backend(data.path());
    const auto dirs = backend.dirs();
    ASSERT_TRUE(backend.client().Get("/settings/backups"));
    backend.add_customer("Müller AG");
    const std::string customers = backend.engine().table("zavovez_customers");
    // Triggers and index go first, because SQLite refuses to drop a column that an index or a
    // trigger still uses.
    backend.execute({"DROP TRIGGER zavovez_customers_keep_INSERT",
                     "DROP TRIGGER zavovez_customers_keep_UPDATE",
                     "DROP TRIGGER zavovez_customers_keep_DELETE",
                     "DROP INDEX ix_zavovez_customers_owner_name_key",
                     "ALTER TABLE " + customers + " DROP COLUMN name_key",
                     "ALTER TABLE " + backend.engine().table("zavovez_customers_versions") +
                         " DROP COLUMN name_key"});
    auto created = backend.client().Post("/settings/backups/create", backend.origin(), "",
                                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 303);
    const std::string archive = read_all(fs::directory_iterator(dirs.backups)->path());
    // With the live database upgraded before the restore, the old layout can only come back from
    // the archive, so the checks below show that the restore itself upgrades it.
    backend.start_again();  // the program's own database is current again
    backend.add_customer("Später AG");

    auto restored = backend.restore(archive);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 303) << restored->body;
    EXPECT_EQ(backend.customer_names(), (std::vector<std::string>{"Müller AG"}));
    const auto keys = backend.customer_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].size(), 64u);  // the match finds the restored customer by its key
    // The entry has to precede the rename, since the undo at the end returns to the state it
    // recorded.
    const core::RecordId entry = backend.customers_entry("Vor Kunde bearbeiten: Müller AG");
    const std::int64_t versions = backend.version_count();
    backend.rename_customers(" (neu)");
    EXPECT_GT(backend.version_count(), versions);  // changes are kept for the history again
    auto page = backend.client().Get("/customers");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Müller AG (neu)"), std::string::npos);
    auto undone =
        backend.client().Post("/settings/history/" + std::to_string(entry) + "/restore/customers",
                              backend.origin(), "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(undone);
    EXPECT_EQ(undone->status, 303) << undone->body;
    EXPECT_EQ(backend.customer_names(), (std::vector<std::string>{"Müller AG"}));
}

TEST(BackupRoutes, TheNoticeBoxAppearsOnlyWithAStatusText) {
    TempDir dir("zelmo-backup-notice");
    // The data folder is a subfolder the test does not create, so the backend has to set it up
    // itself.
    DesktopBackend backend(dir.path() / "daten");
    struct Case {
        const char* query;
        const char* notice;  // null: no notice box at all
    };
    for (const Case& c : {Case{"", nullptr}, Case{"?status_message=", nullptr},
                          Case{"?status_message=unbekannt", nullptr},
                          Case{"?status_message=created", "Backup wurde erstellt."},
                          Case{"?status_message=restored", "Backup wurde wiederhergestellt."}}) {
        auto page = backend.client().Get(std::string("/settings/backups") + c.query);
        ASSERT_TRUE(page) << c.query;
        EXPECT_EQ(page->status, 200) << c.query;
        const auto box = page->body.find("<p class=\"notice\" role=\"status\">");
        if (c.notice == nullptr) {
            EXPECT_EQ(box, std::string::npos) << c.query;
        } else {
            ASSERT_NE(box, std::string::npos) << c.query;
            // The opening tag is 32 characters long, so the text must begin directly after it and
            // must not occur earlier on the page.
            EXPECT_EQ(page->body.find(c.notice), box + 32) << c.query;
        }
    }
}

TEST(BackupRoutes, RefusalsChangeNothing) {
    TempDir data("zelmo-backup-http");
    DesktopBackend backend(data.path());
    const auto dirs = backend.dirs();
    backend.add_customer("Müller AG");

    // A path that only takes posts, a well-formed name with no archive behind it, a name preceded
    // by an encoded backslash (%5C) and the database's file name all get the same answer, which
    // does not tell the cases apart.
    for (const char* path :
         {"/settings/backups/restore", "/settings/backups/ZELMO-Backup-2026-01-01-0000.zip",
          "/settings/backups/..%5CZELMO-Backup-2026-01-01-0000.zip",
          "/settings/backups/zelmo.db"}) {
        auto res = backend.client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "Backup nicht gefunden") << path;
    }

    auto res = backend.restore(core::random_bytes(4096));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Backup ist ungültig: Die Backup-Datei ist kein gültiges ZIP-Archiv.");

    // A valid multipart form without a backup_file part.
    res = backend.client().Post("/settings/backups/restore", backend.origin(),
                                httplib::MultipartFormDataItems{{"note", "x", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);

    // One byte above the limit is the smallest file that must be refused. The blank line in the
    // expected ending pins the body to exactly this message.
    const std::string answer = backend.restore_streamed(core::MAX_BACKUP_BYTES + 1);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nBackup ist ungültig: Backup-Datei ist zu gross."))
        << answer;

    res =
        backend.client().Post("/settings/backups/create", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);  // no origin

    // Checked after all refusals together: a refused restore must not leave a safety backup behind
    // either.
    EXPECT_EQ(archive_count(dirs.backups), 0u);
    EXPECT_EQ(backend.customer_names(), std::vector<std::string>{"Müller AG"});
}

TEST(BackupRoutes, StartOfANewVersionMakesOneSafetyBackup) {
    TempDir data("zelmo-backup-http");
    fs::path backups;
    {
        // The inner scopes end each backend, and with it its server thread, before the next one
        // starts on the same folder.
        DesktopBackend first(data.path());  // first start: no database yet, so no backup
        backups = first.dirs().backups;
        first.add_customer("Müller AG");
    }
    EXPECT_EQ(archive_count(backups), 0u);
    { DesktopBackend same_version(data.path()); }
    EXPECT_EQ(archive_count(backups), 0u);

    // settings.json says an older version started last.
    const fs::path settings = data.path() / "config" / "settings.json";
    std::string text = read_all(settings);
    // Makes sure the program really stores its version under this key. Otherwise the replacement
    // below would plant a value that nobody reads.
    const auto at = text.find("\"schema_version\"");
    ASSERT_NE(at, std::string::npos);
    std::ofstream(settings, std::ios::trunc) << R"({"schema_version": "0.0.1-alt"})";
    { DesktopBackend new_version(data.path()); }
    EXPECT_EQ(archive_count(backups), 1u);
    { DesktopBackend again(data.path()); }
    // The start before this one recorded the current version again, so the same upgrade does not
    // produce a second backup.
    EXPECT_EQ(archive_count(backups), 1u);
}

}  // namespace
}  // namespace zelmo::testing
