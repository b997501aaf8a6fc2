/*
 * Gives the page handlers their shared pieces: paging of lists, the free-text filter, the user's
 * PDF settings, logo detection and CSV downloads. Paging computes one window from the item count
 * and the requested page and derives from it the numbers and links for the template. The PDF
 * settings are the one part that touches the database: they are fetched or created, and rewritten
 * once if they still carry the old layout. CSV rows pass through one row writer, whether the file
 * is built from a finished table or row by row.
 */
#include "app/core/web/page_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/core/db/get_or_create.h"
#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/pdf_settings_queries.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// Page 3 of a request with q="a b" and page=2 becomes path?q=a+b&page=3: the old page is dropped,
// so the link never carries two.
std::string page_url(const Request& request, std::string_view path, std::int64_t page) {
    std::string url(path);
    url += '?';
    for (const auto& field : request.query.fields()) {
        if (field.name == "page") continue;
        // Form encoding: a blank becomes "+".
        url += url_encode(field.name, true) + "=" + url_encode(field.value, true) + "&";
    }
    url += "page=" + std::to_string(page);
    return url;
}

bool matches(const std::optional<std::string>& query, const auto& values) {
    if (!query || query->empty()) return true;
    // The query's key is built once, before the loop. With an empty list of values a non-empty
    // query matches nothing.
    const std::string needle = match_key(*query);
    for (const auto& value : values) {
        if (match_key(value.value_or("")).find(needle) != std::string::npos) return true;
    }
    return false;
}

bool carries_old_default_layout(const PdfSettings& settings) {
    return settings.font_family == "Helvetica" && settings.body_size == 10.0 &&
           settings.table_size == 8.5;
}

// The three rules that move one options map (or profile) to the new default font.
void replace_old_font_defaults(json& options) {
    auto font = options.find("font_family");
    // A missing, null or empty font counts as the old default, so the new one is written out in
    // the options.
    if (font == options.end() || font->is_null() ||
        (font->is_string() &&
         (font->get<std::string>().empty() || font->get<std::string>() == "Helvetica"))) {
        options["font_family"] = "ArialNarrow";
    }
    // A missing size reads as its old default, so it is set to 11 below just like a stored one.
    auto number_or = [&](const char* key, double fallback) {
        auto it = options.find(key);
        return it == options.end() ? fallback : safe_number(*it, fallback);
    };
    if (number_or("body_size", 10.0) == 10.0) options["body_size"] = 11;
    if (number_or("table_size", 8.5) == 8.5) options["table_size"] = 11;
}

}  // namespace

PageWindow page_window(std::size_t total_items, std::int64_t requested_page,
                       std::size_t page_size) {
    // A page size of 0 would divide by zero below.
    if (page_size == 0) page_size = 1;
    PageWindow window;
    // Rounds up: 250 items at 100 a page give (250 + 99) / 100 = 3 pages. Page 9 is then clamped
    // to 3 and shows items [200, 250). An empty list still has one page, with the window [0, 0).
    window.total_pages = std::max<std::int64_t>(
        1, static_cast<std::int64_t>((total_items + page_size - 1) / page_size));
    window.current_page = std::clamp<std::int64_t>(requested_page, 1, window.total_pages);
    window.first = static_cast<std::size_t>(window.current_page - 1) * page_size;
    window.last = std::min(window.first + page_size, total_items);
    window.first = std::min(window.first, window.last);
    return window;
}

void set_pagination_context(json& context, std::size_t total_items, std::int64_t requested_page,
                            const Request& request, std::string_view path, std::size_t page_size) {
    const PageWindow window = page_window(total_items, requested_page, page_size);
    const std::int64_t current = window.current_page;
    const std::int64_t last_page = window.total_pages;

    // Up to 7 pages are all linked. Beyond that come the first, the last and up to two on each
    // side of the current one: page 5 of 10 shows 1, 3 to 7 and 10.
    std::vector<std::int64_t> shown;
    if (last_page <= 7) {
        for (std::int64_t n = 1; n <= last_page; ++n) shown.push_back(n);
    } else {
        shown.push_back(1);
        for (std::int64_t n = current - 2; n <= current + 2; ++n) {
            if (n > 1 && n < last_page) shown.push_back(n);
        }
        shown.push_back(last_page);
    }

    json links = json::array();
    std::int64_t before = 0;
    for (std::int64_t n : shown) {
        // A jump in the numbers gets an ellipsis, even if it hides a single page, as between 1 and
        // 3. The 0 marks that no page came before.
        if (before != 0 && n > before + 1) links.push_back({{"ellipsis", true}});
        links.push_back(
            {{"page", n}, {"url", page_url(request, path, n)}, {"is_current", n == current}});
        before = n;
    }

    // Starts from an empty object, so whatever the caller put into the context earlier is gone;
    // add other keys after this call.
    context = json::object();
    context["current_page"] = current;
    context["total_pages"] = last_page;
    context["total_items"] = total_items;
    // Counted from 1 for the reader, while the window counts from 0: [200, 250) is shown as 201 to
    // 250. An empty list shows 0 to 0.
    context["from_item"] = total_items == 0 ? 0 : window.first + 1;
    context["to_item"] = window.last;
    context["previous_url"] = current > 1 ? page_url(request, path, current - 1) : "";
    context["next_url"] = current < last_page ? page_url(request, path, current + 1) : "";
    context["links"] = std::move(links);
    // Sections over an empty text still render in the template engine: flags for the template.
    context["has_previous"] = current > 1;
    context["has_next"] = current < last_page;
}

