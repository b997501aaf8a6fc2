// Tests of the PDF settings page: its type, saving, logo and font uploads, and text templates.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/rendering/qr_bill/address.h"
#include "rendering/pdf/pdf_tools.h"
#include "rendering/settings/pdf_settings_fixture.h"
#include "support/backend_server.h"

namespace zelmo::rendering::settings {
namespace {

using namespace pdf_settings_fixture;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A real font is needed because uploads are parsed, not just matched by signature. If the file is
// missing, the result is empty and an upload built from it carries no bytes.
std::string font_bytes() {
    return file_bytes("/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf");
}

// The checksum a PNG chunk needs, computed bit by bit without a table. The bytes are read as
// unsigned char because a negative char such as 0x89 would be sign-extended and disturb the upper
// bits. Empty input gives 0, as the final inversion undoes the start value.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the highest byte first, as PNG requires: 8000 is 0x1F40 and becomes 00 00 1F 40.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A PNG whose header claims the size; the image data is never reached.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string chunk = "IHDR";
    put32(chunk, width);
    put32(chunk, height);
    // Bit depth 8, colour type 2 (RGB), then zeros for compression, filter and interlace. The
    // length is given because the literal contains NULs, at which the string would otherwise end.
    chunk += std::string("\x08\x02\x00\x00\x00", 5);
    // The length counts only the data, 4 + 4 + 5 = 13, without the type name. The checksum covers
    // name and data, which is why both are gathered in chunk first.
    put32(png, 13);
    png += chunk;
    put32(png, crc32(chunk));
    return png;
}

TEST_F(PdfSettingsPage, ShowsTheChosenTypeAndFallsBackToTheQuote) {
    auto page = client.Get("/settings/pdf?document_type=invoice");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Anzeigen (Rechnung)"), std::string::npos);
    EXPECT_NE(page->body.find("name=\"document_type\" value=\"invoice\""), std::string::npos);
    EXPECT_EQ(page->body.find("quote_template_id"), std::string::npos);  // quotes only
    // An unknown type is no error: the page answers 200 and shows the quote.
    auto unknown = client.Get("/settings/pdf?document_type=offer");
    ASSERT_EQ(unknown->status, 200);
    EXPECT_NE(unknown->body.find("Anzeigen (Offerte)"), std::string::npos);
    EXPECT_NE(unknown->body.find("quote_template_id"), std::string::npos);
    for (const char* block :
         {"logo", "title", "meta", "provider", "customer", "subject", "summary"})
        EXPECT_NE(unknown->body.find(std::string("data-block=\"") + block + "\""),
                  std::string::npos)
            << block;
    // The QR bill stands where the guidelines put it: its old blocks are not offered.
    for (const char* block : {"qr_code", "qr_info"})
        EXPECT_EQ(unknown->body.find(std::string("data-block=\"") + block + "\""),
                  std::string::npos)
            << block;
}

TEST_F(PdfSettingsPage, SaveStoresTheRecordTheProfileAndAHistoryEntry) {
    // The fields are chosen so that storing them changes or drops something: the type and the IBAN
    // have spaces to trim, the title size lies above its limit of 40, and the template id belongs
    // to quotes only, so a work order must ignore it without an error.
    auto res =
        post("/settings/pdf", form({{"document_type", " work_order "},
                                    {"logo_position", "top_left"},
                                    {"font_family", "Times-Roman"},
                                    {"title_size", "45"},
                                    {"body_size", "10.5"},
                                    {"provider_name", "Muster Druck AG"},
                                    {"bank_iban", " CH93 0076 2011 6238 5295 7 "},
                                    {"show_title", "1"},
                                    {"pdf_layout_json", R"({"logo": {"x": 150, "width": 50}})"},
                                    {"quote_template_id", "77"}}));
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/pdf?document_type=work_order");

    const core::PdfSettings settings = stored();
    EXPECT_EQ(settings.logo_position, "top_left");
    EXPECT_EQ(settings.font_family, "Times-Roman");
    EXPECT_EQ(settings.title_size, 40.0);
    EXPECT_EQ(settings.heading_size, 15.0);  // not posted
    EXPECT_EQ(settings.body_size, 10.5);
    // The width comes from the logo block of the posted layout, not from a field of its own. At x
    // 150 and width 50 the logo ends at 200, within the page, so neither value is clamped.
    EXPECT_EQ(settings.logo_width_mm, 50.0);
    EXPECT_FALSE(settings.quote_template_id);
    const Json options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["provider_name"], "Muster Druck AG");
    EXPECT_EQ(options["bank_iban"], "CH93 0076 2011 6238 5295 7");
    const Json& profile = options["document_profiles"]["work_order"];
    EXPECT_EQ(profile["font_family"], "Times-Roman");
    EXPECT_EQ(profile["pdf_layout"]["logo"]["x"], 150.0);
    EXPECT_EQ(profile["show_title"], true);
    EXPECT_EQ(profile["show_meta"], false);
    // Saving one type must not create a profile for another in the stored options.
    EXPECT_FALSE(options["document_profiles"].contains("quote"));

