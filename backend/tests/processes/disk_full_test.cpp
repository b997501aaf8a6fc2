// The real desktop backend with its data folder on a small filesystem of the test's own
// (a tmpfs mounted for the test and unmounted after): once the disk is full every write
// answers 507 with its German text, inside the page frame for a browser, never the server
// error; nothing answered as stored is lost, and once space is freed everything works again
// without a restart.

#include <cairo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/backend_process.h"
#include "support/server_required.h"

namespace zelmo::testing {
namespace {

constexpr const char* DISK_FULL =
    "Der Speicherplatz ist voll; die Änderung wurde nicht gespeichert.";

// A tmpfs of `size` mounted on a fresh folder; unmounted again when it goes.
class SmallFilesystem {
  public:
    explicit SmallFilesystem(const std::string& size) {
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_.path(); }

    // Writes a file until the filesystem refuses: the disk is then full.
    void fill() {
        std::FILE* file = std::fopen((path() / "filler").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<char> block(64 * 1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        // What is left in the buffer cannot be written either.
        std::fclose(file);
        ASSERT_LT(std::filesystem::space(path()).available, 64u * 1024);
    }
    void free_space() { std::filesystem::remove(path() / "filler"); }

    // Fills the filesystem until about `left` bytes (to a page) stay free.
    void fill_leaving(std::uintmax_t left) {
        std::FILE* file = std::fopen((path() / "filler").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<char> block(64 * 1024, 'x');
        for (;;) {
            const auto available = std::filesystem::space(path()).available;
            if (available <= left + 4096) break;
            const auto count = std::min<std::uintmax_t>(block.size(), available - left);
            if (std::fwrite(block.data(), 1, count, file) != count || std::fflush(file) != 0) break;
        }
        std::fclose(file);
    }

  private:
    TempDir dir_{"zelmo-small-disk"};
    bool mounted_ = false;
    std::string error_;
};

// Folds the write-ahead log into the database file and empties it, so that the next commit
// needs new space instead of reusing the log's old pages.
void empty_write_ahead_log(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

bool parameter_stored(const std::filesystem::path& database, const std::string& id) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM zavovez_calculation_parameters WHERE id = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

// A small white PNG drawn with cairo, as a logo upload.
std::string logo_png() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 60, 20);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

TEST(DiskFull, EveryWriteOnAFullDiskAnswers507AndWorksAgainOnceSpaceIsFree) {
    SmallFilesystem disk("12m");
    if (!disk.mounted())
        ZELMO_SERVER_MISSING("cannot mount a small tmpfs (needs root): " + disk.error());
    const auto folder = disk.path() / "daten";
    const auto database = folder / "data" / "zelmo.db";
    TempDir outputs("zelmo-disk-full");
    const int port = free_port();
    Backend backend({"--port", std::to_string(port)},
                    {"HOME=" + outputs.path().string(), "PATH=/usr/bin:/bin",
                     "ZELMO_DATA_DIR=" + folder.string()},
                    outputs.path());
    ASSERT_TRUE(backend.wait_until_healthy(port)) << backend.err();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);

    std::vector<std::string> stored;  // ids of the parameters answered as created
    int counter = 0;
    auto create_parameter = [&](const httplib::Headers& extra = {}) {
        httplib::Headers headers = {{"Origin", origin}};
        headers.insert(extra.begin(), extra.end());
        auto res = client.Post("/settings/parameters", headers,
                               httplib::Params{{"name", "Beton " + std::to_string(++counter)},
                                               {"category", "Material"},
                                               {"first_x", "1"},
                                               {"first_y", "2"}});
        if (res && res->status == 303) {
            const std::string location = res->get_header_value("Location");
            EXPECT_EQ(location.rfind("/settings/parameters/", 0), 0u) << location;
            stored.push_back(location.substr(location.rfind('/') + 1));
        }
        return res;
    };
    auto ok = create_parameter();
    ASSERT_TRUE(ok && ok->status == 303) << (ok ? ok->body : "keine Antwort");

    empty_write_ahead_log(database);
    disk.fill();

    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        auto res = create_parameter();
        ASSERT_TRUE(res) << i;
        if (res->status == 303) continue;
        EXPECT_EQ(res->status, 507) << i << ": " << res->body;
        EXPECT_EQ(res->body, DISK_FULL) << i;
        ++refused;
    }
    EXPECT_GT(refused, 0);

    // Every other write the issue met: the form in a browser, the PDF settings with a logo,
    // a backup.
    struct Write {
        std::string title;
        std::function<httplib::Result()> send;
        bool page;
    };
    const std::vector<Write> writes = {
        {"parameter form in a browser",
         [&] {
             return create_parameter({{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                                      {"Referer", origin + "/settings/parameters/new"}});
         },
         true},
        {"PDF settings with a logo",
         [&] {
             httplib::MultipartFormDataItems items = {
                 {"company_name", "Muster AG", "", ""},
                 {"logo_file", logo_png(), "logo.png", "image/png"}};
             return client.Post("/settings/pdf", {{"Origin", origin}}, items);
         },
         false},
        {"backup",
         [&] {
             return client.Post("/settings/backups/create", {{"Origin", origin}},
                                httplib::Params{});
         },
         false},
    };
    for (const auto& write : writes) {
        auto res = write.send();
        ASSERT_TRUE(res) << write.title;
        EXPECT_EQ(res->status, 507) << write.title << ": " << res->body;
        EXPECT_NE(res->body.find(DISK_FULL), std::string::npos) << write.title;
        if (write.page) {
            EXPECT_NE(res->body.find("class=\"site-header\""), std::string::npos);
            EXPECT_NE(res->body.find("href=\"/settings/parameters/new\" data-history-back"),
                      std::string::npos)
                << res->body;
        }
    }

    disk.free_space();
    auto again = create_parameter();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 303) << again->body;
    auto backup = client.Post("/settings/backups/create", {{"Origin", origin}}, httplib::Params{});
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->status, 303) << backup->body;