json pagination_context(std::size_t total_items, std::int64_t requested_page,
                        const Request& request, std::string_view path, std::size_t page_size) {
    json context;
    set_pagination_context(context, total_items, requested_page, request, path, page_size);
    return context;
}

bool text_matches(const std::optional<std::string>& query,
                  std::initializer_list<std::optional<std::string>> values) {
    return matches(query, values);
}

bool text_matches(const std::optional<std::string>& query,
                  const std::vector<std::optional<std::string>>& values) {
    return matches(query, values);
}

PdfSettings pdf_settings_for(DbSession& session, const User& user) {
    // Reads through the session it is handed, not the one captured from outside, as the helper
    // decides which session does the lookup.
    auto lookup = [&](DbSession& in) { return first_pdf_settings_of_owner(in, user.id); };
    PdfSettings settings = get_or_create_committed<PdfSettings>(session, lookup, [&] {
        PdfSettings fresh;
        fresh.owner_id = user.id;
        fresh.logo_position = "top_right";
        fresh.font_family = "ArialNarrow";
        fresh.logo_width_mm = 34;
        fresh.title_size = 22;
        fresh.heading_size = 15;
        fresh.body_size = 11;
        fresh.table_size = 11;
        fresh.document_options = default_document_options();
        return fresh;
    });
    // The change below replaces the font, so this test returns early on later calls and the move
    // happens once. Freshly created settings pass it as well.
    if (!carries_old_default_layout(settings)) return settings;

    settings.font_family = "ArialNarrow";
    settings.body_size = 11;
    settings.table_size = 11;
    json options = merged_document_options(settings.document_options);
    replace_old_font_defaults(options);
    // Searched only after the defaults were written: adding a key to an ordered_json object may
    // move its entries and spoil an earlier iterator.
    if (auto profiles = options.find("document_profiles");
        profiles != options.end() && profiles->is_object()) {
        json rewritten = json::object();
        for (const auto& [type, profile] : profiles->items()) {
            // A profile that is not an object becomes an empty one, which then receives the new
            // font and both sizes.
            json entry = profile.is_object() ? profile : json::object();
            replace_old_font_defaults(entry);
            rewritten[type] = std::move(entry);
        }
        *profiles = std::move(rewritten);
    }
    settings.document_options = std::move(options);
    // Like the creation: committed on its own, never with the handler's work.
    save_committed(session, settings);
    return settings;
}

std::optional<std::string> detect_logo_mime(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    return std::nullopt;
}

std::string csv_field(const json& value) {
    std::string text = value_text(value);
    // Only a comma, a quote or a line break forces quoting. Quotes inside are doubled, so a"b
    // becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// One CSV line of texts or JSON cells, CRLF at its end.
template <class Fields>
void append_csv_row(std::string& text, const Fields& fields) {
    bool first = true;
    for (const auto& field : fields) {
        if (!first) text += ',';
        text += csv_field(json(field));
        first = false;
    }
    text += "\r\n";
}

std::string csv_text(const std::vector<std::string>& headings,
                     const std::vector<std::vector<json>>& rows) {
    std::string text;
    append_csv_row(text, headings);
    for (const auto& row : rows) append_csv_row(text, row);
    return text;
}

// The byte-order mark must be the first bytes of the file, so it goes in before the heading row.
CsvDownload::CsvDownload(const std::vector<std::string>& headings) : text_("\xEF\xBB\xBF") {
    append_csv_row(text_, headings);
}

void CsvDownload::add_row(const std::vector<std::string>& cells) { append_csv_row(text_, cells); }

// Moves the text out instead of copying it, so it can only be called on an object given up with
// std::move, and as its last use.
Response CsvDownload::response(std::string_view filename) && {
    Response response;
    response.status = 200;
    response.content_type = "text/csv; charset=utf-8";
    response.body = std::move(text_);
    response.set_header("Content-Disposition", attachment_disposition(filename));
    return response;
}

std::string csv_safe_cell(std::string_view cell) {
    if (cell.empty()) return std::string();
    const char first = cell.front();
    // A leading minus is let through when the whole cell reads as a number: "-5" stays, "-A1"
    // becomes "'-A1". A leading plus always gets the apostrophe.
    const bool risky = first == '=' || first == '+' || first == '@' || first == '\t' ||
                       first == '\r' || (first == '-' && !parse_number(cell));
    return risky ? "'" + std::string(cell) : std::string(cell);
}

std::string attachment_disposition(std::string_view filename) {
    static constexpr std::string_view SAFE = "-_.~!*'()";
    std::string quoted;
    bool plain = true;
    for (unsigned char c : filename) {
        // isalnum follows the locale, so the bound keeps it to ASCII, and the unsigned char keeps
        // bytes above 127 from reaching it as negative values.
        if ((std::isalnum(c) != 0 && c < 0x80) ||
            SAFE.find(static_cast<char>(c)) != std::string_view::npos) {
            quoted.push_back(static_cast<char>(c));
        } else {
            // One such byte switches the whole name to the encoded form. A blank is enough: "my
            // file.csv" is sent as my%20file.csv, and "ü" as its two bytes %C3%BC.
            plain = false;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            quoted += hex;
        }
    }
    if (plain) return "attachment; filename=\"" + quoted + "\"";
    return "attachment; filename*=utf-8''" + quoted;
}

Response csv_download_response(std::string_view filename, const std::vector<std::string>& headings,
                               const std::vector<std::vector<json>>& rows) {
    Response response;
    response.status = 200;
    response.content_type = "text/csv; charset=utf-8";
    response.body = "\xEF\xBB\xBF" + csv_text(headings, rows);
    response.set_header("Content-Disposition", attachment_disposition(filename));
    return response;
}

}  // namespace zelmo::core
