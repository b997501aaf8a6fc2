#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/web/request.h"
#include "app/core/web/response.h"

namespace zelmo::core {

struct User;
struct PdfSettings;

inline constexpr std::size_t PARAMETER_PAGE_SIZE = 100;

// The slice of a list that one page shows: items [first, last).
struct PageWindow {
    std::int64_t current_page = 1;
    std::int64_t total_pages = 1;
    std::size_t first = 0;
    std::size_t last = 0;
};
PageWindow page_window(std::size_t total_items, std::int64_t requested_page,
                       std::size_t page_size = PARAMETER_PAGE_SIZE);

// The paging context the template _pagination shows (current_page, total_pages,
// total_items, from_item, to_item, previous_url, next_url, links). Page links keep
// the request's query parameters in their order, without any "page", and end in page=n.
nlohmann::ordered_json pagination_context(std::size_t total_items, std::int64_t requested_page,
                                          const Request& request, std::string_view path,
                                          std::size_t page_size = PARAMETER_PAGE_SIZE);
void set_pagination_context(nlohmann::ordered_json& context, std::size_t total_items,
                            std::int64_t requested_page, const Request& request,
                            std::string_view path, std::size_t page_size = PARAMETER_PAGE_SIZE);

// The rows of one page of a list held in memory; its paging context goes to `context`.
template <class T>
std::vector<T> paginate_rows(const std::vector<T>& rows, std::int64_t requested_page,
                             const Request& request, std::string_view path,
                             nlohmann::ordered_json& context,
                             std::size_t page_size = PARAMETER_PAGE_SIZE) {
    set_pagination_context(context, rows.size(), requested_page, request, path, page_size);
    const PageWindow window = page_window(rows.size(), requested_page, page_size);
    return std::vector<T>(rows.begin() + static_cast<std::ptrdiff_t>(window.first),
                          rows.begin() + static_cast<std::ptrdiff_t>(window.last));
}

// The free-text filter of the list pages: no query or an empty one matches everything;
// otherwise the query's match_key must occur in the match_key of at least one value (no
// value counts as the empty text), so "strasse" finds "Straße" in any spelling.
bool text_matches(const std::optional<std::string>& query,
                  std::initializer_list<std::optional<std::string>> values);
bool text_matches(const std::optional<std::string>& query,
                  const std::vector<std::optional<std::string>>& values);

// The user's PDF settings, created with the default layout when missing, and moved off
// the old default layout (Helvetica, body 10, table 8.5) when they still carry it. Both
// are committed on their own, never with the caller's uncommitted work (see
// HelperSession in db/get_or_create.h for SQLite after the caller has written).
PdfSettings pdf_settings_for(DbSession& session, const User& user);

// "image/png", "image/jpeg" by the first bytes, else no value.
std::optional<std::string> detect_logo_mime(std::string_view bytes);

// One CSV field: no value is empty; numbers in their shortest round-trip form.
std::string csv_field(const nlohmann::ordered_json& value);
// Comma-separated text, every row ending in CR LF, fields quoted where needed.
std::string csv_text(const std::vector<std::string>& headings,
                     const std::vector<std::vector<nlohmann::ordered_json>>& rows);
// The same download written row by row into its one text, for long lists that should
// not be held twice (as rows and as the file).
class CsvDownload {
  public:
    explicit CsvDownload(const std::vector<std::string>& headings);
    void add_row(const std::vector<std::string>& cells);
    Response response(std::string_view filename) &&;

  private:
    std::string text_;
};

// A text cell as a spreadsheet may read it: one that begins with "=", "+", "@", a tab
// or a carriage return, or with "-" without being a number, gets a leading apostrophe,
// so it is never run as a formula. Every other text is returned as it is.
std::string csv_safe_cell(std::string_view cell);

// Content-Disposition of a download: attachment with the plain quoted name when it holds
// only safe ASCII, else the name's UTF-8 percent-encoding in filename*. No quote, line
// break or control character of a name ever reaches the header as it is.
std::string attachment_disposition(std::string_view filename);

// 200 text/csv in UTF-8 with a byte-order mark, as an attachment of that file name.
Response csv_download_response(std::string_view filename, const std::vector<std::string>& headings,
                               const std::vector<std::vector<nlohmann::ordered_json>>& rows);

}  // namespace zelmo::core
