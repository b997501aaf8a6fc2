#include "app/core/db/server_identity.h"

#include <map>
#include <memory>
#include <mutex>

#include "app/core/db/database_gate.h"
#include "app/core/db/engine.h"
#include "app/core/db/server_identity_queries.h"

namespace zelmo::core {

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result run(PGconn* connection, const char* statement) {
    Result result(PQexec(connection, statement), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        std::string message = PQerrorMessage(connection);
        if (auto end = message.find('\n'); end != std::string::npos) message.resize(end);
        throw DbError(DbError::Kind::unavailable, "Datenbankverbindung fehlgeschlagen: " + message,
                      "08006");
    }
    return result;
}

std::string cell(const Result& result, int column) {
    return PQgetisnull(result.get(), 0, column) ? std::string()
                                                : std::string(PQgetvalue(result.get(), 0, column));
}

struct SeenIdentities {
    // Held while the caches are cleared, so no other new connection serves before that.
    std::mutex mutex;
    std::map<std::string, std::string> by_address;
};

SeenIdentities& seen() {
    static SeenIdentities identities;
    return identities;
}

}  // namespace

std::string read_server_identity(PGconn* connection) {
    const Result basic = run(connection, SERVER_START_AND_DATABASE);
    std::string identity = "start " + cell(basic, 0) + "; database " + cell(basic, 1);
    // The control file's functions need pg_monitor or a grant on most servers; without them
    // the start time tells a restart, a copy put back and another server apart.
    if (cell(basic, 2) == "t")
        identity += "; system " + cell(run(connection, SERVER_SYSTEM_IDENTIFIER), 0);
    if (cell(basic, 3) == "t")
        identity += "; timeline " + cell(run(connection, SERVER_TIMELINE), 0);
    return identity;
}

bool note_server_identity(const std::string& address, const std::string& identity) {
    auto& identities = seen();
    std::lock_guard lock(identities.mutex);
    auto [at, first] = identities.by_address.try_emplace(address, identity);
    if (first || at->second == identity) return false;
    at->second = identity;
    clear_registered_caches();
    return true;
}

void check_server_identity(PGconn* connection, const std::string& address) {
    note_server_identity(address, read_server_identity(connection));
}

}  // namespace zelmo::core
