// Which failures are the database being away (the frame answers 503 with Retry-After): every
// connection-exception SQLSTATE (class 08) and every server-going-away one (57P0x), libpq's and
// a pooler's words for a lost connection on errors that carry no SQLSTATE, and nothing else.

#include <gtest/gtest.h>
#include <soci/postgresql/soci-postgresql.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/db/statement_errors.h"
#include "app/core/db/storage_failures.h"

namespace zelmo::core::testing {
namespace {

struct StateCase {
    const char* sqlstate;
    StorageFailure expected;
};

// Every SQLSTATE is seen the three ways it reaches the frame: as a runner's DbError (its
// kind from postgres_error_kind), as a DbError whose kind was not set, and as SOCI's own
// PostgreSQL error that left a runner unconverted.
TEST(UnavailableErrors, EachConnectionAndShutdownStateIsUnavailableAndNoOtherIs) {
    const std::vector<StateCase> cases = {
        {"08000", StorageFailure::unavailable},  // connection_exception
        {"08001", StorageFailure::unavailable},  // sqlclient_unable_to_establish_sqlconnection
        {"08003", StorageFailure::unavailable},  // connection_does_not_exist
        {"08004",
         StorageFailure::unavailable},  // sqlserver_rejected_establishment_of_sqlconnection
        {"08006", StorageFailure::unavailable},  // connection_failure
        {"08007", StorageFailure::unavailable},  // transaction_resolution_unknown
        {"08P01", StorageFailure::unavailable},  // protocol_violation (a pooler's "crashed?")
        {"57P01", StorageFailure::unavailable},  // admin_shutdown
        {"57P02", StorageFailure::unavailable},  // crash_shutdown
        {"57P03", StorageFailure::unavailable},  // cannot_connect_now
        {"57P04", StorageFailure::unavailable},  // database_dropped
        {"57P05", StorageFailure::unavailable},  // idle_session_timeout
        {"53300", StorageFailure::unavailable},  // too_many_connections
        {"53100", StorageFailure::disk_full},    // disk_full
        {"57014", StorageFailure::none},         // query_canceled
        {"57000", StorageFailure::none},         // operator_intervention
        {"23505", StorageFailure::none},         // unique_violation
        {"40001", StorageFailure::none},         // serialization_failure
        {"40P01", StorageFailure::none},         // deadlock_detected
        {"53200", StorageFailure::none},         // out_of_memory
        {"55P03", StorageFailure::none},         // lock_not_available
        {"42P01", StorageFailure::none},         // undefined_table
        {"0A000", StorageFailure::none},         // feature_not_supported (a stale plan)
        {"26000", StorageFailure::none},         // invalid_sql_statement_name
        {"", StorageFailure::none},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.sqlstate);
        const DbError::Kind kind = postgres_error_kind(c.sqlstate, nullptr);
        EXPECT_EQ(storage_failure_of(DbError(kind, "Fehler", c.sqlstate)), c.expected);
        if (*c.sqlstate == '\0') continue;
        EXPECT_EQ(storage_failure_of(soci::postgresql_soci_error("Fehler", c.sqlstate)),
                  c.expected);
    }
}

struct WordsCase {
    const char* message;
    bool lost;
};

// libpq's and pgbouncer's texts for a connection that is gone, as they reach the frame on a
// DbError without its kind or on a library's plain error; the pooler's and server's other
// refusals and a statement's own failures are no lost connection.
TEST(UnavailableErrors, EachLostConnectionWordingIsUnavailableAndNoOtherIs) {
    const std::vector<WordsCase> cases = {
        {"ERROR:  server conn crashed?", true},
        {"server closed the connection unexpectedly\n\tThis probably means the server "
         "terminated abnormally\n\tbefore or while processing the request.",
         true},
        {"no connection to the server", true},
        {"could not receive data from server: Connection reset by peer", true},
        {"could not send data to server: Broken pipe", true},
        {"connection not open", true},
        {"FATAL:  terminating connection due to administrator command", true},
        {"ERROR:  canceling statement due to user request", false},
        {"ERROR:  canceling statement due to statement timeout", false},
        {"ERROR:  duplicate key value violates unique constraint \"kunden_pkey\"", false},
        {"ERROR:  relation \"zavovez_server\" does not exist", false},
        {"ERROR:  permission denied for table zavovez_customers", false},
        {"ERROR:  prepared statement \"zs1\" does not exist", false},
    };
    for (const WordsCase& c : cases) {
        SCOPED_TRACE(c.message);
        const StorageFailure expected = c.lost ? StorageFailure::unavailable : StorageFailure::none;
        EXPECT_EQ(storage_failure_of(DbError(DbError::Kind::other,
                                             std::string(c.message) + "; statement: SELECT 1")),
                  expected);
        EXPECT_EQ(storage_failure_of(std::runtime_error(c.message)), expected);
    }
}

}  // namespace
}  // namespace zelmo::core::testing
