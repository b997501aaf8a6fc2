/*
 * Asks a running server for PDF and Word files and for cache refreshes, over HTTP as a browser
 * would. Each test builds a Fixture holding one document of each type for the local user and for a
 * stranger, so access by owner can be checked. Answers are judged by status, headers and the text
 * read back out of the file. Whether a PDF was rendered or served from the cache is read from the
 * render counter of the process-wide cache, which the server and the tests share; tests therefore
 * note the counter first and compare differences.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/records/record_store.h"
#include "app/core/web/page_helpers.h"
#include "app/rendering/cache/pdf_cache.h"
#include "rendering/pdf/pdf_tools.h"
#include "support/backend_server.h"
#include "support/temp_dir.h"

namespace zelmo::rendering {
namespace {

using core::testing::BackendServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* WORD_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Grows by one for each render and stays put on a hit. Earlier tests may have moved it already, so
// only differences between two readings mean something.
std::size_t renders() { return cache::pdf_bytes_cache().renders(); }

// The quantity is fixed at 2, hence the unit price of half the total: 240 gives 120.
Json item(const std::string& name, double total) {
    return Json{{"item_kind", "article"}, {"product_id", 1},        {"name", name},
                {"description", ""},      {"quantity", 2},          {"unit_label", "Stk"},
                {"line_total", total},    {"unit_price", total / 2}};
}

// The local user (made by a first request) and a stranger, each with documents.
struct Fixture {
    BackendServer server;
    core::User user;
    core::User stranger;
    core::Quote quote;
    core::Invoice invoice;
    core::WorkOrder order;
    core::DeliveryNote note;
    core::Quote strangers_quote;
    core::Invoice strangers_invoice;
    core::WorkOrder strangers_order;
    core::DeliveryNote strangers_note;

    // The order matters: the first request makes the local user, whose id the documents need, and
    // the stranger is saved before documents name its id.
    Fixture() {
        server.client().Get("/quotes/1/pdf");  // creates the local user
        auto db = server.db();
        // Taken while the stranger is not saved yet, so the first record is the local user; at()
        // throws if there is none.
        user = core::find_records<core::User>(db).at(0);
        stranger.username = "fremd";
        stranger.auth_provider = "local";
        core::save_record(db, stranger);
        quote = make_quote(user.id, "OF-2026-0001");
        invoice = make_invoice(user.id, "RE-2026-0001");
        order = make_order(user.id, "ZA-2026-0001");
        note = make_note(user.id, "LS-2026-0001");
        // The stranger's documents bear the same numbers as the user's, so they can be told apart
        // by id and owner only.
        strangers_quote = make_quote(stranger.id, "OF-2026-0001");
        strangers_invoice = make_invoice(stranger.id, "RE-2026-0001");
        strangers_order = make_order(stranger.id, "ZA-2026-0001");
        strangers_note = make_note(stranger.id, "LS-2026-0001");
        // The loops go over pointers because saving writes the new id into the record. Copies
        // would leave the members of the fixture without the ids that the tests put into their
        // paths.
        for (auto* q : {&quote, &strangers_quote}) core::save_record(db, *q);
        for (auto* i : {&invoice, &strangers_invoice}) core::save_record(db, *i);
        for (auto* o : {&order, &strangers_order}) core::save_record(db, *o);
        for (auto* n : {&note, &strangers_note}) core::save_record(db, *n);
        // Until the commit the rows belong to this session's transaction, and the server's
        // requests would not find them.
        db.commit();
    }

    // Builds the record without saving it, so tests can add quotes with numbers of their own. The
    // items add up to the total: 240 + 160 = 400.
    static core::Quote make_quote(core::RecordId owner, std::string number) {
        core::Quote q;
        q.owner_id = owner;
        q.number = std::move(number);
        q.customer = "Bäckerei Sonnenschein GmbH";
        q.title = "Flyer Frühling";
        q.items = Json::array({item("Flyer A5", 240), item("Plakat A2", 160)});
        q.total = 400;
        q.details = Json{{"subject", "Frühlingsaktion"}};
        return q;
    }
    // With a due date in 2099 and no payments the status works out as Offen, which is also the
    // value stored, so for this invoice the shown and the stored status agree.
    static core::Invoice make_invoice(core::RecordId owner, std::string number) {
        core::Invoice i;
        i.owner_id = owner;
        i.number = std::move(number);
        i.customer = "Bäckerei Sonnenschein GmbH";
        i.total = 400;
        i.status = "Offen";
        i.details = Json{{"items", Json::array({item("Flyer A5", 400)})},
                         {"due_date", "2099-12-31"},
                         {"payments", Json::array()}};
        return i;
    }
    // The total goes into the details, next to the items; the record itself is given none.
    static core::WorkOrder make_order(core::RecordId owner, std::string number) {
        core::WorkOrder o;
        o.owner_id = owner;
        o.number = std::move(number);
        o.details = Json{{"items", Json::array({item("Flyer A5", 240)})}, {"total", 240}};
        return o;
    }
    // The item carries 240 like the others. The Word test relies on it to show that a price
    // present in the data is not printed.
    static core::DeliveryNote make_note(core::RecordId owner, std::string number) {
        core::DeliveryNote n;
        n.owner_id = owner;
        n.number = std::move(number);
        n.details = Json{{"items", Json::array({item("Flyer A5", 240)})}};
        return n;
    }

    std::string id_path(const std::string& base, core::RecordId id, const std::string& tail) {
        return base + std::to_string(id) + tail;
    }
};

// A missing header becomes a word of its own, so it can be compared like a value and is not
// mistaken for an empty one.
std::string header(const httplib::Result& res, const char* name) {
    return res->has_header(name) ? res->get_header_value(name) : std::string("(none)");
}

// Every paragraph and table cell of a .docx as python-docx reads it, one per line.
std::string word_text(const std::string& bytes) {
    testing::TempDir dir("zelmo-word-route");
    const fs::path file = dir.path() / "document.docx";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string out = testing::run_tool("/usr/bin/python3 " ZELMO_SOURCE_RESOURCE_DIR
                                              "/tests/rendering/word/read_docx.py '" +
                                              file.string() + "'");
    // With false as third argument a parse error gives a discarded value instead of an exception.
    // That value is no object, so the script's own output ends up in the failure message.
    const Json doc = Json::parse(out, nullptr, false);
    if (!doc.is_object()) {
        ADD_FAILURE() << "python-docx could not read the file: " << out;
        return {};
    }
    std::string text;
    // The line break after each piece keeps two neighbours from joining into a match that is not
    // in the document.
    for (const auto& p : doc["paragraphs"]) text += p["text"].get<std::string>() + "\n";
    for (const auto& t : doc["tables"])
        for (const auto& row : t)
            for (const auto& cell : row) text += cell.get<std::string>() + "\n";
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(OutputRoutes, AnswersWithTheTypesHeadersAndFileNames) {
    Fixture f;
    // One request and what it must answer. text is looked for in PDFs only; for Word files the
    // start of the bytes is checked here.
    struct Case {
        std::string path;
        std::string type;
        std::string disposition;
        std::string text;  // printed in the document
    };
    const std::string q = std::to_string(f.quote.id), i = std::to_string(f.invoice.id),
                      o = std::to_string(f.order.id), n = std::to_string(f.note.id);
    const std::vector<Case> cases = {
        {"/quotes/" + q + "/pdf", "application/pdf", "inline; filename=\"OF-2026-0001.pdf\"",
         "OF-2026-0001"},
        {"/quotes/" + q + "/pdf/download", "application/pdf",
         "attachment; filename=\"OF-2026-0001.pdf\"", "OF-2026-0001"},
        {"/quotes/" + q + "/word", WORD_TYPE, "inline; filename=\"OF-2026-0001.docx\"",
         "OF-2026-0001"},
        {"/invoices/" + i + "/pdf", "application/pdf", "inline; filename=\"RE-2026-0001.pdf\"",
         "RE-2026-0001"},
        {"/invoices/" + i + "/pdf/download", "application/pdf",
         "attachment; filename=\"RE-2026-0001.pdf\"", "RE-2026-0001"},
        {"/invoices/" + i + "/word", WORD_TYPE, "inline; filename=\"RE-2026-0001.docx\"",
         "RE-2026-0001"},
        {"/work-orders/" + o + "/pdf", "application/pdf", "inline; filename=\"ZA-2026-0001.pdf\"",
         "ZA-2026-0001"},
        {"/work-orders/" + o + "/pdf/download", "application/pdf",
         "attachment; filename=\"ZA-2026-0001.pdf\"", "ZA-2026-0001"},
        {"/work-orders/" + o + "/word", WORD_TYPE, "inline; filename=\"ZA-2026-0001.docx\"",
         "ZA-2026-0001"},
        {"/delivery-notes/" + n + "/pdf", "application/pdf",
         "inline; filename=\"LS-2026-0001.pdf\"", "LS-2026-0001"},
        {"/delivery-notes/" + n + "/pdf/download", "application/pdf",
         "attachment; filename=\"LS-2026-0001.pdf\"", "LS-2026-0001"},
        {"/delivery-notes/" + n + "/word", WORD_TYPE, "inline; filename=\"LS-2026-0001.docx\"",
         "LS-2026-0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = f.server.client().Get(c.path);
        // A failed connection gives an empty result, and reading the status from it would be
        // undefined.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(header(res, "Content-Type"), c.type);
        EXPECT_EQ(header(res, "Content-Disposition"), c.disposition);
        // no-store keeps copies out of browsers and proxies, so reuse is left to the server's own
        // cache.
        EXPECT_EQ(header(res, "Cache-Control"), "private, no-store");
        const bool is_pdf = c.type == "application/pdf";
        // The value no asks a buffering reverse proxy to pass the answer on at once. Word files go
        // without it.
        EXPECT_EQ(header(res, "X-Accel-Buffering"), is_pdf ? "no" : "(none)");
        if (is_pdf) {
            ASSERT_EQ(res->body.rfind("%PDF-", 0), 0u);
            EXPECT_NE(testing::PdfFile(res->body).text().find(c.text), std::string::npos);
        } else {
            // A .docx is a ZIP archive, and its first local header begins with PK.
            ASSERT_EQ(res->body.rfind("PK", 0), 0u);
        }
    }
}

TEST(OutputRoutes, MissingOrForeignDocumentsAnswer404WithTheTypesText) {
    Fixture f;
    struct Case {
        std::string base;
        core::RecordId foreign_id;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/quotes/", f.strangers_quote.id, "Offerte nicht gefunden"},
        {"/invoices/", f.strangers_invoice.id, "Rechnung nicht gefunden"},
        {"/work-orders/", f.strangers_order.id, "Zavovez nicht gefunden"},
        {"/delivery-notes/", f.strangers_note.id, "Lieferschein nicht gefunden"},
    };
    // Noted before the loop: a refused request must neither render nor leave an entry.
    const std::size_t before = renders();
    const std::size_t cached = cache::pdf_bytes_cache().size();
    for (const auto& c : cases) {
        for (const std::string tail : {"/pdf", "/pdf/download", "/word"}) {
            // A stranger's document and an id that does not exist get the same status and text, so
            // the answer does not give away that the document exists. Four types, three routes and
            // two ids make 24 requests.
            for (core::RecordId id : {c.foreign_id, core::RecordId{999999}}) {
                const std::string path = f.id_path(c.base, id, tail);
                SCOPED_TRACE(path);
                auto res = f.server.client().Get(path);
                ASSERT_TRUE(res);
                EXPECT_EQ(res->status, 404);
                EXPECT_EQ(res->body, c.text);
            }
        }
    }
    EXPECT_EQ(renders(), before);
    EXPECT_EQ(cache::pdf_bytes_cache().size(), cached);
}

TEST(OutputRoutes, UnchangedDocumentRendersOnceChangedColumnsRenderAnew) {
    Fixture f;
    auto client = f.server.client();
    const std::string preview = f.id_path("/quotes/", f.quote.id, "/pdf");
    const std::size_t start = renders();
    auto first = client.Get(preview);
    ASSERT_EQ(first->status, 200);
    // Preview and download differ in the disposition header but not in the bytes, so they share
    // one key.
    auto download = client.Get(preview + "/download");
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(renders(), start + 1);  // the download is served from the cache
    EXPECT_EQ(download->body, first->body);

    // The same value written again: its ciphertext changes, so does the key.
    {
        auto db = f.server.db();
        auto quote = *core::find_record<core::Quote>(db, f.quote.id);
        core::save_record(db, quote);
        db.commit();
    }
    client.Get(preview);
    EXPECT_EQ(renders(), start + 2);
    client.Get(preview);
    EXPECT_EQ(renders(), start + 2);

    // A change of the owner's settings too, also of a plain column.
    {
        auto db = f.server.db();
        auto settings = core::pdf_settings_for(db, f.user);
        settings.logo_position = "top_left";
        core::save_record(db, settings);
        db.commit();
    }
    client.Get(preview);
    EXPECT_EQ(renders(), start + 3);

    // A selected quote text template is part of the quote's key.
    core::TextTemplate text;
    {
        auto db = f.server.db();
        text.owner_id = f.user.id;
        text.name = "Standard";
        text.body = "Wir danken für Ihre Anfrage.";
        // Saved first, because the settings below need the id it receives.
        core::save_record(db, text);
        auto settings = core::pdf_settings_for(db, f.user);
        settings.quote_template_id = text.id;
        core::save_record(db, settings);
        db.commit();
    }
    client.Get(preview);
    EXPECT_EQ(renders(), start + 4);
    {
        auto db = f.server.db();
        // Selecting the template already altered the settings. Here the text alone changes, which
        // shows that the key covers the template's content and not just its id.
        text.body = "Wir danken für Ihre Anfrage!";
        core::save_record(db, text);
        db.commit();
    }
    client.Get(preview);
    EXPECT_EQ(renders(), start + 5);
    // Another type's document does not look at the quote template.
    const std::string order_preview = f.id_path("/work-orders/", f.order.id, "/pdf");
    // The first preview of the work order renders and accounts for the sixth; the later edit of
    // the template must not add a seventh.
    client.Get(order_preview);
    EXPECT_EQ(renders(), start + 6);
    {
        auto db = f.server.db();
        text.body = "Anders.";
        core::save_record(db, text);
        db.commit();
    }
    client.Get(order_preview);
    EXPECT_EQ(renders(), start + 6);
}

TEST(OutputRoutes, RefreshDropsOnlyThatDocumentsEntries) {
    Fixture f;
    auto client = f.server.client();
    auto poster = f.server.same_origin_client();
    const std::string quote_pdf = f.id_path("/quotes/", f.quote.id, "/pdf");
    const std::string invoice_pdf = f.id_path("/invoices/", f.invoice.id, "/pdf");
    const std::string note_pdf = f.id_path("/delivery-notes/", f.note.id, "/pdf");
    const std::size_t start = renders();
    client.Get(quote_pdf);
    client.Get(invoice_pdf);
    client.Get(note_pdf);
    EXPECT_EQ(renders(), start + 3);

    auto res = poster.Post(f.id_path("/quotes/", f.quote.id, "/pdf/refresh"));
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(header(res, "Location"), f.id_path("/quotes/", f.quote.id, "#pdf-preview"));
    EXPECT_EQ(renders(), start + 3);  // a refresh renders nothing
    client.Get(invoice_pdf);
    client.Get(note_pdf);
    EXPECT_EQ(renders(), start + 3);
    client.Get(quote_pdf);
    EXPECT_EQ(renders(), start + 4);

    struct Case {
        std::string type;
        core::RecordId id;
        std::string location;
        std::string check;  // the preview that renders anew
    };
    // The shared route takes the type as a word with an underscore and sends the browser to the
    // type's own page, whose path has a hyphen: work_order leads to /work-orders/.
    const std::vector<Case> cases = {
        {"invoice", f.invoice.id, f.id_path("/invoices/", f.invoice.id, "#pdf-preview"),
         invoice_pdf},
        {"delivery_note", f.note.id, f.id_path("/delivery-notes/", f.note.id, "#pdf-preview"),
         note_pdf},
        {"quote", f.quote.id, f.id_path("/quotes/", f.quote.id, "#pdf-preview"), quote_pdf},
        {"work_order", f.order.id, f.id_path("/work-orders/", f.order.id, "#pdf-preview"),
         f.id_path("/work-orders/", f.order.id, "/pdf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Fills the entry before the refresh. The work order has not been rendered yet, and
        // without this request its first render would raise the counter even if the refresh
        // dropped nothing.
        client.Get(c.check);
        const std::size_t cached = renders();
        res = poster.Post("/documents/" + c.type + "/" + std::to_string(c.id) + "/pdf/refresh");
        ASSERT_EQ(res->status, 303);
        EXPECT_EQ(header(res, "Location"), c.location);
        client.Get(c.check);
        EXPECT_EQ(renders(), cached + 1);
    }
}

TEST(OutputRoutes, RefreshRefusesUnknownTypesAndForeignDocuments) {
    Fixture f;
    auto poster = f.server.same_origin_client();
    struct Case {
        std::string path;
        std::string text;
    };
    // The type is compared by case, so Quote is as unknown as offer, although the id is a valid
    // one of the user's. An unknown type and a foreign document have different texts, and the
    // quotes route words its refusal by its own type.
    const std::vector<Case> cases = {
        {"/documents/offer/" + std::to_string(f.quote.id) + "/pdf/refresh",
         "Dokumentart nicht gefunden"},
        {"/documents/Quote/" + std::to_string(f.quote.id) + "/pdf/refresh",
         "Dokumentart nicht gefunden"},
        {"/documents/quote/" + std::to_string(f.strangers_quote.id) + "/pdf/refresh",
         "Dokument nicht gefunden"},
        {"/documents/invoice/" + std::to_string(f.strangers_invoice.id) + "/pdf/refresh",
         "Dokument nicht gefunden"},
        {"/documents/work_order/" + std::to_string(f.strangers_order.id) + "/pdf/refresh",
         "Dokument nicht gefunden"},
        {"/documents/delivery_note/" + std::to_string(f.strangers_note.id) + "/pdf/refresh",
         "Dokument nicht gefunden"},
        {"/quotes/" + std::to_string(f.strangers_quote.id) + "/pdf/refresh",
         "Offerte nicht gefunden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = poster.Post(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, c.text);
    }
}

TEST(OutputRoutes, FileNamesComeOnlyFromSafeCharacters) {
    Fixture f;
    struct Case {
        std::string number;
        std::string pdf_name;
        std::string word_name;
    };
    // A quote mark would end the file name in the header and a line break would end the header
    // itself. Each run of such characters becomes one hyphen: space and quote mark, then quote
    // mark, CR and LF, give OF-2026-7. Umlauts alone leave nothing, so the fallback name is used.
    const std::vector<Case> cases = {
        {"ÄÖÜ", "zelmo-dokument.pdf", "zelmo-dokument.docx"},
        {"OF \"2026\"\r\n7", "OF-2026-7.pdf", "OF-2026-7.docx"},
        {"OF-2026/0042", "OF-2026-0042.pdf", "OF-2026-0042.docx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto db = f.server.db();
        auto quote = Fixture::make_quote(f.user.id, c.number);
        core::save_record(db, quote);
        db.commit();
        auto pdf = f.server.client().Get(f.id_path("/quotes/", quote.id, "/pdf/download"));
        ASSERT_EQ(pdf->status, 200);
        EXPECT_EQ(header(pdf, "Content-Disposition"),
                  "attachment; filename=\"" + c.pdf_name + "\"");
        auto word = f.server.client().Get(f.id_path("/quotes/", quote.id, "/word"));
        ASSERT_EQ(word->status, 200);
        EXPECT_EQ(header(word, "Content-Disposition"), "inline; filename=\"" + c.word_name + "\"");
    }
}

TEST(OutputRoutes, WordFilesOpenWithTheirTypesContent) {
    Fixture f;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a lambda that returns text.
    auto get = [&](const std::string& base, core::RecordId id) {
        auto res = f.server.client().Get(f.id_path(base, id, "/word"));
        EXPECT_EQ(res->status, 200);
        return word_text(res->body);
    };
    const std::string quote = get("/quotes/", f.quote.id);
    EXPECT_TRUE(contains(quote, "OF-2026-0001")) << quote;
    EXPECT_TRUE(contains(quote, "Bäckerei Sonnenschein GmbH")) << quote;
    EXPECT_TRUE(contains(quote, "Plakat A2")) << quote;
    EXPECT_TRUE(contains(quote, "400.00")) << quote;
    // The delivery note carries no prices; the work order takes its total from the details.
    const std::string note = get("/delivery-notes/", f.note.id);
    EXPECT_TRUE(contains(note, "Flyer A5")) << note;
    EXPECT_TRUE(contains(note, "Geliefert")) << note;
    // The stored item has a line total of 240, so this fails as soon as that price slips in.
    EXPECT_FALSE(contains(note, "240.00")) << note;
    const std::string order = get("/work-orders/", f.order.id);
    EXPECT_TRUE(contains(order, "240.00")) << order;
    const std::string invoice = get("/invoices/", f.invoice.id);
    EXPECT_TRUE(contains(invoice, "Status: Offen")) << invoice;
}

TEST(OutputRoutes, InvoicePdfBringsThePaymentStatusUpToDateFirst) {
    Fixture f;
    // Both invoices are stored as Offen by make_invoice. One is past its due date with nothing
    // paid, the other has 100 of 400 paid, so the status worked out for each differs from the
    // stored one.
    core::Invoice overdue = Fixture::make_invoice(f.user.id, "RE-2026-0002");
    overdue.details["due_date"] = "2020-01-31";
    core::Invoice partly = Fixture::make_invoice(f.user.id, "RE-2026-0003");
    partly.details["payments"] = Json::array(
        {{{"id", 1}, {"date", "2026-01-10"}, {"amount", 100.0}, {"note", "Anzahlung"}}});
    {
        auto db = f.server.db();
        core::save_record(db, overdue);
        core::save_record(db, partly);
        db.commit();
    }
    // Opens a new session for each call, so it reads what is in the database and not a record
    // loaded earlier.
    auto stored_status = [&](core::RecordId id) {
        auto db = f.server.db();
        return core::find_record<core::Invoice>(db, id)->status;
    };
    auto client = f.server.client();
    // The Word file shows the status the PDF shows, and stores it not either.
    auto word = client.Get(f.id_path("/invoices/", overdue.id, "/word"));
    EXPECT_TRUE(contains(word_text(word->body), "Status: Überfällig"));
    EXPECT_EQ(stored_status(overdue.id), "Offen");

    struct Case {
        core::RecordId id;
        std::string status;
    };
    for (const Case& c : {Case{overdue.id, "Überfällig"}, Case{partly.id, "Teilbezahlt"}}) {
        SCOPED_TRACE(c.status);
        auto res = client.Get(f.id_path("/invoices/", c.id, "/pdf"));
        ASSERT_EQ(res->status, 200);
        EXPECT_TRUE(contains(testing::PdfFile(res->body).text(), "Status: " + c.status));
        // Shown, not stored: a reading route stores nothing.
        EXPECT_EQ(stored_status(c.id), "Offen");
        // The same status again: the download is a cache hit.
        const std::size_t cached = renders();
        auto download = client.Get(f.id_path("/invoices/", c.id, "/pdf/download"));
        EXPECT_EQ(download->body, res->body);
        EXPECT_EQ(renders(), cached);
    }
    word = client.Get(f.id_path("/invoices/", overdue.id, "/word"));
    EXPECT_TRUE(contains(word_text(word->body), "Status: Überfällig"));
}

}  // namespace
}  // namespace zelmo::rendering
