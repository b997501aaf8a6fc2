// Clients that end their sending side once the request is sent (HTTP/1.0 tools, health
// checks, some proxies) get the whole answer, and what they asked for is stored.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using zelmo::testing::LoopbackSocket;

// Runs each test once per database dialect against a full backend with one signed-in user. The
// tests send a request through half_closed and then read the database through customers, so they
// see what was stored and not merely what was answered.
class HalfClose : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        std::map<std::string, std::string> settings = {
            {"ZELMO_MODE", "web"},
            {"SECRET_KEY", "half close test secret"},
            {"DATA_ENCRYPTION_KEY", "half close test data key"},
            {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "half.db").string();
        } else {
            auto url = postgres_test_url();
            // The address is dereferenced right below, so without one the set-up must not go on.
            if (!url) ZELMO_POSTGRES_MISSING();
            settings["DATABASE_URL"] = *url;
            // The PostgreSQL server may be shared, so each set-up gets a schema name of its own
            // and asks the backend to create it; SQLite uses a fresh file instead.
            settings["DB_SCHEMA"] = unique_name("half_close");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        server_ = std::make_unique<BackendServer>(settings);
        DbSession session = server_->db();
        User record;
        record.username = "anna";
        record.password_hash = "x";
        save_record(session, record);
        // Committed so that the server's own sessions can see the user. The id is kept afterwards
        // for the session cookie and the owner filter.
        session.commit();
        user_ = record.id;
    }

    // Sends the request, ends the sending side and reads the answer to its end.
    std::string half_closed(const std::string& method, const std::string& target,
                            const std::string& content_type = "", const std::string& body = "",
                            const std::string& version = "HTTP/1.1") {
        // The cookie signs the request in as the stored user, and the matching Origin lets a POST
        // through the origin guard.
        std::string request = method + " " + target + " " + version +
                              "\r\nHost: " + server_->host() + "\r\nOrigin: " + server_->origin() +
                              "\r\nCookie: " + server_->session_cookie({{"user_id", user_}}) +
                              "\r\n";
        // Content-Length tells the server where the body ends, so the end of the sending side is
        // not needed to mark it.
        if (!body.empty()) {
            request += "Content-Type: " + content_type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "\r\n" + body;
        const std::string host = server_->host();
        LoopbackSocket socket(std::stoi(host.substr(host.find(':') + 1)));
        EXPECT_TRUE(socket.send_all(request));
        ::shutdown(socket.fd(), SHUT_WR);
        return socket.receive_all();
    }

    // Opens a new session for each call and therefore reads committed data. The order by id makes
    // the last element the customer added last.
    std::vector<Customer> customers() {
        DbSession session = server_->db();
        return find_records<Customer>(session, "owner_id = :owner ORDER BY id", {{"owner", user_}});
    }

    // Without a line break find returns npos and the whole answer comes back, so a cut-off answer
    // still shows up in the failure message.
    static std::string status_line(const std::string& answer) {
        return answer.substr(0, answer.find("\r\n"));
    }

    // Declared before the server so that it is destroyed after it; the SQLite file lies in this
    // folder.
    zelmo::testing::TempDir dir_;
    std::unique_ptr<BackendServer> server_;
    RecordId user_ = 0;
};

TEST_P(HalfClose, PagesAreAnsweredWhole) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        const std::string answer = half_closed("GET", "/customers?q=Anna", "", "", version);
        // The answer must use the HTTP version of the request. Together with the closing html tag
        // below, this checks both ends of the page.
        EXPECT_EQ(status_line(answer), std::string(version) + " 200 OK") << answer.substr(0, 300);
        EXPECT_TRUE(answer.ends_with("</html>\n") || answer.ends_with("</html>")) << answer;
    }
}

TEST_P(HalfClose, ACreatedCustomerIsStored) {
    // The form decoding turns "+" into a blank and %40 into "@", so the stored name is "Halb
    // Geschlossen AG".
    const std::string answer =
        half_closed("POST", "/customers", "application/x-www-form-urlencoded",
                    "customer=Halb+Geschlossen+AG&customer_email=a%40b.ch");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 303 See Other") << answer;
    const auto stored = customers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Halb Geschlossen AG");
}

// The list alone comes to more than 100 kB, so there is far more to receive and to store than with
// a single customer, while the client has already ended its sending side.
TEST_P(HalfClose, AnImportOfFiveThousandCustomersIsStored) {
    std::string list;
    for (int i = 0; i < 5000; ++i) {
        // Commas go between the entries, as JSON allows none after the last.
        if (i > 0) list += ',';
        list += "{\"name\": \"Kunde " + std::to_string(i) + "\"}";
    }
    const std::string file =
        "{\"format\": \"zelmo_zavovez_customers\", \"customers\": [" + list + "]}";
    const std::string boundary = "grenze42";
    // In multipart data each delimiter is "--" plus the boundary, and the last one ends in "--" as
    // well. The line break before it belongs to the delimiter, not to the file.
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"import_file\"; "
                             "filename=\"kunden.json\"\r\nContent-Type: application/json\r\n\r\n" +
                             file + "\r\n--" + boundary + "--\r\n";
    const std::string answer =
        half_closed("POST", "/customers/import", "multipart/form-data; boundary=" + boundary, body);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 303 See Other") << answer;
    const auto stored = customers();
    ASSERT_EQ(stored.size(), 5000u);
    // Counting starts at 0, so the last of the 5000 is number 4999.
    EXPECT_EQ(stored.back().name, "Kunde 4999");
}

// The dialect's name becomes part of the test name, so a failure shows which database it belongs
// to.
INSTANTIATE_TEST_SUITE_P(Dialects, HalfClose,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

}  // namespace
}  // namespace zelmo::core::testing