    const auto entries = history();
    // One save writes exactly one entry. Its label begins with "Vor" (before), as do those of the
    // other actions below.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor PDF-Design Zavovez bearbeiten");
    EXPECT_EQ(entries[0].source, "manual");

    // The page shows what was stored.
    auto page = client.Get("/settings/pdf?document_type=work_order");
    EXPECT_NE(page->body.find("value=\"Muster Druck AG\""), std::string::npos);
}

TEST_F(PdfSettingsPage, TypedFieldsThatAreNoNumbersChangeNothing) {
    auto res = post("/settings/pdf", form({{"title_size", "gross"}, {"provider_name", "X AG"}}));
    EXPECT_EQ(res->status, 400);
    // The template id has to be a whole number; 1.5 is refused, not cut to 1.
    res = post("/settings/pdf", form({{"quote_template_id", "1.5"}}));
    EXPECT_EQ(res->status, 400);
    // An empty history shows that the fields are checked before the entry is written, so a refused
    // request leaves no trace.
    EXPECT_TRUE(history().empty());
    auto session = server.db();
    // A loop instead of stored(), because no settings record need exist at this point and stored()
    // expects exactly one.
    for (const auto& settings : core::find_records<core::PdfSettings>(session))
        EXPECT_NE(core::merged_document_options(settings.document_options)["provider_name"],
                  "X AG");
}

TEST_F(PdfSettingsPage, LogoUploadsAreCheckedByTheirContent) {
    std::string png = zelmo::testing::test_png(120, 40, true);
    std::string exact = png;
    // Exactly 2,000,000 bytes are still accepted; too_big below has one more and is refused. The
    // padding keeps the image valid, so only the size separates the two.
    exact.resize(2'000'000, '\0');  // trailing bytes after the image end
    auto items = form({{"document_type", "quote"}});
    add_file(items, "logo_file", exact, "logo.gif");
    ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    // The type is taken from the bytes, although the file is called logo.gif; the name itself is
    // kept as sent.
    EXPECT_EQ(stored().logo_mime, "image/png");
    EXPECT_EQ(stored().logo_filename, "logo.gif");
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    // "iVBOR" is how the PNG signature begins in base64, so this finds the embedded logo whatever
    // image follows.
    EXPECT_NE(client.Get("/settings/pdf")->body.find("src=\"data:image/png;base64,iVBOR"),
              std::string::npos);

    struct Refusal {
        std::string bytes;
        std::string name;
        std::string message;
    };
    std::string too_big = png;
    too_big.resize(2'000'001, '\0');
    const std::vector<Refusal> refusals = {
        {too_big, "logo.png", "Logo ist zu gross."},
        {"GIF89a\x01\x00\x01\x00", "logo.png", "Logo muss eine PNG- oder JPEG-Datei sein."},
        {std::string("\x89PNG\r\n\x1a\n", 8) + "kaputt", "logo.png",
         "Logo muss eine PNG- oder JPEG-Datei sein."},
        {png_header(8000, 5001), "riesig.png", "Logo ist zu gross."},
    };
    const std::size_t entries_before = history().size();
    for (const auto& refusal : refusals) {
        // A harmless text field travels with each bad logo. If the upload were checked only after
        // the fields had been stored, this name would turn up in the record below.
        auto refused = form({{"provider_name", "Nicht gespeichert"}});
        add_file(refused, "logo_file", refusal.bytes, refusal.name);
        auto res = post("/settings/pdf", refused);
        ASSERT_EQ(res->status, 400) << refusal.message;
        EXPECT_NE(res->body.find(refusal.message), std::string::npos) << res->body;
    }
    EXPECT_EQ(history().size(), entries_before);
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    EXPECT_NE(core::merged_document_options(stored().document_options)["provider_name"],
              "Nicht gespeichert");

    // An empty file field keeps the logo; removal clears it after a history entry.
    auto keep = form({});
    add_file(keep, "logo_file", "", "");
    ASSERT_EQ(post("/settings/pdf", keep)->status, 303);
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    // The posted type only decides which page the redirect returns to; the logo belongs to the one
    // settings record.
    auto removed = post("/settings/pdf/logo/delete", form({{"document_type", "invoice"}}));
    ASSERT_EQ(removed->status, 303);
    EXPECT_EQ(removed->get_header_value("Location"), "/settings/pdf?document_type=invoice");
    EXPECT_TRUE(stored().logo_data.empty());
    EXPECT_EQ(stored().logo_mime, "");
    EXPECT_EQ(history().back().label, "Vor Logo entfernen");
    // Again without a logo: still an entry and the redirect.
    ASSERT_EQ(post("/settings/pdf/logo/delete", form({}))->status, 303);
    EXPECT_EQ(history().back().label, "Vor Logo entfernen");
}

