/*
 * Feeds argument lists to parse_backend_command_line and checks which alternative of the returned
 * variant comes back. Accepted lists yield BackendOptions with a host and a port. Refusals and
 * help requests yield a CommandLineExit with an exit status and the text for the error or output
 * stream. The cases sit in tables, so a new form is usually one more row.
 */
#include "app/core/platform/command_line.h"

#include <gtest/gtest.h>

using zelmo::core::BackendOptions;
using zelmo::core::CommandLineExit;
using zelmo::core::parse_backend_command_line;

TEST(CommandLine, AcceptedForms) {
    // A row leaves out what it expects to be defaulted: without --host the host is 127.0.0.1. A
    // repeated option takes its last value, so "--port 1 --port 2" gives 2. Blanks, a plus sign
    // and leading zeros around a number are accepted.
    struct Case {
        std::vector<std::string> args;
        std::string host;
        long long port;
    } cases[] = {
        {{"--port", "8004"}, "127.0.0.1", 8004},
        {{"--port=8004"}, "127.0.0.1", 8004},
        {{"--host", "127.0.0.1", "--port", "51234"}, "127.0.0.1", 51234},
        {{"--port", "9000", "--host=localhost"}, "localhost", 9000},
        {{"--port", "1", "--port", "2"}, "127.0.0.1", 2},
        {{"--port", " +80 "}, "127.0.0.1", 80},
        {{"--port", "1"}, "127.0.0.1", 1},
        {{"--port", "65535"}, "127.0.0.1", 65535},
        {{"--port", "008004"}, "127.0.0.1", 8004},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_backend_command_line(c.args);
        // The assertion ends the test here because std::get on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<BackendOptions>(parsed))
            << c.args[0] << " " << c.args[1];
        EXPECT_EQ(std::get<BackendOptions>(parsed).host, c.host);
        EXPECT_EQ(std::get<BackendOptions>(parsed).port, c.port);
    }
}

TEST(CommandLine, RefusedForms) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    } cases[] = {
        {{}, 2, "--port ist erforderlich"},
        {{"--host", "127.0.0.1"}, 2, "--port ist erforderlich"},
        {{"--port"}, 2, "ein Wert wird erwartet"},
        {{"--port", "--host", "localhost"}, 2, "ein Wert wird erwartet"},
        // Every port that is not a whole number from 1 to 65535 is refused as typed.
        {{"--port", "abc"}, 2, "keine Portnummer (eine ganze Zahl von 1 bis 65535): 'abc'"},
        {{"--port", "80.5"}, 2, "keine Portnummer (eine ganze Zahl von 1 bis 65535): '80.5'"},
        {{"--port="}, 2, "keine Portnummer (eine ganze Zahl von 1 bis 65535): ''"},
        {{"--port", "-1"}, 2, "keine Portnummer (eine ganze Zahl von 1 bis 65535): '-1'"},
        {{"--port=-1"}, 2, "'-1'"},
        {{"--port", "0"}, 2, "'0'"},
        {{"--port", "65536"}, 2, "'65536'"},
        {{"--port", "70000"}, 2, "'70000'"},
        {{"--port", "99999999999999"}, 2, "'99999999999999'"},
        {{"--port", "99999999999999999999999999"}, 2, "'99999999999999999999999999'"},
        {{"--port", "12a"}, 2, "'12a'"},
        {{"--port", "+-80"}, 2, "'+-80'"},
        {{"--port", "--80"}, 2, "ein Wert wird erwartet"},
        {{"--port", "8004", "--verbose"}, 2, "unbekannte Argumente: --verbose"},
        {{"--port", "8004", "extra"}, 2, "unbekannte Argumente: extra"},
        {{"--host", "0.0.0.0", "--port", "8004", "--x"}, 2, "unbekannte Argumente"},
        {{"--host", "0.0.0.0", "--port", "8004"},
         1,
         "Das Desktop-Backend darf nur auf localhost lauschen.\n"},
        {{"--host", "LOCALHOST", "--port", "8004"}, 1, "nur auf localhost"},
        {{"--host", " 127.0.0.1", "--port", "8004"}, 1, "nur auf localhost"},
        {{"--host=", "--port", "8004"}, 1, "nur auf localhost"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_backend_command_line(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed))
            << testing::PrintToString(c.args);
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, c.status) << testing::PrintToString(c.args);
        EXPECT_NE(exit.err.find(c.err_part), std::string::npos) << exit.err;
        EXPECT_TRUE(exit.out.empty());
        // rfind with position 0 only matches at the start, so usage errors must open with the
        // usage line. The host refusal is compared whole and therefore carries no usage text.
        if (c.status == 2) {
            EXPECT_EQ(exit.err.rfind("Aufruf: zelmo_backend", 0), 0u) << exit.err;
        } else {
            EXPECT_EQ(exit.err, "Das Desktop-Backend darf nur auf localhost lauschen.\n");
        }
    }
}

TEST(CommandLine, HelpDescribesTheProgram) {
    for (const char* flag : {"-h", "--help"}) {
        // The port "x" alone would end with status 2. Status 0 here shows that a help flag wins
        // over a bad value, even one that stands before it.
        const auto parsed = parse_backend_command_line({"--port", "x", flag});
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 0);
        EXPECT_NE(exit.out.find("Lokales ZELMO Zavovez Backend"), std::string::npos);
        EXPECT_TRUE(exit.err.empty());
    }
}
