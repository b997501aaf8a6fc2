/*
 * Checks helpers for page handlers: page links and row cutting for lists, text search, logo type
 * detection, CSV output, next targets, download headers and the stored PDF settings. Most are
 * plain functions, tested with tables of inputs and expected results. pdf_settings_for works on a
 * database, so its fixture sets up a SQLite file with one committed user and the tests open
 * sessions on it. Results are read back through a fresh session, which sees what was committed and
 * not what is merely pending.
 */
#include "app/core/web/page_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/db/startup.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;

// Fills both the raw query and its parsed fields from the same text, so the two agree whichever of
// them a helper reads.
Request request_with_query(std::string_view query) {
    Request request;
    request.method = "GET";
    request.raw_query = std::string(query);
    request.query = parse_urlencoded(query);
    return request;
}

// Page numbers of the links, with 0 for a gap.
std::vector<int> shown_pages(const json& context) {
    std::vector<int> pages;
    for (const auto& link : context["links"])
        pages.push_back(link.contains("ellipsis") ? 0 : link["page"].get<int>());
    return pages;
}

// No items still give one page with a link to itself, while from_item and to_item are 0 instead of
// starting at 1.
TEST(Pagination, EmptyListHasOnePage) {
    auto context = pagination_context(0, 1, request_with_query(""), "/settings");
    EXPECT_EQ(
        context,
        json::parse(R"({"current_page":1,"total_pages":1,"total_items":0,"from_item":0,"to_item":0,
        "previous_url":"","next_url":"","links":[{"page":1,"url":"/settings?page=1","is_current":true}],
        "has_previous":false,"has_next":false})"));
}

// 250 items at 100 a page make three pages, the last one holding 201 to 250. Page 99 is pulled
// down to 3, and 0 and -5 are pulled up to 1. At either end the missing neighbour's URL is an
// empty string.
TEST(Pagination, RequestedPagesAreClamped) {
    const auto request = request_with_query("page=3");
    struct Case {
        std::int64_t requested;
        int current, from, to;
        const char* previous;
        const char* next;
    };
    for (const Case& c :
         {Case{3, 3, 201, 250, "/quotes?page=2", ""}, Case{99, 3, 201, 250, "/quotes?page=2", ""},
          Case{0, 1, 1, 100, "", "/quotes?page=2"}, Case{-5, 1, 1, 100, "", "/quotes?page=2"},
          Case{2, 2, 101, 200, "/quotes?page=1", "/quotes?page=3"}}) {
        auto context = pagination_context(250, c.requested, request, "/quotes", 100);
        EXPECT_EQ(context["current_page"], c.current) << c.requested;
        EXPECT_EQ(context["total_pages"], 3);
        EXPECT_EQ(context["from_item"], c.from) << c.requested;
        EXPECT_EQ(context["to_item"], c.to) << c.requested;
        EXPECT_EQ(context["previous_url"], c.previous) << c.requested;
        EXPECT_EQ(context["next_url"], c.next) << c.requested;
    }
}