// A logo too tall for its place is printed smaller; the page says so.
TEST_F(PdfSettingsPage, ATallLogoIsNoticedOnThePage) {
    // ASSERT_EQ leaves only this lambda when it fails; the test body goes on after the call.
    const auto upload = [&](int width, int height) {
        auto items = form({{"document_type", "quote"}});
        add_file(items, "logo_file", zelmo::testing::test_png(width, height, true), "logo.png");
        ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    };
    // For scale, in the built-in 34 by 15 logo block, 200 x 1200 at full width would be 204 high.
    // The 900 x 240 logo would be about 9 high and fits. It comes second so that the notice is
    // seen to disappear again.
    upload(200, 1200);
    const std::string tall = client.Get("/settings/pdf")->body;
    EXPECT_NE(tall.find("id=\"logo-size-notice\""), std::string::npos);
    EXPECT_NE(tall.find("verkleinert gedruckt"), std::string::npos);
    upload(900, 240);
    EXPECT_EQ(client.Get("/settings/pdf")->body.find("logo-size-notice"), std::string::npos);
}

TEST_F(PdfSettingsPage, FontUploadsAreParsedAndSwitchOnlyTheSavedType) {
    // Gives the quote a font of its own, so that later steps can show it untouched. It also writes
    // the single history entry counted after the refusals.
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"font_family", "Courier"}}))
                  ->status,
              303);
    struct Refusal {
        std::string bytes;
        std::string message;
    };
    std::string too_big = font_bytes();
    too_big.resize(4'000'001, '\0');
    std::string garbage(std::string("\x00\x01\x00\x00", 4));
    garbage.resize(3000, 'z');
    // The cases stop at successive checks: the size first, then the signature, then the parse. The
    // garbage carries a valid signature and so gets the last message, not the second.
    const std::vector<Refusal> refusals = {
        {too_big, "Font ist zu gross."},
        {"wOFF0000", "Font muss eine TTF-, OTF- oder TTC-Datei sein."},
        {"true0000", "Font muss eine TTF-, OTF- oder TTC-Datei sein."},
        {garbage, "Font konnte nicht gelesen werden."},
    };
    for (const auto& refusal : refusals) {
        auto items = form({{"document_type", "invoice"}});
        add_file(items, "font_file", refusal.bytes, "schrift.ttf");
        auto res = post("/settings/pdf", items);
        ASSERT_EQ(res->status, 400) << refusal.message;
        EXPECT_NE(res->body.find(refusal.message), std::string::npos) << res->body;
    }
    // A refused logo with a good font stores neither.
    auto both = form({{"document_type", "invoice"}});
    add_file(both, "logo_file", "GIF89a", "logo.gif");
    add_file(both, "font_file", font_bytes(), "schmal.ttf");
    EXPECT_EQ(post("/settings/pdf", both)->status, 400);
    EXPECT_TRUE(stored().custom_font_data.empty());
    // Still the one entry from the first save: neither the refused fonts nor the mixed upload
    // added any.
    EXPECT_EQ(history().size(), 1u);

    auto items = form({{"document_type", "invoice"}, {"font_family", "Helvetica"}});
    add_file(items, "font_file", font_bytes(), "schmal.ttf");
    ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    core::PdfSettings settings = stored();
    // The uploaded font wins over the Helvetica posted in the same form.
    EXPECT_EQ(settings.font_family, "custom");
    EXPECT_EQ(settings.custom_font_filename, "schmal.ttf");
    EXPECT_EQ(settings.custom_font_data, font_bytes());
    Json options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["document_profiles"]["invoice"]["font_family"], "custom");
    EXPECT_EQ(options["document_profiles"]["quote"]["font_family"], "Courier");

    // No type is posted, yet the invoice profile is reset below: removal has to switch the profile
    // that used the font. The quote, on Courier, keeps its choice.
    ASSERT_EQ(post("/settings/pdf/font/delete", form({}))->status, 303);
    settings = stored();
    EXPECT_TRUE(settings.custom_font_data.empty());
    EXPECT_EQ(settings.custom_font_filename, "");
    EXPECT_EQ(settings.font_family, "ArialNarrow");
    options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["document_profiles"]["invoice"]["font_family"], "ArialNarrow");
    EXPECT_EQ(options["document_profiles"]["quote"]["font_family"], "Courier");
    EXPECT_EQ(history().back().label, "Vor Schrift entfernen");
}

