#pragma once

// The write intent follows the route: a reading route (GET, or one declared `read_only`) never
// opens a writing transaction and stores nothing; SQLite's writer starts with BEGIN IMMEDIATE.
// Every place that shows an invoice's payment status (its list, page, PDF, Word file and the
// CSV export) shows `sync_invoice_payment_status`'s, computed for the answer, never the stored
// column; the changes of payments, due date and status store it.
// tests/sales/reading_routes_test.cpp walks every GET route of the table and fails on a
// writing statement. A route that only reads statement by statement (`without_transaction`,
// the dashboard) runs its session without any transaction.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/web/request_context.h"
#include "app/core/web/response.h"
#include "app/core/web/route_limits.h"

namespace zelmo::core {

using Handler = std::function<Response(RequestContext&)>;

enum class ParamSource { query, form };
// `decimal` and `money` read numbers as people type them here ("0,45", "1'000",
// "1’000.50"), at most 1e12 in magnitude; the refusal names the field by its label.
enum class ParamType { text, integer, decimal, money, boolean, text_list, upload };

// The most characters (code points) a declared text or list entry may hold: a longer
// one answers 400 "<Feld> ist zu lang." and the handler never runs, so nothing is
// stored and no redirect ever carries it.
inline constexpr std::size_t LONG_TEXT_MAX_CHARS = 20000;
inline constexpr std::size_t NAME_MAX_CHARS = 240;
inline constexpr std::size_t JSON_TEXT_MAX_CHARS = 1000000;  // a form field holding JSON
// A text that only names a stored record (which may predate the caps).
inline constexpr std::size_t LOOKUP_TEXT_MAX_CHARS = 1000000;

// A declared query or form parameter. Without a default it is required, unless
// it is optional (then an absent value is no value). A list is never required.
struct ParamDecl {
    std::string name;
    ParamSource source = ParamSource::query;
    ParamType type = ParamType::text;
    bool required = true;
    std::optional<std::string> default_text;      // converted like a posted value
    std::size_t max_chars = LONG_TEXT_MAX_CHARS;  // texts and list entries
    std::string label = {};                       // the field in messages; the name when empty
};

ParamDecl query_param(std::string name, ParamType type,
                      std::optional<std::string> default_text = {});
ParamDecl query_optional(std::string name, ParamType type);
ParamDecl form_param(std::string name, ParamType type,
                     std::optional<std::string> default_text = {});
ParamDecl form_optional(std::string name, ParamType type);
ParamDecl form_list(std::string name);
ParamDecl upload_param(std::string name, bool required = false);
// A name the user types (of a record, a category, a type): a form text of at most
// NAME_MAX_CHARS characters, named by its German label in the refusal.
ParamDecl name_param(std::string name, std::string label,
                     std::optional<std::string> default_text = {});
// A number field (decimal), refused as "<subject> ist keine Zahl." / "… ist zu gross".
ParamDecl number_param(std::string name, std::string subject,
                       std::optional<std::string> default_text = {});
ParamDecl number_optional(std::string name, std::string subject);
// The same declaration with another cap and label.
ParamDecl capped(ParamDecl decl, std::size_t max_chars, std::string label = {});

// A form field that a handler reads itself, with its own cap and label. Every other
// posted field that the route does not declare is held to the route's
// form_text_max_chars. Both are checked with the declared parameters, before the
// handler runs.
struct TextCap {
    std::string field;
    std::size_t max_chars = NAME_MAX_CHARS;
    std::string label;
};

// The most a route reads of a body, and what it answers beyond that.
struct BodyLimit {
    std::size_t max_bytes = 8 * 1024 * 1024;
    int status = 413;
    std::string message = "Die Anfrage ist zu gross.";
};

// The most one file part of a field may hold (the owning page's own limit and message).
struct UploadLimit {
    std::string field;
    std::size_t max_bytes = 0;
    std::string message;
    int status = 400;
};

struct Route {
    std::string method;  // "GET", "POST", "OPTIONS"
    std::string
        path;  // template: literal segments and {name}; names ending in _id are whole numbers
    std::string name;  // the handler's name
    Handler handler;
    std::vector<ParamDecl> params = {};
    BodyLimit body_limit = {};
    std::vector<UploadLimit> upload_limits = {};
    std::vector<TextCap> text_caps = {};
    std::size_t form_text_max_chars = LONG_TEXT_MAX_CHARS;  // 0: no cap
    // Stores nothing whatever its method (a preview): its database session is a reading
    // one, so such requests run side by side instead of one after another.
    bool read_only = false;
    // A page that only reads, statement by statement: on PostgreSQL its session runs without
    // a transaction (DbSession::read_without_transaction). Implies read_only.
    bool without_transaction = false;
    // What its time limit is taken from; unset: from the path (route_kind_of_path).
    std::optional<RouteKind> kind = {};
};

// Outcome of looking a request up in the table.
struct RouteMatch {
    const Route* route = nullptr;                    // set when path and method match
    std::map<std::string, std::string> path_values;  // raw texts of the path parameters
    bool path_matched = false;  // some route has this path (405 when route is null)
};

// The ordered route table. Each subsystem adds its routes under their position in the
// table, in any order; the first route (lowest position) whose path and method match wins.
class RouteTable {
  public:
    // Throws std::logic_error when the position is taken or the template is malformed.
    void add(int position, Route route);

    RouteMatch match(std::string_view method, std::string_view path) const;
    std::size_t size() const { return routes_.size(); }

    // The table as it stands, by position: what the route-table test compares.
    struct Listed {
        int position;
        std::string method;
        std::string path;
        std::string name;
    };
    std::vector<Listed> listing() const;

    // Converts the path parameters and the declared parameters; throws HttpError(400)
    // with a German message for a missing or unreadable value.
    static ParamValues validate(const Route& route, const RouteMatch& match,
                                const Request& request);

  private:
    struct Entry {
        Route route;
        std::vector<std::string> segments;  // "{name}" for parameters
    };
    std::map<int, Entry> routes_;
};

// One row of the fixed route table: where a handler sits and who owns it.
struct RouteRow {
    int position;
    std::string_view method;
    std::string_view path;
    std::string_view handler;  // the name modules bind
    std::string_view owner;    // the module, as its folder ("core/general")
};

// What a module gives for one handler name: the handler and the input it declares.
// Method and path come from the route table, never from the module.
struct RouteBinding {
    Handler handler;
    std::vector<ParamDecl> params = {};
    BodyLimit body_limit = {};
    std::vector<UploadLimit> upload_limits = {};
    std::vector<TextCap> text_caps = {};
    std::size_t form_text_max_chars = LONG_TEXT_MAX_CHARS;  // 0: no cap
    bool read_only = false;                                 // see Route::read_only
    bool without_transaction = false;                       // see Route::without_transaction
};

// Handler name -> binding, filled by the modules' registrars.
class RouteBindings {
  public:
    // Throws std::logic_error when the name is bound already or the handler is empty.
    void bind(std::string name, RouteBinding binding);
    const RouteBinding* find(std::string_view name) const;
    std::vector<std::string> names() const;

  private:
    std::map<std::string, RouteBinding, std::less<>> bindings_;
};

// Adds each row whose handler is bound, at its position. Rows without a binding are
// left out. Throws std::logic_error for a binding that names no row (a typing error
// would otherwise leave a page unreachable without a word).
void add_bound_routes(RouteTable& routes, std::span<const RouteRow> rows,
                      const RouteBindings& bindings);

// Splits "/a/b" into {"a", "b"}; "/" gives {""}.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace zelmo::core