// The links show the first page, the last page and two pages on either side of the current one,
// with a gap where numbers are left out. Of 20 pages, page 4 has the window 2 to 6, which joins up
// with 1, so there is no gap in front; page 5 has 3 to 7, which leaves out 2 and gets one.
TEST(Pagination, PageNumbersAndGaps) {
    const auto request = request_with_query("");
    struct Case {
        std::size_t items;
        std::int64_t page;
        std::vector<int> shown;
    };
    const std::vector<Case> cases = {
        {2000, 10, {1, 0, 8, 9, 10, 11, 12, 0, 20}},
        {2000, 1, {1, 2, 3, 0, 20}},
        {2000, 4, {1, 2, 3, 4, 5, 6, 0, 20}},
        {2000, 5, {1, 0, 3, 4, 5, 6, 7, 0, 20}},
        {2000, 20, {1, 0, 18, 19, 20}},
        {700, 4, {1, 2, 3, 4, 5, 6, 7}},
        {800, 8, {1, 0, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        auto context = pagination_context(c.items, c.page, request, "/settings", 100);
        EXPECT_EQ(shown_pages(context), c.shown) << c.items << " items, page " << c.page;
        for (const auto& link : context["links"]) {
            // A gap entry has no page, so it must be skipped before page and is_current are
            // compared.
            if (!link.contains("ellipsis")) {
                EXPECT_EQ(link["is_current"], link["page"] == c.page);
            }
        }
    }
}

// The old page field is dropped wherever it stands and the new one goes to the end; the other
// fields keep their order, and the repeated tag stays twice. Values are encoded anew in form
// style: a blank becomes +, the umlaut and the slash are percent-encoded, and ~ stays bare.
TEST(Pagination, LinksKeepTheQueryInOrderAndFormEncode) {
    auto context = pagination_context(2000, 4, request_with_query("q=Holz&category=A&page=4"),
                                      "/settings", 100);
    EXPECT_EQ(context["next_url"], "/settings?q=Holz&category=A&page=5");
    auto encoded = pagination_context(
        300, 1, request_with_query("q=Eiche+massiv&page=1&tag=a&tag=b%26c&x=%C3%A4%2F~"),
        "/products", 100);
    EXPECT_EQ(encoded["next_url"], "/products?q=Eiche+massiv&tag=a&tag=b%26c&x=%C3%A4%2F~&page=2");
}

TEST(Pagination, PaginateRowsCutsThePage) {
    std::vector<int> rows(250);
    // Each row holds its own 1-based position, so the first and last value of the page can be
    // compared directly with from_item and to_item.
    for (int i = 0; i < 250; ++i) rows[i] = i + 1;
    json context;
    // The rows come back as the return value, the link data through the context argument. Page 3
    // of 250 rows starts after 200 rows and holds the remaining 50.
    auto page = paginate_rows(rows, 3, request_with_query(""), "/x", context, 100);
    ASSERT_EQ(page.size(), 50u);
    EXPECT_EQ(page.front(), 201);
    EXPECT_EQ(page.back(), 250);
    EXPECT_EQ(context["to_item"], 250);
}

// The query is trimmed at its ends and looked for as one piece, regardless of case, umlauts
// included. A missing query, or one with nothing left after trimming, matches; a missing value
// counts as empty text, so it cannot hold "a".
TEST(TextMatches, Cases) {
    struct Case {
        const char* name;
        std::optional<std::string> query;
        std::vector<std::optional<std::string>> values;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"trimmed, case-insensitive part", "  HOLZ ", {"Eichenholz"}, true},
        {"no query", std::nullopt, {std::string(), std::nullopt}, true},
        {"empty query matches empty values", "", {std::string()}, true},
        {"blanks only match a record with values", "   ", {"x"}, true},
        {"any of the values", "müller", {std::nullopt, "Peter MÜLLER AG"}, true},
        {"no value counts as empty", "a", {std::nullopt}, false},
        {"not contained", "stahl", {"Eichenholz", "Buche"}, false},
        {"inner blanks count", "eichen holz", {"Eichenholz"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(text_matches(c.query, c.values), c.matches) << c.name;
    EXPECT_TRUE(text_matches("buche", {"Eiche", "Buche"}));
}

// A PNG needs its full eight-byte signature, so the same bytes cut to seven give no type. Three
// bytes are enough for a JPEG.
TEST(DetectLogoMime, ByTheFirstBytes) {
    EXPECT_EQ(detect_logo_mime(std::string("\x89PNG\r\n\x1a\n", 8) + "rest"), "image/png");
    EXPECT_EQ(detect_logo_mime("\xFF\xD8\xFF\xE0 JFIF"), "image/jpeg");
    EXPECT_EQ(detect_logo_mime("\xFF\xD8\xFF"), "image/jpeg");
    EXPECT_EQ(detect_logo_mime("GIF89a"), std::nullopt);
    EXPECT_EQ(detect_logo_mime(std::string("\x89PNG\r\n\x1a", 7)), std::nullopt);
    EXPECT_EQ(detect_logo_mime(""), std::nullopt);
}

// A field is quoted when it holds a comma, a quote, a CR or an LF, and inner quotes are doubled.
// Blanks at the edges need no quotes, null becomes an empty field, and 34.0 keeps its decimal
// place while the integer 7 has none. The last row ends in CRLF too.
TEST(Csv, FieldsQuotedOnlyWhereNeeded) {
    const std::string text =
        csv_text({"Nummer", "Kunde", "Betrag"}, {{"OF-1", "Muster, AG", 1234.5},
                                                 {"OF-2", "Zeile 1\nZeile 2", 34.0},
                                                 {"OF-3", "Der \"Beste\"", nullptr},
                                                 {" Rand ", "a\rb", 7}});
    EXPECT_EQ(text,
              "Nummer,Kunde,Betrag\r\n"
              "OF-1,\"Muster, AG\",1234.5\r\n"
              "OF-2,\"Zeile 1\nZeile 2\",34.0\r\n"
              "OF-3,\"Der \"\"Beste\"\"\",\r\n"
              " Rand ,\"a\rb\",7\r\n");
}

// Spreadsheets read a cell that starts with such a character as a formula; the apostrophe makes it
// text. A leading minus is left alone when the whole cell is a number: "-12.5" stays, "-2+3" does
// not. An equals sign further in, as in "a=b", changes nothing.
TEST(Csv, FormulaCellsGetAnApostrophe) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
        {"+41 44 000 00 00", "'+41 44 000 00 00"},
        {"@cmd", "'@cmd"},
        {"\tTab", "'\tTab"},
        {"\rZeile", "'\rZeile"},
        {"-2+3", "'-2+3"},
        {"-", "'-"},
        {"-12.5", "-12.5"},
        {"-7", "-7"},
        {"Muster AG", "Muster AG"},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& [cell, expected] : cases) EXPECT_EQ(csv_safe_cell(cell), expected) << cell;
}

// A refused target becomes "/". Browsers read a backslash as a slash and drop tabs and line breaks
// from a URL, so "/\t/evil.example" would turn into "//evil.example", which names another host. A
// colon inside a path is fine. The "/a\0b" case gives its length, since otherwise the string would
// end at the \0.
TEST(SafeNextTarget, OnlyPathsOnThisServer) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/quotes?page=2", "/quotes?page=2"},
        {"/", "/"},
        {"/a:b/c", "/a:b/c"},
        {std::string(), "/"},
        {std::nullopt, "/"},
        {"quotes", "/"},
        {"https://evil.example/quotes", "/"},
        {"javascript:alert(1)", "/"},
        {"//evil.example", "/"},
        {"/\\evil.example", "/"},
        {"/quotes\\x", "/"},
        {"/\t/evil.example", "/"},
        {"/\n/evil.example", "/"},
        {std::string("/a\0b", 4), "/"},
        {"/a\x7f", "/"},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(safe_next_target(target), expected) << target.value_or("<none>");
}

class PdfSettingsFor : public ::testing::Test {
  protected:
    void SetUp() override {
        install_data_key(TEST_KEY_TEXT);
        settings_ = sqlite_settings(dir_.path() / "pdf.db");
        engine_ = Engine::create(settings_);
        startup_event(*engine_, settings_, StartupSettings{});
        DbSession session = engine_->session();
        user_.username = "anna";
        user_.password_hash = "x";
        // The tests use user_.id as the owner of their rows, so the user has to be saved and
        // committed before their own sessions start.
        save_record(session, user_);
        session.commit();
    }
    // Opens a session of its own, so rows that another session has saved but not committed do not
    // show up here.
    std::vector<PdfSettings> stored() {
        DbSession session = engine_->session();
        return find_records<PdfSettings>(session);
    }
    std::size_t templates_stored() {
        DbSession session = engine_->session();
        return find_records<TextTemplate>(session).size();
    }
    // A saved but uncommitted row that serves as a probe: if it is found after its session has
    // closed, something committed the caller's work.
    void add_pending_template(DbSession& session) {
        TextTemplate pending;
        pending.owner_id = user_.id;
        save_record(session, pending);
    }

    // Declared first and therefore destroyed last, after engine_ has given up its hold on the
    // database file in this folder.
    TempDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    User user_;
};

TEST_F(PdfSettingsFor, CreatesTheDefaultsWithoutCommittingTheCallersWork) {
    {
        DbSession session = engine_->session();
        PdfSettings created = pdf_settings_for(session, user_);
        // Added after the call here, but before it in the second block. There a commit on the
        // caller's session inside pdf_settings_for would store the template, and templates_stored
        // would count 1.
        add_pending_template(session);
        EXPECT_GT(created.id, 0);
        EXPECT_EQ(created.logo_position, "top_right");
        EXPECT_EQ(created.font_family, "ArialNarrow");
        EXPECT_EQ(created.logo_width_mm, 34.0);
        EXPECT_EQ(created.title_size, 22.0);
        EXPECT_EQ(created.heading_size, 15.0);
        EXPECT_EQ(created.body_size, 11.0);
        EXPECT_EQ(created.table_size, 11.0);
        EXPECT_EQ(created.document_options["provider_name"], "Zelmo");
        EXPECT_TRUE(created.created_at.has_value());
    }  // closed without commit: the settings are stored, the pending template is not
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(templates_stored(), 0u);
    {
        DbSession session = engine_->session();
        add_pending_template(session);
        EXPECT_EQ(pdf_settings_for(session, user_).id, stored().front().id);
    }  // nothing to change: nothing committed
    EXPECT_EQ(templates_stored(), 0u);
    EXPECT_EQ(stored().size(), 1u);
}

// Helvetica with body size 10 and table size 8.5 is the layout that gets replaced, both in the
// columns and in document_options, where the size is recognised even as the text "8.5". Profiles
// are treated one by one: "invoice" lacks the three layout keys and gains them, "quote" has its
// own values and keeps them, and "work_order" is no object and is replaced by one.
TEST_F(PdfSettingsFor, MovesTheOldDefaultLayoutToTheNewOne) {
    {
        DbSession session = engine_->session();
        PdfSettings old;
        old.owner_id = user_.id;
        old.font_family = "Helvetica";
        old.body_size = 10;
        old.table_size = 8.5;
        old.document_options = {
            {"font_family", "Helvetica"},
            {"body_size", 10},
            {"table_size", "8.5"},
            {"document_profiles",
             {{"invoice", {{"title_size", 18}}},
              {"quote", {{"font_family", "Courier"}, {"body_size", 12}, {"table_size", 9}}},
              {"work_order", "kein Profil"}}}};
        save_record(session, old);
        session.commit();
    }
    DbSession session = engine_->session();
    PdfSettings moved = pdf_settings_for(session, user_);
    session.close();
    // Checks the returned settings and the row read back in another session, so a move made only
    // in memory would fail.
    for (const PdfSettings& settings : {moved, stored().front()}) {
        EXPECT_EQ(settings.font_family, "ArialNarrow");
        EXPECT_EQ(settings.body_size, 11.0);
        EXPECT_EQ(settings.table_size, 11.0);
        const json& options = settings.document_options;
        EXPECT_EQ(options["font_family"], "ArialNarrow");
        EXPECT_EQ(options["body_size"], 11);
        EXPECT_EQ(options["table_size"], 11);
        // ordered_json compares the order of keys too, so the added keys must follow title_size in
        // just this order.
        EXPECT_EQ(options["document_profiles"]["invoice"], json({{"title_size", 18},
                                                                 {"font_family", "ArialNarrow"},
                                                                 {"body_size", 11},
                                                                 {"table_size", 11}}));
        EXPECT_EQ(options["document_profiles"]["quote"],
                  json({{"font_family", "Courier"}, {"body_size", 12}, {"table_size", 9}}));
        EXPECT_EQ(options["document_profiles"]["work_order"],
                  json({{"font_family", "ArialNarrow"}, {"body_size", 11}, {"table_size", 11}}));
    }
}

// Only the table size differs from the replaced layout, 9 instead of 8.5, and that is enough to
// leave all three values untouched.
TEST_F(PdfSettingsFor, OtherLayoutsStayAsTheyAre) {
    {
        DbSession session = engine_->session();
        PdfSettings custom;
        custom.owner_id = user_.id;
        custom.font_family = "Helvetica";
        custom.body_size = 10;
        custom.table_size = 9;
        save_record(session, custom);
        session.commit();
    }
    DbSession session = engine_->session();
    PdfSettings kept = pdf_settings_for(session, user_);
    EXPECT_EQ(kept.font_family, "Helvetica");
    EXPECT_EQ(kept.body_size, 10.0);
    EXPECT_EQ(kept.table_size, 9.0);
}

// A plain name goes into a quoted filename. One with a quote, semicolon, backslash, line break or
// non-ASCII letter takes the filename* form, where the UTF-8 bytes are percent-encoded: "ä"
// becomes %C3%A4. An encoded CR and LF cannot end the header line, so the "Set-Cookie" text stays
// part of the name.
TEST(AttachmentDisposition, PlainNamesQuotedEverythingElsePercentEncoded) {
    struct Case {
        std::string name;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"ZELMO-Backup-2026-03-01-1405.zip",
         "attachment; filename=\"ZELMO-Backup-2026-03-01-1405.zip\""},
        {"Offerten März.csv", "attachment; filename*=utf-8''Offerten%20M%C3%A4rz.csv"},
        {"a\"b.csv", "attachment; filename*=utf-8''a%22b.csv"},
        {"x\r\nSet-Cookie: y=1", "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20y%3D1"},
        {"a;b\\c", "attachment; filename*=utf-8''a%3Bb%5Cc"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.header) << c.name;
    // The CSV answer takes the same header.
    EXPECT_EQ(csv_download_response("a\"b.csv", {"x"}, {}).header("Content-Disposition"),
              std::optional<std::string>("attachment; filename*=utf-8''a%22b.csv"));
}

}  // namespace
}  // namespace zelmo::core::testing
