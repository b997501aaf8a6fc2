#include "app/core/db/engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace zelmo::core {

// ---- values ---------------------------------------------------------------

std::string datetime_text(DateTime value) {
    auto days = std::chrono::floor<std::chrono::days>(value);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss<std::chrono::seconds> hms{value - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

namespace {

DateTime from_tm(const std::tm& t) {
    namespace c = std::chrono;
    auto date = c::year{t.tm_year + 1900} / c::month{static_cast<unsigned>(t.tm_mon + 1)} /
                c::day{static_cast<unsigned>(t.tm_mday)};
    return c::sys_days{date} + c::hours{t.tm_hour} + c::minutes{t.tm_min} + c::seconds{t.tm_sec};
}

std::optional<DateTime> parse_datetime_text(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string copy(text.substr(0, 19));
    int n = std::sscanf(copy.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n < 3) return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = n >= 4 ? h : 0;
    t.tm_min = n >= 5 ? mi : 0;
    t.tm_sec = n >= 6 ? s : 0;
    return from_tm(t);
}

}  // namespace

std::optional<std::string> SqlRow::text(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
    if (auto p = std::get_if<DateTime>(&v)) return datetime_text(*p);
    return std::nullopt;
}

std::optional<std::int64_t> SqlRow::integer(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(*p, &used);
            if (used == p->size()) return n;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<double> SqlRow::number(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            return std::stod(*p);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<bool> SqlRow::flag(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    if (auto p = std::get_if<std::string>(&v)) return *p == "1" || *p == "t" || *p == "true";
    return std::nullopt;
}

std::optional<DateTime> SqlRow::datetime(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<DateTime>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return parse_datetime_text(*p);
    return std::nullopt;
}

// ---- pool -----------------------------------------------------------------

struct DbSession::Connection {
    std::unique_ptr<soci::session> sql;
};

struct Engine::Pool {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::unique_ptr<soci::session>> idle;
    std::size_t open = 0;
};

namespace {

std::string sqlite_connect_string(const EngineOptions& options) {
    std::string path;
    for (char c : options.connect_string) {
        if (c == '"') path.push_back('\\');
        path.push_back(c);
    }
    return "db=\"" + path + "\" timeout=" + std::to_string(options.sqlite_busy_timeout_seconds);
}

}  // namespace

Engine::Engine(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    if (options_.connection.dialect == Dialect::postgresql) schema_ = options_.db_schema;
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(Options options) {
    return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

std::shared_ptr<Engine> Engine::create(const DatabaseSettings& settings) {
    Options options;
    options.connection = engine_options_for(settings.database_url);
    options.db_schema = settings.db_schema;
    return create(std::move(options));
}

std::optional<std::string> Engine::sqlite_path() const {
    if (dialect() != Dialect::sqlite || options_.connection.sqlite_path == ":memory:")
        return std::nullopt;
    return options_.connection.sqlite_path;
}

std::string Engine::table(std::string_view name) const {
    if (schema_.empty()) return std::string(name);
    return quoted_identifier(schema_, "DB_SCHEMA") + "." + std::string(name);
}

std::size_t Engine::idle_connections() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

void Engine::close_idle_connections() {
    std::deque<std::unique_ptr<soci::session>> closing;
    {
        std::lock_guard lock(pool_->mutex);
        closing.swap(pool_->idle);
        pool_->open -= closing.size();
    }
    pool_->available.notify_all();
    closing.clear();  // outside the lock: closing a connection may take a moment
}

DbSession Engine::session() { return DbSession(shared_from_this()); }

DbSession get_db(Engine& engine) { return engine.session(); }

std::string postgres_search_path_statement(std::string_view db_schema) {
    return "SET search_path TO " + quoted_identifier(db_schema, "DB_SCHEMA") + ", public";
}

// ---- session --------------------------------------------------------------

DbSession::DbSession(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), gate_hold_(database_gate().enter_shared()) {}
DbSession::DbSession(DbSession&&) noexcept = default;
DbSession& DbSession::operator=(DbSession&& other) noexcept {
    if (this != &other) {
        close();
        engine_ = std::move(other.engine_);
        connection_ = std::move(other.connection_);
        gate_hold_ = std::move(other.gate_hold_);
    }
    return *this;
}
DbSession::~DbSession() { close(); }

Dialect DbSession::dialect() const { return engine_->dialect(); }
bool DbSession::in_transaction() const { return connection_ != nullptr; }

DbSession::Connection& DbSession::connection() {
    if (connection_) return *connection_;
    if (!gate_hold_.holds()) gate_hold_ = database_gate().enter_shared();
    Engine::Pool& pool = *engine_->pool_;
    std::unique_ptr<soci::session> sql;
    {
        std::unique_lock lock(pool.mutex);
        if (!pool.available.wait_for(lock, std::chrono::seconds(30), [&] {
                return !pool.idle.empty() || pool.open < engine_->options_.max_connections;
            }))
            throw std::runtime_error("Keine freie Datenbankverbindung (Zeitlimit erreicht).");
        if (!pool.idle.empty()) {
            sql = std::move(pool.idle.front());
            pool.idle.pop_front();
        } else {
            ++pool.open;
        }
    }
    try {
        if (sql && !sql->is_connected()) sql.reset();
        if (!sql) {
            const auto& options = engine_->options_.connection;
            if (options.dialect == Dialect::sqlite) {
                sql =
                    std::make_unique<soci::session>(soci::sqlite3, sqlite_connect_string(options));
            } else {
                sql = std::make_unique<soci::session>(soci::postgresql, options.connect_string);
                if (!engine_->schema_.empty())
                    *sql << postgres_search_path_statement(engine_->schema_);
            }
        }
        sql->begin();
    } catch (...) {
        std::lock_guard lock(pool.mutex);
        --pool.open;
        pool.available.notify_one();
        throw;
    }
    connection_ = std::make_unique<Connection>();
    connection_->sql = std::move(sql);
    return *connection_;
}

void DbSession::release(bool commit) {
    if (!connection_) return;
    std::unique_ptr<soci::session> sql = std::move(connection_->sql);
    connection_.reset();
    bool healthy = true;
    std::exception_ptr failure;
    try {
        if (commit)
            sql->commit();
        else
            sql->rollback();
    } catch (...) {
        healthy = false;
        if (commit) failure = std::current_exception();
        try {
            if (commit) sql->rollback();
        } catch (...) {
        }
    }
    Engine::Pool& pool = *engine_->pool_;
    {
        std::lock_guard lock(pool.mutex);
        if (healthy)
            pool.idle.push_back(std::move(sql));
        else
            --pool.open;
    }
    pool.available.notify_one();
    if (!healthy) sql.reset();  // a connection whose transaction state is unknown is not reused
    if (failure) std::rethrow_exception(failure);
}

void DbSession::commit() { release(true); }
void DbSession::rollback() { release(false); }
void DbSession::close() {
    if (!engine_) return;
    try {
        release(false);
    } catch (...) {
    }
    gate_hold_.release();
}

namespace {

// Runs a statement as a one-time query: on PostgreSQL SOCI then sends it with
// PQexecParams (or PQexec) and never prepares it on the server, so a pooler
// in front of the server works.
struct Bound {
    std::deque<long long> integers;
    std::deque<double> numbers;
    std::deque<std::string> texts;
    std::deque<int> flags;
    std::deque<soci::indicator> indicators;
};

void bind_params(soci::statement& st, Bound& bound, const SqlParams& params) {
    for (const auto& param : params) {
        if (auto p = std::get_if<std::int64_t>(&param)) {
            st.exchange(soci::use(bound.integers.emplace_back(*p)));
        } else if (auto p = std::get_if<double>(&param)) {
            st.exchange(soci::use(bound.numbers.emplace_back(*p)));
        } else if (auto p = std::get_if<std::string>(&param)) {
            st.exchange(soci::use(bound.texts.emplace_back(*p)));
        } else if (auto p = std::get_if<bool>(&param)) {
            st.exchange(soci::use(bound.flags.emplace_back(*p ? 1 : 0)));
        } else if (auto p = std::get_if<DateTime>(&param)) {
            st.exchange(soci::use(bound.texts.emplace_back(datetime_text(*p))));
        } else {
            st.exchange(
                soci::use(bound.texts.emplace_back(), bound.indicators.emplace_back(soci::i_null)));
        }
    }
}

SqlValue cell(const soci::row& row, std::size_t i) {
    if (row.get_indicator(i) == soci::i_null) return std::monostate{};
    switch (row.get_properties(i).get_data_type()) {
        case soci::dt_string:
            return row.get<std::string>(i);
        case soci::dt_integer:
            return static_cast<std::int64_t>(row.get<int>(i));
        case soci::dt_long_long:
            return static_cast<std::int64_t>(row.get<long long>(i));
        case soci::dt_unsigned_long_long:
            return static_cast<std::int64_t>(row.get<unsigned long long>(i));
        case soci::dt_double:
            return row.get<double>(i);
        case soci::dt_date:
            return from_tm(row.get<std::tm>(i));
        default:
            return std::monostate{};
    }
}

}  // namespace

std::vector<SqlRow> DbSession::query(std::string_view sql_text, const SqlParams& params) {
    soci::session& sql = *connection().sql;
    soci::row row;
    Bound bound;
    soci::statement st(sql);
    st.exchange(soci::into(row));
    bind_params(st, bound, params);
    st.alloc();
    st.prepare(std::string(sql_text), soci::details::st_one_time_query);
    st.define_and_bind();
    std::vector<SqlRow> rows;
    bool got = st.execute(true);
    while (got) {
        SqlRow out;
        out.values.reserve(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) out.values.push_back(cell(row, i));
        rows.push_back(std::move(out));
        got = st.fetch();
    }
    return rows;
}

std::optional<SqlRow> DbSession::query_one(std::string_view sql_text, const SqlParams& params) {
    auto rows = query(sql_text, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t DbSession::execute(std::string_view sql_text, const SqlParams& params) {
    soci::session& sql = *connection().sql;
    Bound bound;
    soci::statement st(sql);
    bind_params(st, bound, params);
    st.alloc();
    st.prepare(std::string(sql_text), soci::details::st_one_time_query);
    st.define_and_bind();
    st.execute(true);
    return st.get_affected_rows();
}

// ---- schema bootstrap -----------------------------------------------------

void bootstrap_schema(const DatabaseSettings& settings) {
    if (!settings.db_create_schema || settings.db_schema.empty() ||
        dialect_of(settings.database_url) != Dialect::postgresql)
        return;
    const std::string schema = quoted_identifier(settings.db_schema, "DB_SCHEMA");
    const std::string role =
        settings.db_app_role.empty() ? "" : quoted_identifier(settings.db_app_role, "DB_APP_ROLE");
    const bool with_admin = !settings.admin_database_url.empty();
    try {
        const std::string url = build_database_url(
            with_admin ? settings.admin_database_url : settings.database_url, settings.db_schema);
        Engine::Options options;
        options.connection = engine_options_for(url);
        options.max_connections = 1;
        auto admin =
            Engine::create(std::move(options));  // short-lived: closed when it goes out of scope
        DbSession session = admin->session();
        auto found = session.query(
            "SELECT schema_name FROM information_schema.schemata WHERE schema_name = :schema",
            {settings.db_schema});
        if (found.empty()) session.execute("CREATE SCHEMA IF NOT EXISTS " + schema);
        if (with_admin && !role.empty()) {
            session.execute("GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + role);
            session.execute("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " +
                            schema + " TO " + role);
            session.execute("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA " + schema +
                            " TO " + role);
            session.execute("ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
                            " GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + role);
            session.execute("ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
                            " GRANT USAGE, SELECT, UPDATE ON SEQUENCES TO " + role);
        }
        session.commit();
    } catch (const std::exception&) {
        if (with_admin) throw;
        throw std::runtime_error(
            "Schema '" + settings.db_schema + "' could not be created with app DB user '" +
            settings.db_app_role +
            "'. Set DB_ADMIN_DATABASE_URL or create the schema once as Supabase owner.");
    }
}

void ensure_schema(Engine& engine, const DatabaseSettings& settings) {
    if (engine.schema().empty()) return;
    bootstrap_schema(settings);
    DbSession session = engine.session();
    session.execute(postgres_search_path_statement(engine.schema()));
    session.commit();
}

}  // namespace zelmo::core