    backend.signal(SIGTERM);
    backend.wait();
    for (const auto& id : stored) EXPECT_TRUE(parameter_stored(database, id)) << id;
    EXPECT_EQ(backend.err().find("Interner Serverfehler"), std::string::npos);
}

// A restore on a disk without room for what it writes (the checked database, every member,
// the safety backup) answers 507 at each step it can fail at, with the data as it was; with
// room enough the same upload restores.
TEST(DiskFull, ARestoreWithoutRoomAnswers507AndLeavesTheDataWhole) {
    SmallFilesystem disk("24m");
    if (!disk.mounted())
        ZELMO_SERVER_MISSING("cannot mount a small tmpfs (needs root): " + disk.error());
    const auto folder = disk.path() / "daten";
    const auto database = folder / "data" / "zelmo.db";
    TempDir outputs("zelmo-disk-full-restore");
    const int port = free_port();
    Backend backend({"--port", std::to_string(port)},
                    {"HOME=" + outputs.path().string(), "PATH=/usr/bin:/bin",
                     "ZELMO_DATA_DIR=" + folder.string()},
                    outputs.path());
    ASSERT_TRUE(backend.wait_until_healthy(port)) << backend.err();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    auto create_parameter = [&](const std::string& name) -> std::string {
        auto res = client.Post(
            "/settings/parameters", {{"Origin", origin}},
            httplib::Params{
                {"name", name}, {"category", "Material"}, {"first_x", "1"}, {"first_y", "2"}});
        if (!res || res->status != 303) return {};
        const std::string location = res->get_header_value("Location");
        return location.substr(location.rfind('/') + 1);
    };

    const std::string before = create_parameter("Vor dem Backup");
    ASSERT_FALSE(before.empty());
    // A member that does not shrink, so the extraction needs room beyond the database's.
    std::string document(1536 * 1024, '\0');
    std::uint32_t state = 12345;
    for (auto& c : document) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    {
        std::ofstream out(folder / "documents" / "Offerte 10:30.bin", std::ios::binary);
        out << document;
    }
    auto made = client.Post("/settings/backups/create", {{"Origin", origin}}, httplib::Params{});
    ASSERT_TRUE(made && made->status == 303) << (made ? made->body : "keine Antwort");
    std::string archive;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "backups")) {
        std::ifstream in(entry.path(), std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), {});
        std::filesystem::remove(entry.path());
    }
    ASSERT_FALSE(archive.empty());
    const std::string after = create_parameter("Nach dem Backup");
    ASSERT_FALSE(after.empty());
    std::filesystem::remove(folder / "documents" / "Offerte 10:30.bin");
    empty_write_ahead_log(database);

    int refused = 0;
    bool restored = false;
    for (std::uintmax_t left = 0; !restored && left <= 12u * 1024 * 1024; left += 160 * 1024) {
        disk.free_space();
        disk.fill_leaving(left);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        httplib::MultipartFormDataItems items = {
            {"backup_file", archive, "ZELMO-Backup.zip", "application/zip"}};
        auto res = client.Post("/settings/backups/restore", {{"Origin", origin}}, items);
        ASSERT_TRUE(res) << left;
        if (res->status == 303) {
            restored = true;
            break;
        }
        EXPECT_EQ(res->status, 507) << left << ": " << res->body;
        EXPECT_EQ(res->body, DISK_FULL) << left;
        ++refused;
        // As it was: the parameter made after the backup is there, the document is not.
        EXPECT_TRUE(parameter_stored(database, before)) << left;
        EXPECT_TRUE(parameter_stored(database, after)) << left;
        EXPECT_FALSE(std::filesystem::exists(folder / "documents" / "Offerte 10:30.bin")) << left;
    }
    EXPECT_GT(refused, 3);
    ASSERT_TRUE(restored);
    disk.free_space();
    EXPECT_TRUE(parameter_stored(database, before));
    EXPECT_FALSE(parameter_stored(database, after));
    std::ifstream in(folder / "documents" / "Offerte 10:30.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), document);

    backend.signal(SIGTERM);
    backend.wait();
    EXPECT_EQ(backend.err().find("Interner Serverfehler"), std::string::npos);
}

}  // namespace
}  // namespace zelmo::testing
