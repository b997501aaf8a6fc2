/*
 * Checks how typed numbers are read: comma or point as the decimal mark, apostrophes only between
 * thousands, blanks only at the ends, and a limit of 1'000'000'000'000 on either side of zero.
 * read_swiss_number answers with a status and a value. typed_number and required_typed_number read
 * the same spellings for a labelled field and turn a refusal into an HttpError whose message
 * begins with that label. The last test goes the other way, from a double to plain text.
 */
#include "app/core/values/swiss_number.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"

namespace zelmo::core {
namespace {

TEST(SwissNumber, ReadsWhatPeopleTypeHereAndNothingElse) {
    using S = SwissNumberStatus;
    struct Case {
        std::string text;
        S status;
        // Rows that expect a refusal leave this out.
        double value = 0.0;
    };
    // Each group after an apostrophe needs exactly three digits and the one in front cannot have
    // four, so 1'000 passes while 1'00, 1'0000 and 1000'000 do not. The limit itself is accepted
    // and 1'000'000'000'000.01 is not. Exponents are not read, which makes 1e309 not_a_number,
    // whereas 400 nines are well formed and therefore out_of_range.
    const Case cases[] = {
        {"0,45", S::ok, 0.45},
        {"0.45", S::ok, 0.45},
        {"1'000", S::ok, 1000.0},
        {"1\xE2\x80\x99"
         "000.50",
         S::ok, 1000.5},
        {"1'000,50", S::ok, 1000.5},
        {"12'345'678.9", S::ok, 12345678.9},
        {"2,5", S::ok, 2.5},
        {"  2,5  ", S::ok, 2.5},
        {"\t7\n", S::ok, 7.0},
        {"\xC2\xA0"
         "3",
         S::ok, 3.0},
        {"\xE2\x80\xAF"
         "12\xE2\x80\xAF",
         S::ok, 12.0},
        {"1'000,5\xE2\x80\xAF", S::ok, 1000.5},
        {"\xE2\x80\xAF"
         "-4",
         S::ok, -4.0},
        {"1\xE2\x80\xAF"
         "000",
         S::not_a_number},
        {"0", S::ok, 0.0},
        {"0,00", S::ok, 0.0},
        {"-1,5", S::ok, -1.5},
        {"+4", S::ok, 4.0},
        {",5", S::ok, 0.5},
        {"5.", S::ok, 5.0},
        {"1000000", S::ok, 1000000.0},
        {"1'000'000'000'000", S::ok, 1e12},
        {"-1'000'000'000'000", S::ok, -1e12},
        {"", S::empty},
        {"   ", S::empty},
        {"abc", S::not_a_number},
        {"zwanzig", S::not_a_number},
        {"1e309", S::not_a_number},
        {"1e3", S::not_a_number},
        {"NaN", S::not_a_number},
        {"inf", S::not_a_number},
        {"-", S::not_a_number},
        {".", S::not_a_number},
        {"1,2,3", S::not_a_number},
        {"1.000,50", S::not_a_number},
        {"1,000.50", S::not_a_number},
        {"1'00'0", S::not_a_number},
        {"1'00", S::not_a_number},
        {"-1'00", S::not_a_number},
        {"12'3", S::not_a_number},
        {"1'000'00", S::not_a_number},
        {"12'34,5", S::not_a_number},
        {"1'0000", S::not_a_number},
        {"1000'000", S::not_a_number},
        {"'100", S::not_a_number},
        {"100'", S::not_a_number},
        {"1''000", S::not_a_number},
        {"1 000", S::not_a_number},
        {"0x10", S::not_a_number},
        {"1'000,5'0", S::not_a_number},
        {"--1", S::not_a_number},
        {"1'000'000'000'000.01", S::out_of_range},
        {"1000000000001", S::out_of_range},
        {"-1000000000001", S::out_of_range},
        {std::string(400, '9'), S::out_of_range},
    };
    for (const auto& c : cases) {
        const SwissNumber read = read_swiss_number(c.text);
        EXPECT_EQ(read.status, c.status) << c.text;
        // For a refusal only the status is fixed, not what the value then holds.
        if (c.status == S::ok) {
            EXPECT_DOUBLE_EQ(read.value, c.value) << c.text;
        }
    }
}

TEST(SwissNumber, MinusZeroReadsAsZero) {
    for (const char* text : {"-0", "-0,00", "-0'000"}) {
        const SwissNumber read = read_swiss_number(text);
        ASSERT_TRUE(read.ok()) << text;
        EXPECT_EQ(read.value, 0.0);
        // 0.0 and -0.0 compare equal, so the check above passes for both; only the sign bit tells
        // them apart.
        EXPECT_FALSE(std::signbit(read.value)) << text;
    }
}

TEST(SwissNumber, FieldsRefuseWithTheirLabel) {
    const NumberField payment{"Der Zahlungsbetrag"};
    EXPECT_EQ(typed_number("20,50", payment), 20.5);
    // Blank input is no error here and gives nullopt; required_typed_number refuses it further
    // down.
    EXPECT_EQ(typed_number("  ", payment), std::nullopt);
    try {
        typed_number("zwanzig", payment);
        // Reached only when nothing was thrown; FAIL() also leaves the test at once.
        FAIL();
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.message(), "Der Zahlungsbetrag ist keine Zahl.");
    }
    try {
        typed_number("2'000'000'000'000", NumberField{"Die Menge für «Druck»"});
        FAIL();
    } catch (const HttpError& error) {
        EXPECT_EQ(error.message(),
                  "Die Menge für «Druck» ist zu gross: höchstens 1'000'000'000'000 sind möglich.");
    }
    try {
        // -1 is a well-formed number within the limit, so it is the last argument, the lower bound
        // 0.0, that refuses it.
        typed_number("-1", NumberField{"Der Preis", MAX_TYPED_NUMBER, 0.0});
        FAIL();
    } catch (const HttpError& error) {
        EXPECT_EQ(error.message(), "Der Preis darf nicht negativ sein.");
    }
    // A field that takes 0 takes it in every spelling; only below 0 is refused.
    const NumberField price{"Der Preis", MAX_TYPED_NUMBER, 0.0};
    for (const char* zero : {"0", "0,00", "-0", " 0.0 ", "0'000"}) {
        // The result is an optional, so this also fails if a zero were taken for a blank field.
        EXPECT_EQ(typed_number(zero, price), 0.0) << zero;
        EXPECT_EQ(required_typed_number(zero, price), 0.0) << zero;
    }
    EXPECT_EQ(typed_number("0,01", price), 0.01);
    try {
        required_typed_number("", payment);
        FAIL();
    } catch (const HttpError& error) {
        EXPECT_EQ(error.message(), "Der Zahlungsbetrag fehlt.");
    }
}

TEST(SwissNumber, PlainTextReadsBackTheSame) {
    EXPECT_EQ(plain_number_text(1000.0), "1000");
    EXPECT_EQ(plain_number_text(0.45), "0.45");
    // Written out in full, with neither exponent nor apostrophes.
    EXPECT_EQ(plain_number_text(1e12), "1000000000000");
    EXPECT_EQ(plain_number_text(-2.5), "-2.5");
}

}  // namespace
}  // namespace zelmo::core