TEST_F(PdfSettingsPage, TextTemplatesAndTheQuoteTemplateLink) {
    // A blank name is replaced by "Textvorlage" and the body is trimmed.
    ASSERT_EQ(
        post("/settings/pdf/templates", form({{"name", "   "}, {"body", "  Hallo  "}}))->status,
        303);
    core::TextTemplate first;
    core::RecordId other_id = 0;
    {
        auto session = server.db();
        // Read before the second template is added, so front() can only be the one just created
        // through the page.
        first = core::find_records<core::TextTemplate>(session).front();
        core::User other;
        other.username = "andere";
        other.password_hash = "x";
        core::save_record(session, other);
        // other.id is usable here because save_record fills it in. The template belongs to another
        // user and serves to test access across owners.
        core::TextTemplate foreign{.owner_id = other.id, .name = "Fremd"};
        core::save_record(session, foreign);
        other_id = foreign.id;
        // Without the commit the server, working in sessions of its own, would not see the other
        // user's rows in the requests below.
        session.commit();
    }
    EXPECT_EQ(first.name, "Textvorlage");
    EXPECT_EQ(first.body, "Hallo");
    // The label uses the name as posted, here blank after trimming, so nothing follows the colon
    // although the stored name is "Textvorlage".
    EXPECT_EQ(history().back().label, "Vor Textvorlage erstellen: ");
    EXPECT_EQ(history().back().snapshot.value("history_area", ""), "text_templates");

    const std::string path = "/settings/pdf/templates/" + std::to_string(first.id);
    // A blank body is allowed and empties the template, while a form without the body field is
    // refused further down.
    ASSERT_EQ(post(path, form({{"name", " "}, {"body", " "}}))->status, 303);
    {
        auto session = server.db();
        auto changed = core::find_record<core::TextTemplate>(session, first.id);
        EXPECT_EQ(changed->name, "Textvorlage");
        EXPECT_EQ(changed->body, "");
    }
    EXPECT_EQ(history().back().label, "Vor Textvorlage bearbeiten: Textvorlage");
    // A name with a word of another area is still filed under the templates.
    ASSERT_EQ(post(path, form({{"name", "Katalog Logo Text"}, {"body", "x"}}))->status, 303);
    // Sent a second time so that the old name contains the misleading words too, not only the new
    // one.
    ASSERT_EQ(post(path, form({{"name", "Katalog Logo Text"}, {"body", "y"}}))->status, 303);
    EXPECT_EQ(history().back().snapshot.value("history_area", ""), "text_templates");

    const std::string foreign_path = "/settings/pdf/templates/" + std::to_string(other_id);
    auto foreign = post(foreign_path, form({{"name", "x"}, {"body", "y"}}));
    EXPECT_EQ(foreign->status, 404);
    EXPECT_NE(foreign->body.find("Textvorlage nicht gefunden"), std::string::npos);
    const std::size_t entries = history().size();
    // Deleting another user's template is answered like a normal delete, but nothing happens and
    // no entry is written; editing it gives 404.
    EXPECT_EQ(post(foreign_path + "/delete", form({}))->status, 303);
    EXPECT_EQ(history().size(), entries);
    EXPECT_EQ(post(path, form({{"name", "x"}}))->status, 400);  // body required

    // Linked as the quote template (other types leave the link), then removed.
    const std::string id = std::to_string(first.id);
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"quote_template_id", id}}))
                  ->status,
              303);
    EXPECT_EQ(stored().quote_template_id, first.id);
    ASSERT_EQ(
        post("/settings/pdf", form({{"document_type", "invoice"}, {"quote_template_id", "0"}}))
            ->status,
        303);
    // The 0 posted with an invoice must not clear the link, since only a quote form may change it.
    EXPECT_EQ(stored().quote_template_id, first.id);
    ASSERT_EQ(post(path + "/delete", form({}))->status, 303);
    // Removing the template also clears the link to it in the settings.
    EXPECT_FALSE(stored().quote_template_id);
    // The label still has the earlier name, so the refused edit without a body did not store "x".
    EXPECT_EQ(history().back().label, "Vor Textvorlage entfernen: Katalog Logo Text");
    // A deactivated template can be changed and removed again, and is not linked again.
    EXPECT_EQ(post(path, form({{"name", "Wieder"}, {"body", "z"}}))->status, 303);
    // The save succeeds with the id of a removed template, but the link stays empty instead of the
    // request being refused.
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"quote_template_id", id}}))
                  ->status,
              303);
    EXPECT_FALSE(stored().quote_template_id);
}

}  // namespace
}  // namespace zelmo::rendering::settings
