// Tests of the checks that refuse a damaged or foreign archive before a restore changes anything.

#include "app/core/backup/local_backups.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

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
#include "core/backup/local_backups_fixture.h"
#include "core/db/db_test_support.h"
#include "core/db/test_owner.h"

namespace zelmo::core::testing {
namespace {

using namespace local_backups_fixture;

// A database that opens but breaks its own NOT NULL rule, so quick_check reports a row.
std::string database_failing_quick_check(const fs::path& folder) {
    // The folder is the caller's to provide and must still exist when the function returns its
    // result, because the bytes are read back from a file in it.
    const fs::path path = folder / "broken.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The order matters. The NULL goes in while the column still allows it, and only then is the
    // stored table definition rewritten through writable_schema. A connection that opens the file
    // afterwards reads the NOT NULL definition and finds a row that breaks it. Declaring NOT NULL
    // from the start would make the INSERT fail and leave a sound database.
    sqlite3_exec(db,
                 "CREATE TABLE t(x); INSERT INTO t VALUES(NULL); PRAGMA writable_schema=ON;"
                 "UPDATE sqlite_schema SET sql='CREATE TABLE t(x NOT NULL)' WHERE name='t';",
                 nullptr, nullptr, nullptr);
    // Closing ends the connection before the file is read, so the returned bytes are the finished
    // database.
    sqlite3_close(db);
    return read_all(path);
}

// Each case spoils an archive in one way and expects restore_backup to refuse it with one exact
// message. The snapshot taken before the first case is compared after every case, so a check that
// runs too late, after something was written, shows up under the label of the case that caused it.
TEST_F(LocalBackupsTest, EveryRefusedArchiveLeavesTheInstallationUnchanged) {
    add_customer("Müller AG");
    write_all(dirs_.documents / "bleibt.txt", "bleibt");
    const std::string db = closed_database_bytes();
    const std::string valid = archive_of({{"data/zelmo.db", db}, {"documents/a.txt", "Inhalt"}});
    // The baseline has to pass. Otherwise the cases built from the same database bytes could be
    // refused for a reason they all share, and their messages would prove nothing about the single
    // fault each adds.
    ASSERT_NO_THROW(validate_backup(valid));

    auto manifest_text = [](const json& manifest) { return write_json(manifest, {.indent = 2}); };
    // The double braces make a list with one object in it, which is the shape of "files" in a
    // manifest. Size and digest are those of the real database, so a case that uses good_files is
    // wrong only in the fields around it.
    const json good_files = {
        {{"path", "data/zelmo.db"}, {"size", db.size()}, {"sha256", sha256_hex(db)}}};
    // Puts any text in place of the manifest beside an intact database. The text need not be JSON
    // or even UTF-8, which is why it is taken as a string and not as a json value.
    auto with_manifest = [&](const std::string& text) {
        return zip_of({{"data/zelmo.db", db}, {"manifest.json", text}});
    };
    // The stored member "documents/a.txt" with one byte changed in place: its CRC no longer fits.
    std::string flipped =
        archive_of({{"data/zelmo.db", db}, {"documents/a.txt", "Inhalt-Inhalt", false, true}});
    // Offset 3 is the first "a" of "Inhalt", which the XOR turns from 0x61 into 0x60. The length
    // stays the same, so the sizes in the archive and the manifest still agree and the content
    // alone is wrong. The search works because the member is stored uncompressed; in a compressed
    // one the text could not be found like this.
    flipped[flipped.find("Inhalt-Inhalt") + 3] ^= 0x01;
    // A database whose pages after the first are overwritten: quick_check itself fails.
    std::string garbled_db = db;
    // A step of 97 hits every full stretch of 4096 bytes 42 or 43 times, while the first 4096
    // bytes, with the SQLite header, stay intact. The file therefore still looks like a database
    // at its start. Its expected message says "ungültig", unlike the "beschädigt" of the database
    // whose quick_check runs and reports a row.
    for (std::size_t i = 4096; i < garbled_db.size(); i += 97) garbled_db[i] = '\x5a';
    TempDir scratch;

    // The label goes into the trace of a failure. The message is compared in full, so rewording a
    // refusal means changing it here too.
    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    // Some cases sit right at a boundary. "documents/" has 10 characters, so 491 more make a name
    // of 501. The two size cases state one byte more and one byte less than the member holds while
    // the digest is right, which proves that the size is compared for equality and not merely
    // implied by the digest. The manifests with a wrong size or digest are written by hand, since
    // archive_of is the helper for archives whose manifest fits.
    const std::vector<Case> cases = {
        {"not a zip", "PK\x03\x04 zufällige Bytes",
         "Die Backup-Datei ist kein gültiges ZIP-Archiv."},
        {"parent folder", archive_of({{"data/zelmo.db", db}, {"../evil.txt", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"parent folder inside", archive_of({{"data/zelmo.db", db}, {"documents/../../evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"absolute", archive_of({{"data/zelmo.db", db}, {"/etc/evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"drive letter without a slash", archive_of({{"data/zelmo.db", db}, {"c:evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"drive letter", archive_of({{"data/zelmo.db", db}, {"C:/evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"drive letter and backslash", archive_of({{"data/zelmo.db", db}, {"C:\\evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"parent folder below a folder", archive_of({{"data/zelmo.db", db}, {"a/../../x", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"symbolic link",
         archive_of({{"data/zelmo.db", db}, {"documents/link", "/etc/passwd", true}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"name of 501 characters",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(491, 'a'), "x"}}),
         "Backup enthält einen zu langen Dateipfad."},
        {"no manifest", zip_of({{"data/zelmo.db", db}}), "Backup-Manifest fehlt."},
        {"manifest not JSON", with_manifest("{nicht json"), "Backup-Manifest ist ungültig."},
        {"manifest a list", with_manifest("[]"), "Backup-Manifest ist ungültig."},
        {"manifest not UTF-8", with_manifest("{\"format\": \"\xff\"}"),
         "Backup-Manifest ist ungültig."},
        {"version 2",
         with_manifest(manifest_text(
             {{"format", "zelmo_zavovez_backup"}, {"version", 2}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"no version",
         with_manifest(manifest_text({{"format", "zelmo_zavovez_backup"}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"other format",
         with_manifest(manifest_text(
             {{"format", "zelmo_zavovez_catalog"}, {"version", 1}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"files not a list",
         with_manifest(
             manifest_text({{"format", "zelmo_zavovez_backup"}, {"version", 1}, {"files", "x"}})),
         "Backup-Dateiliste ist ungültig."},
        {"other file below data", archive_of({{"data/zelmo.db", db}, {"data/other.db", "x"}}),
         "Backup enthält einen nicht unterstützten Pfad."},
        {"listed but missing",
         archive_of(
             {{"data/zelmo.db", db}},
             json::array({{{"path", "documents/fehlt.txt"}, {"size", 1}, {"sha256", "00"}}})),
         "Backup-Dateiliste ist unvollständig."},
        {"digest does not match",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size()},
                                                     {"sha256", sha256_hex("x")}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size not a number",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", "gross"},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size one more than the member, digest right",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size() + 1},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size one less than the member, digest right",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size() - 1},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"one changed byte", flipped, "Backup-Datei ist beschädigt: documents/a.txt"},
        {"no database", archive_of({{"documents/a.txt", "x"}}),
         "Backup enthält keine ZELMO-Datenbank."},
        {"random bytes as database", archive_of({{"data/zelmo.db", random_bytes(8192)}}),
         "Die ZELMO-Datenbank im Backup ist ungültig."},
        {"garbled database", archive_of({{"data/zelmo.db", garbled_db}}),
         "Die ZELMO-Datenbank im Backup ist ungültig."},
        {"damaged database",
         archive_of({{"data/zelmo.db", database_failing_quick_check(scratch.path())}}),
         "Die ZELMO-Datenbank im Backup ist beschädigt."},
        {"unreadable key file",
         archive_of({{"data/zelmo.db", db}, {"config/secret.key", "\xff\xfe"}}),
         "Die Schlüsseldatei im Backup ist ungültig."},
    };

    // Taken after the whole setup, including the validation of the good archive, so that the
    // comparison covers nothing but the refused restores.
    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only BackupError counts as a refusal. Any other exception leaves the loop and fails the
        // test, so a crash inside the ZIP, JSON or SQLite handling cannot pass for a proper check.
        try {
            backups_->restore_backup(c.bytes);
            // Reached only when the restore did not throw. The failure is not fatal, so the
            // snapshot is still compared and the remaining cases still run.
            ADD_FAILURE() << "restored";
        } catch (const BackupError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(snapshot(), before);
    }
    // Equal snapshots speak for the files; this reads the customer back through the database as
    // well, showing that the running installation can still use it.
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

// A manifest may name the same path more than once. The last entry decides what is checked, while
// the path keeps the position of its first entry in the list. The archive is the same in every
// case apart from the manifest.
TEST_F(LocalBackupsTest, ALaterManifestEntryReplacesAnEarlierOneOfThePath) {
    const std::string db = closed_database_bytes();
    const json right = {{"path", "data/zelmo.db"}, {"size", db.size()}, {"sha256", sha256_hex(db)}};
    // The copy differs from the right entry in its digest alone, so the outcome of a case depends
    // purely on which of the two entries wins.
    json wrong = right;
    wrong["sha256"] = sha256_hex("anders");
    const json text = {{"path", "documents/a.txt"}, {"size", 1}, {"sha256", sha256_hex("a")}};

    struct Case {
        const char* label;
        json files;
        std::string message;  // empty: the archive passes
        std::vector<std::string> listed{};
    };
    // In the third case the manifest has three entries but two paths: "documents/a.txt" comes
    // first and again last, and the result lists it once, in first place. The other passing cases
    // leave "documents/a.txt" out of the manifest although the archive contains it. That is no
    // reason for refusal, but the path does not appear in the result.
    const std::vector<Case> cases = {
        {"wrong, then right", json::array({wrong, right}), "", {"data/zelmo.db"}},
        {"right, then wrong", json::array({right, wrong}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"the first place of a path is kept",
         json::array({text, right, text}),
         "",
         {"documents/a.txt", "data/zelmo.db"}},
        {"entries that are not objects are passed over",
         json::array({42, "x", right}),
         "",
         {"data/zelmo.db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const json manifest = {
            {"format", "zelmo_zavovez_backup"}, {"version", 1}, {"files", c.files}};
        const std::string archive =
            zip_of({{"data/zelmo.db", db},
                    {"documents/a.txt", "a"},
                    {"manifest.json", write_json(manifest, {.indent = 2})}});
        // One block serves both outcomes. If the archive passes, the expected message must be
        // empty; if it is refused, the text of the error must equal the message. A wrong outcome
        // therefore fails in either direction without a separate flag in the case.
        try {
            const json checked = validate_backup(archive);
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(listed_backup_paths(checked), c.listed);
        } catch (const BackupError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Three archives lie about or exceed a size: one is too long as a whole, one states a huge member,
// and one states less than the member really holds. The last shows that a stated size is not taken
// as proof of the content.
TEST_F(LocalBackupsTest, LimitsOnSizeAreCheckedOnWhatIsReadNotOnlyOnWhatIsStated) {
    // Check 1 looks only at the length, so untouched address space is enough.
    const std::size_t length = MAX_BACKUP_BYTES + 1;
    // One byte over the limit is the smallest length that must be refused. The mapping is
    // anonymous and MAP_NORESERVE, so the system hands out addresses without providing memory for
    // pages that are never touched.
    void* reserved =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Fatal on purpose: going on would wrap MAP_FAILED in a string_view as if it were readable
    // memory.
    ASSERT_NE(reserved, MAP_FAILED);
    try {
        // The string_view holds just a pointer and a length, so passing the range on copies
        // nothing.
        validate_backup(std::string_view(static_cast<const char*>(reserved), length));
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Datei ist zu gross.");
    }
    ::munmap(reserved, length);

    const std::string db = closed_database_bytes();
    auto archive =
        archive_of({{"data/zelmo.db", db}, {"documents/gross.txt", std::string(4000, 'a')}});
    // Central directory (signature PK\1\2): claim 4 GiB for the text file.
    auto central = archive.find("PK\x01\x02", 0, 4);
    // In a central directory entry the file name starts 46 bytes after the signature, and
    // "documents/gross.txt" is 19 characters long. The name has to be compared because the first
    // match may be the entry of the database, or the same four bytes inside a member's data.
    // Searching on from central + 4 steps past the signature just seen; without that the loop
    // would find it again forever.
    while (archive.compare(central + 46, 19, "documents/gross.txt") != 0)
        central = archive.find("PK\x01\x02", central + 4, 4);
    std::string claimed = archive;
    // Offset 24 holds the uncompressed size in little-endian order, so these bytes read as
    // 0xFFFFFFF0, 16 bytes short of 4 GiB. The value 0xFFFFFFFF would not do, since ZIP uses it to
    // say that the size is in a Zip64 field. Replacing four bytes by four keeps every offset in
    // the archive valid.
    claimed.replace(central + 24, 4, "\xf0\xff\xff\xff", 4);
    try {
        validate_backup(claimed);
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Inhalt ist zu gross.");
    }
    // Claim 10 bytes in the archive and in the manifest: reading stops there.
    std::string understated = archive_of(
        {{"data/zelmo.db", db}}, json::array({{{"path", "documents/gross.txt"},
                                               {"size", 10},
                                               {"sha256", sha256_hex(std::string(10, 'a'))}}}));
    // The first archive serves only to produce a manifest, which is lifted out and packed beside
    // the real 4000 bytes. That manifest gives size 10 and the digest of ten "a", which is exactly
    // what the first 10 bytes of the member would yield. Neither the size nor the digest of that
    // beginning can therefore give the member away.
    understated = zip_of({{"data/zelmo.db", db},
                          {"documents/gross.txt", std::string(4000, 'a')},
                          {"manifest.json", zip_member(understated, "manifest.json")}});
    // This archive was built anew, so the position found in the earlier one does not apply and the
    // search starts over.
    central = understated.find("PK\x01\x02", 0, 4);
    while (understated.compare(central + 46, 19, "documents/gross.txt") != 0)
        central = understated.find("PK\x01\x02", central + 4, 4);
    // 0x0A is 10, the size the manifest states too. The explicit length 4 is needed because the
    // literal contains zero bytes: without it the text would end after the first byte, and the
    // archive would become three bytes shorter.
    understated.replace(central + 24, 4, "\x0a\x00\x00\x00", 4);
    try {
        validate_backup(understated);
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Datei ist beschädigt: documents/gross.txt");
    }
}

// An SQLite file of another program: sound, but none of our tables.
std::string foreign_database(const fs::path& folder) {
    const fs::path path = folder / "fremd.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // SQLite itself has nothing to object to in this file, so a refusal has to come from looking
    // at which tables it contains.
    sqlite3_exec(db,
                 "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                 "INSERT INTO notes(body) VALUES('Einkaufsliste');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return read_all(path);
}

// Covers archives that are well formed but could not be restored usefully: the key does not fit,
// the database is not ours, or a path cannot be created. Every case goes through three entry
// points, which must give the same message and leave the installation as it was.
TEST_F(LocalBackupsTest, ArchivesThatCannotBeRestoredAreRefusedBeforeAnythingChanges) {
    add_user("desktop", "Anna Muster");
    add_customer("Müller AG");
    write_all(dirs_.documents / "bleibt.txt", "bleibt");
    start_again();  // its indexes are in place, so later starts change no byte
    const std::string db = closed_database_bytes();
    const std::string other_key = base64_encode(random_bytes(32), Base64Alphabet::url_safe, true);
    // Its values are enciphered under other_key and so cannot be read with the key of this
    // installation. That makes it the counterpart to db in the cases about mismatched keys.
    const std::string other_db = database_under_key(other_key);
    TempDir scratch;
    const std::string long_component(300, 'a');
    std::string two_byte_component;
    // 128 characters of two bytes each give 256 bytes in UTF-8. A limit counted in characters
    // would let this name through; one counted in bytes refuses it.
    for (int i = 0; i < 128; ++i) two_byte_component += "ä";
    // These members in this order, the manifest listing only the database and "documents/x".
    const auto with_unlisted = [&](std::vector<ZipEntry> members) {
        // The manifest is made from this shorter list, so folder members and odd paths are in the
        // archive without being listed. Their refusal shows that the path checks look at the
        // members themselves and not just at what the manifest names.
        std::vector<ZipEntry> listed{{"data/zelmo.db", db}};
        for (const auto& member : members)
            if (member.name == "documents/x") listed.push_back(member);
        // The parameter is taken by value because it is extended here. The database goes to the
        // front and the manifest to the end, and the order of the members in between is kept,
        // since file before folder and folder before file are separate cases.
        members.insert(members.begin(), {"data/zelmo.db", db});
        // archive_of computes sizes and digests for the listed members, and its manifest is
        // reused, so the entries for the database and "documents/x" are correct and cannot cause
        // the refusal.
        members.push_back({"manifest.json", zip_member(archive_of(listed), "manifest.json")});
        return zip_of(members);
    };

    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    const std::string key_mismatch = "Der Schlüssel im Backup passt nicht zu seiner Datenbank.";
    const std::string invalid_db = "Die ZELMO-Datenbank im Backup ist ungültig.";
    const std::string unsafe = "Backup enthält einen unsicheren Dateipfad.";
    const std::string too_long = "Backup enthält einen zu langen Dateipfad.";
    // The long paths are built to isolate the limit on one component. 10 + 300 + 1 + 179 and 10 +
    // 480 both give 490 characters, fewer than the 501 of the name refused in the first test, so
    // it is the single component that is too long. The component of 256 bytes is one more than the
    // 255 that pass in the next test.
    const std::vector<Case> cases = {
        {"key file that does not fit its database",
         archive_of({{"data/zelmo.db", db}, {"config/secret.key", other_key + "\n"}}),
         key_mismatch},
        {"no key file, database of another key", archive_of({{"data/zelmo.db", other_db}}),
         key_mismatch},
        {"blank key file", archive_of({{"data/zelmo.db", db}, {"config/secret.key", " \n\t"}}),
         "Die Schlüsseldatei im Backup ist ungültig."},
        {"0-byte database", archive_of({{"data/zelmo.db", ""}}), invalid_db},
        {"another program's database",
         archive_of({{"data/zelmo.db", foreign_database(scratch.path())}}), invalid_db},
        {"listed folder member", archive_of({{"data/zelmo.db", db}, {"documents/emptydir/", ""}}),
         unsafe},
        {"file, then a folder member of that name",
         with_unlisted({{"documents/x", "x"}, {"documents/x/", ""}}), unsafe},
        {"folder member, then a file of that name",
         with_unlisted({{"documents/x/", ""}, {"documents/x", "x"}}), unsafe},
        {"folder member of the parent folder", with_unlisted({{"../", ""}}), unsafe},
        {"folder member leaving the folder", with_unlisted({{"documents/../../x/", ""}}), unsafe},
        {"folder member at the root", with_unlisted({{"/", ""}}), unsafe},
        {"absolute folder member", with_unlisted({{"/etc/", ""}}), unsafe},
        {"folder member of a drive", with_unlisted({{"C:\\x/", ""}}), unsafe},
        {"folder member with an empty component", with_unlisted({{"documents//", ""}}), unsafe},
        {"folder member of the current folder", with_unlisted({{"./", ""}}), unsafe},
        {"file, then folder of that name",
         archive_of({{"data/zelmo.db", db}, {"documents/x", "x"}, {"documents/x/y", "y"}}), unsafe},
        {"folder, then file of that name",
         archive_of({{"data/zelmo.db", db}, {"documents/x/y", "y"}, {"documents/x", "x"}}), unsafe},
        {"empty component", archive_of({{"data/zelmo.db", db}, {"documents//x", "x"}}), unsafe},
        {"dot component", archive_of({{"data/zelmo.db", db}, {"documents/./x", "x"}}), unsafe},
        {"490 characters, one component of 300",
         archive_of({{"data/zelmo.db", db},
                     {"documents/" + long_component + "/" + std::string(179, 'b'), "x"}}),
         too_long},
        {"490 characters in one file name",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(480, 'a'), "x"}}),
         too_long},
        {"component of 256 bytes",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(256, 'a'), "x"}}),
         too_long},
        {"component of 128 two-byte characters",
         archive_of({{"data/zelmo.db", db}, {"documents/" + two_byte_component, "x"}}), too_long},
        {"0-byte upload", "", "Die Backup-Datei ist kein gültiges ZIP-Archiv."},
    };

    // The free checks, the installation's checks and the page's restore refuse alike.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ways = {
        {"validate_backup", [](const std::string& bytes) { validate_backup(bytes); }},
        {"LocalBackups::validate", [&](const std::string& bytes) { backups_->validate(bytes); }},
        {"restore_with_safety_backup",
         [&](const std::string& bytes) { backups_->restore_with_safety_backup(bytes); }},
    };
    // Taken once, after start_again and the reading of the database bytes, and used for every case
    // and entry point. One accepted archive would therefore make the later comparisons fail as
    // well; the first failing trace is the one to look at.
    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& [way, run] : ways) {
            try {
                // restore_with_safety_backup has to refuse before it makes its safety backup, or
                // each refused upload would leave another archive behind.
                run(c.bytes);
                ADD_FAILURE() << way << " accepted it";
            } catch (const BackupError& error) {
                EXPECT_EQ(error.what(), c.message) << way;
            }
        }
        EXPECT_EQ(snapshot(), before);  // no safety backup either
        EXPECT_EQ(users(),
                  (std::vector<std::pair<std::string, std::string>>{{"desktop", "Anna Muster"}}));
        // A new start must succeed and again change no byte. This shows that a refused restore
        // left nothing behind that takes effect at the next start, and it keeps the snapshot valid
        // for the next case.
        EXPECT_NO_THROW(start_again());
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

// The counterpart to the refusals: unusual archives near the same limits that must pass both
// validate and the restore. The cases build on one another, as each is restored over the result of
// the one before and nothing is reset in between.
TEST_F(LocalBackupsTest, SoundArchivesPassTheChecksThatGuardTheRestore) {
    add_user("desktop", "Anna Muster");
    // Whitespace around the key in the file is removed, because the last case packs this text as a
    // key file and later compares the restored file with it exactly.
    const std::string current_key(strip_whitespace(read_all(dirs_.config / "secret.key")));
    const std::string other_key = base64_encode(random_bytes(32), Base64Alphabet::url_safe, true);
    const std::string other_db = database_under_key(other_key);
    TempDir empty_folder;
    std::string empty_tables_db;
    {
        auto engine = Engine::create(sqlite_settings(empty_folder.path() / "leer.db"));
        create_all_tables(*engine);
        // The connections are closed before the file is read, so that the bytes packed into the
        // archive are those of a database no longer in use.
        engine->close_idle_connections();
        empty_tables_db = read_all(empty_folder.path() / "leer.db");
    }
    // 255 bytes is the longest component that passes, one less than the 256 refused in the test
    // before.
    const std::string longest_name(255, 'a');
    // The first sampled value is unreadable, a later one (a customer's name) is not.
    std::string partly_unreadable_db;
    {
        write_all(empty_folder.path() / "teils.db", other_db);
        sqlite3* db = nullptr;
        sqlite3_open((empty_folder.path() / "teils.db").c_str(), &db);
        // The new text is not a value enciphered under any key, so every user's full name becomes
        // unreadable while the customer's name stays intact. A check that gave up at the first
        // unreadable sample would refuse this archive although its key is the right one.
        sqlite3_exec(db, "UPDATE zavovez_users SET full_name_encrypted = 'kaputt'", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
        partly_unreadable_db = read_all(empty_folder.path() / "teils.db");
    }

    struct Case {
        const char* label;
        std::string bytes;
        std::string key_after;            // the key file's content after the restore
        std::string user_after;           // the first user's full name, read with that key
        bool key_in_environment = false;  // DATA_ENCRYPTION_KEY is the other database's key
        std::string document_after{};     // a file below documents after the restore
    };
    // The key file is expected back byte for byte: the blanks around the key are ignored when it
    // is used but not removed from the file. The database with empty tables has no value to try a
    // key on, so even "neuer-schluessel" is accepted, and its expected user is empty because there
    // is none.
    const std::vector<Case> cases = {
        {"key file with blanks around the key of its database",
         archive_of(
             {{"data/zelmo.db", other_db}, {"config/secret.key", "\n " + other_key + " \n"}}),
         "\n " + other_key + " \n", "Fremde Person"},
        {"one value that fits is enough",
         archive_of({{"data/zelmo.db", partly_unreadable_db}, {"config/secret.key", other_key}}),
         other_key, "fremd"},  // an unreadable full name reads as the user name
        {"nothing enciphered: any key fits",
         archive_of(
             {{"data/zelmo.db", empty_tables_db}, {"config/secret.key", "neuer-schluessel"}}),
         "neuer-schluessel", ""},
        {"component of 255 bytes",
         archive_of({{"data/zelmo.db", other_db},
                     {"config/secret.key", other_key},
                     {"documents/" + longest_name, "x"}}),
         other_key, "Fremde Person", false, longest_name},
        // The environment's key wins over any key file, so it is the one that must fit.
        {"key file that does not fit, but the installation reads with DATA_ENCRYPTION_KEY",
         archive_of({{"data/zelmo.db", other_db}, {"config/secret.key", current_key}}), current_key,
         "Fremde Person", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Set in every round, so a case without the flag cannot inherit the environment key of
        // another case.
        env_.set("DATA_ENCRYPTION_KEY", c.key_in_environment ? other_key : "");
        // Fatal, unlike the checks below: if validation or the restore fails, the key, user and
        // document afterwards would still be those of the previous case.
        ASSERT_NO_THROW(backups_->validate(c.bytes));
        ASSERT_NO_THROW(backups_->restore_with_safety_backup(c.bytes));
        EXPECT_EQ(read_all(dirs_.config / "secret.key"), c.key_after);
        const auto restored = users();
        // The database with empty tables yields no users, so the list must be tested before its
        // first element is read.
        EXPECT_EQ(restored.empty() ? "" : restored[0].second, c.user_after);
        if (!c.document_after.empty()) {
            EXPECT_EQ(read_all(dirs_.documents / c.document_after), "x");
        }
        // Passing the checks is not enough; the installation has to start on the restored database
        // with the restored key.
        EXPECT_NO_THROW(start_again());
    }
    // The last case leaves the other database's key in the environment, so it is cleared here.
    env_.set("DATA_ENCRYPTION_KEY", "");
}

// A first, undisturbed restore records the names of the changes in order. The restore is then
// repeated once per recorded name with a failure thrown at that point, and each time the
// installation must be back to its earlier state, with the safety backup as the one addition.
TEST_F(LocalBackupsTest, AFailureAtAnyChangePutsBackExactlyWhatWasThere) {
    // An archive from another installation that replaces every kind of thing.
    TempDir other_dir;
    FixedEnvironment other;
    other.set("ZELMO_MODE", "desktop").set("ZELMO_DATA_DIR", other_dir.path().string());
    const auto other_dirs = ensure_app_data_dirs(other);
    // The data key must be that of the other installation before its customer is saved, since
    // values are enciphered with the key in use at that moment. It is switched back once the
    // archive is made; otherwise this installation's user and customer would be written under the
    // foreign key.
    install_data_key(data_key_text(data_key_sources(other)));
    std::string archive;
    {
        auto other_engine = Engine::create(sqlite_settings(other_dirs.data / "zelmo.db"));
        create_all_tables(*other_engine);
        {
            DbSession session = other_engine->session();
            ensure_owner_one(session);
            Customer customer;
            customer.owner_id = 1;
            customer.name = "Fremd AG";
            save_record(session, customer);
            // Committed, and the session closed by the end of its block, before the backup is
            // made; an uncommitted customer would be missing from the archive.
            session.commit();
        }
        // One file for every kind of folder, plus the settings. The names and contents differ from
        // those laid out below for this installation, so a file that was left over or not put back
        // shows in the snapshot.
        write_all(other_dirs.documents / "fremd" / "brief.txt", "fremd");
        write_all(other_dirs.logos / "fremd.png", "fremdes logo");
        write_all(other_dirs.attachments / "fremd.pdf", "fremde beilage");
        write_all(other_dirs.config / "settings.json", R"({"company": "Fremd"})");
        archive = read_all(LocalBackups(other, other_engine).create_backup());
    }
    install_data_key(data_key_text(data_key_sources(env_)));

    add_user("desktop", "Anna Muster");
    add_customer("Müller AG");
    write_all(dirs_.documents / "2026" / "offerte.pdf", "offerte");
    write_all(dirs_.logos / "logo.png", "logo");
    write_all(dirs_.attachments / "agb.pdf", "agb");
    write_all(dirs_.config / "settings.json", R"({"company": "Müller"})");
    start_again();

    std::vector<std::string> changes;
    // The hook is called with the name of each change during a restore. This one merely records
    // and never throws, so the restore runs to its end.
    backups_->set_restore_fault_hook(
        [&](std::string_view change) { changes.emplace_back(change); });
    {
        // Learn the changes on a copy of the installation's state, then put it back.
        const auto state = snapshot(false);
        ASSERT_NO_THROW(backups_->restore_backup(archive));
        // Proves that the archive really replaces the data. Without this, a restore that did
        // nothing would pass the rollback checks below.
        EXPECT_EQ(customer_names(), std::vector<std::string>{"Fremd AG"});
        // The database file is about to be deleted and rewritten, so no pooled connection may keep
        // the old file open.
        engine_->close_idle_connections();
        for (const auto& folder :
             {dirs_.data, dirs_.documents, dirs_.logos, dirs_.attachments, dirs_.config})
            fs::remove_all(folder);
        for (const auto& [path, content] : state) {
            // The snapshot marks a folder with this text in place of content, which lets empty
            // folders be recreated as well.
            if (content == "<folder>")
                fs::create_directories(dirs_.root / path);
            else
                write_all(dirs_.root / path, content);
        }
        // Must come after the files are back, because the key is read again from the sources of
        // this environment. The restore had put the archive's key into use, under which the
        // customer's name could not be read.
        install_data_key(data_key_text(data_key_sources(env_)));
    }
    // The loop below walks the recorded names, so a new step is tested for rollback by itself, but
    // it has to be added to this list, in the order in which it happens.
    EXPECT_EQ(changes, (std::vector<std::string>{"database", "secret.key", "settings.json",
                                                 "documents", "logos", "attachments", "finish"}));

    // A side file of the database goes aside and back too; SQLite drops an empty one
    // when it next opens the file, so each round lays it out again.
    const fs::path journal = dirs_.data / "zelmo.db-journal";
    write_all(journal, "");
    // Taken with the journal in place, so that each comparison also requires the empty side file
    // to be back.
    const auto before = snapshot(false);
    for (const auto& failing : changes) {
        SCOPED_TRACE(failing);
        write_all(journal, "");
        const auto archives = backups_->available_backups().size();
        // For "documents", the hook lets "database", "secret.key" and "settings.json" pass and
        // throws at the fourth call, so three kinds of change have to be undone. Setting it also
        // replaces the recording hook, which would otherwise append to the very list this loop is
        // walking.
        backups_->set_restore_fault_hook([&](std::string_view change) {
            if (change == failing) throw std::runtime_error("Platte voll");
        });
        try {
            backups_->restore_with_safety_backup(archive);
            ADD_FAILURE() << "restored";
        } catch (const std::runtime_error& error) {
            // The original error must come through with its text unchanged; a failure while
            // putting things back would show as a different message.
            EXPECT_STREQ(error.what(), "Platte voll");
        }
        // Compared before start_again, because opening the database removes the journal and would
        // hide whether it had been put back.
        EXPECT_EQ(snapshot(false), before);
        EXPECT_EQ(backups_->available_backups().size(), archives + 1);       // the safety backup
        EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});  // under the old key
        EXPECT_EQ(users(),
                  (std::vector<std::pair<std::string, std::string>>{{"desktop", "Anna Muster"}}));
        EXPECT_NO_THROW(start_again());
        // The clock moves on so that the safety backup of the next round is made at a later time
        // than this one.
        now_ += 1min;
    }
    // No work folder stays behind.
    for (const auto& entry : fs::directory_iterator(dirs_.root)) {
        // By now one restore has succeeded and seven have failed, one for each change. The check
        // looks at names directly below the root and takes a leading dot as the mark of a work
        // folder.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

}  // namespace
}  // namespace zelmo::core::testing
