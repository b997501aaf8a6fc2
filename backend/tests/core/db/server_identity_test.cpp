// The identity a new PostgreSQL connection reads, and the cache clears run when a process
// finds another server under an address than the one its caches were read from.

#include "app/core/db/server_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/core/db/database_gate.h"
#include "core/db/db_test_support.h"
#include "support/server_required.h"

namespace zelmo::core {
namespace {

std::atomic<int>& clears() {
    static std::atomic<int> count{0};
    return count;
}

TEST(ServerIdentity, AnotherIdentityUnderAnAddressClearsEveryCacheOnce) {
    static const bool registered = [] {
        register_cache_clear([] { ++clears(); });
        return true;
    }();
    (void)registered;
    const std::string here = "postgresql://identity-test-" + std::to_string(::getpid()) + "/a";
    const std::string there = here + "b";
    struct Step {
        const std::string* address;
        const char* identity;
        bool differs;
    };
    const Step steps[] = {
        {&here, "start 1; database 5", false},   // the first seen clears nothing
        {&here, "start 1; database 5", false},   // the same server
        {&here, "start 2; database 5", true},    // restarted
        {&there, "start 9; database 7", false},  // another address, first seen
        {&here, "start 2; database 6", true},    // restored under another oid
        {&here, "start 2; database 6", false},
    };
    for (const Step& step : steps) {
        const int before = clears().load();
        EXPECT_EQ(note_server_identity(*step.address, step.identity), step.differs)
            << step.identity;
        EXPECT_EQ(clears().load() - before, step.differs ? 1 : 0) << step.identity;
    }
}

TEST(ServerIdentity, ReadsTheStartTimeTheDatabaseAndTheControlFile) {
    const auto url = testing::postgres_test_url();
    if (!url) ZELMO_SERVER_MISSING("ZELMO_TEST_PG_URL is not set (scripts/start-postgres)");
    const auto connect = [&] {
        return std::unique_ptr<PGconn, decltype(&PQfinish)>(PQconnectdb(url->c_str()), &PQfinish);
    };
    auto first = connect();
    auto second = connect();
    ASSERT_EQ(PQstatus(first.get()), CONNECTION_OK) << PQerrorMessage(first.get());
    ASSERT_EQ(PQstatus(second.get()), CONNECTION_OK);
    const std::string identity = read_server_identity(first.get());
    EXPECT_EQ(identity.rfind("start 20", 0), 0u) << identity;
    EXPECT_NE(identity.find("; database "), std::string::npos) << identity;
    // The test server's role may read the control file.
    EXPECT_NE(identity.find("; system "), std::string::npos) << identity;
    EXPECT_NE(identity.find("; timeline "), std::string::npos) << identity;
    EXPECT_EQ(read_server_identity(second.get()), identity);
}

}  // namespace
}  // namespace zelmo::core
