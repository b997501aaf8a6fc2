/*
 * Checks the value formatters and their readers with tables of inputs and expected results, one
 * loop per table. Two rounding rules are kept apart: money rounds the stored binary value with
 * ties to even, while quantities, and unit prices past their limit, round half up on the shortest
 * decimal text. The snapshot tests cover both directions, writing times and bytes as text and
 * reading them back. Readers meet unusable input with an empty result, nullopt for times and an
 * empty string for bytes, so the tables list refused texts next to accepted ones.
 */
#include "app/core/values/formatters.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace zelmo::core {
namespace {

using json = nlohmann::ordered_json;

// 0.125 and 0.375 are exact in binary, so they are real ties: 0.125 goes down to 0.12 because 2 is
// even, 0.375 up to 0.38 because 8 is even. 0.015 is stored slightly below its decimal form and so
// gives 0.01 without being a tie.
TEST(Money, RoundsTheExactBinaryValueTiesToEven) {
    struct Case {
        double amount;
        std::string text;
    };
    const Case cases[] = {
        {0.0, "0.00"},
        {2.675, "2.67"},  // stored just below the tie
        {0.125, "0.12"},
        {0.375, "0.38"},  // exact ties go to the even digit
        {1.005, "1.00"},
        {-0.001, "-0.00"},  // the sign stays
        {-0.125, "-0.12"},
        {0.015, "0.01"},
        {1234567.891, "1234567.89"},
        {1e20, "100000000000000000000.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(money_text(c.amount), c.text) << c.amount;
        // Exact comparison works here because round_money has to return the double nearest to the
        // two-place text, which is also what stod gives.
        EXPECT_EQ(round_money(c.amount), std::stod(c.text)) << c.amount;
    }
    // -0.0 == 0.0 holds for doubles, so the comparison in the loop would pass even if the sign
    // were lost; only signbit shows it.
    EXPECT_TRUE(std::signbit(round_money(-0.001)));
}

// Rounding comes before grouping: 999.999 first becomes 1000.00 and only then gets its separator.
// An empty currency still leaves the blank in front of the amount.
TEST(Money, FormatsWithCurrencyAndGroups) {
    struct Case {
        double amount;
        std::string currency;
        std::string text;
    };
    const Case cases[] = {
        {0.0, "CHF", "CHF 0.00"},
        {1234.5, "CHF", "CHF 1'234.50"},
        {1234567.891, "CHF", "CHF 1'234'567.89"},
        {-1234.5, "EUR", "EUR -1'234.50"},
        {-123.4, "EUR", "EUR -123.40"},
        {-0.001, "CHF", "CHF -0.00"},
        {2.675, "CHF", "CHF 2.67"},
        {999.999, "CHF", "CHF 1'000.00"},
        {100000, "", " 100'000.00"},
        {5, "A,B", "A'B 5.00"},  // the separator swap runs over the whole text
    };
    for (const auto& c : cases) EXPECT_EQ(format_money(c.amount, c.currency), c.text);
    EXPECT_EQ(format_money(12), "CHF 12.00");
}

// The same inputs as for money come out differently: 2.675 gives 2.68 here and 2.67 there. Half up
// means away from zero, so -2.5 becomes -3. A shortest form with an exponent is rounded by its
// value: 5e-5 is 0.00005, a tie at four places, hence 0.0001. Negative places count as zero.
TEST(Quantity, RoundsHalfUpOnTheShortestText) {
    struct Case {
        double value;
        int places;
        std::string text;
    };
    const Case cases[] = {
        {2.675, 2, "2.68"},
        {0.125, 2, "0.13"},
        {2.5, 0, "3"},
        {-2.5, 0, "-3"},
        {1.005, 2, "1.01"},
        {0.994, 2, "0.99"},
        {9.995, 2, "10.00"},
        {12.0, 2, "12.00"},
        {0.0, 4, "0.0000"},
        {123456.0, 0, "123456"},
        {1e-7, 2, "0.00"},
        {5e-5, 4, "0.0001"},
        {1e17, 1, "100000000000000000.0"},
        {1.23456789, 4, "1.2346"},
        {7.0, -1, "7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_text_half_up(c.value, c.places), c.text) << c.value;
        EXPECT_EQ(round_quantity_half_up(c.value, c.places), std::stod(c.text)) << c.value;
    }
    // Non-finite values become 0.0, so NaN or infinity does not travel on through a rounded
    // quantity.
    EXPECT_EQ(round_quantity_half_up(NAN, 2), 0.0);
    EXPECT_EQ(round_quantity_half_up(INFINITY, 2), 0.0);
}

// The number of places follows the amount: 0.1 is padded to 0.10, 0.185 keeps its three places,
// and 0.12345 with a limit of four is rounded to 0.1235. A limit below two is raised to two.
TEST(UnitPrice, ShowsThePlacesItCarriesBetweenTwoAndTheLimit) {
    struct Case {
        double amount;
        int max_places;
        std::string text;
    };
    const Case cases[] = {
        {0.185, 3, "CHF 0.185"},  // 2500 of them make the 462.50 beside it
        {0.185, 4, "CHF 0.185"},
        {0.185, 2, "CHF 0.19"},  // beyond the limit: half up on the shortest text
        {0.1, 4, "CHF 0.10"},
        {0.0, 4, "CHF 0.00"},
        {12.0, 4, "CHF 12.00"},
        {0.045, 4, "CHF 0.045"},          // a tier price of 45 per 1000 sheets
        {1.0 / 3.0, 4, "CHF 0.3333"},     // a line total divided by its quantity
        {0.18500000001, 4, "CHF 0.185"},  // trailing zeros of the cut dropped
        {0.12345, 4, "CHF 0.1235"},
        {1234.5, 4, "CHF 1'234.50"},
        {1234567.8912, 4, "CHF 1'234'567.8912"},
        {-1234.567, 4, "CHF -1'234.567"},
        {0.185, 0, "CHF 0.19"},  // never fewer than two places
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_unit_price(c.amount, "CHF", c.max_places), c.text) << c.amount;
    // Without a limit argument at least four places are allowed, as 0.0125 appears in full.
    EXPECT_EQ(format_unit_price(0.0125, "EUR"), "EUR 0.0125");
    EXPECT_EQ(format_unit_price(2.5), "CHF 2.50");
}

// The shown form rounds half up to four places by default and then drops trailing zeros, so
// 2.00005 gives 2.0001 and 2.00004 gives 2. The field form does not round, and writes 1e-5 without
// an exponent. Negative zero loses its sign in both, unlike in money.
TEST(QuantityText, DropsTheTrailingPointZero) {
    struct Case {
        double value;
        std::string shown;  // format_quantity
        std::string field;  // quantity_field_text
    };
    const Case cases[] = {
        {500.0, "500", "500"},
        {2501.0, "2501", "2501"},
        {1.5, "1.5", "1.5"},
        {0.0, "0", "0"},
        {-0.0, "0", "0"},
        {0.125, "0.125", "0.125"},
        {1.98, "1.98", "1.98"},
        {1.0 / 3.0, "0.3333", "0.3333333333333333"},  // the field keeps every place
        {1e-5, "0", "0.00001"},
        {1e12, "1000000000000", "1000000000000"},
        {2.00004, "2", "2.00004"},
        {2.00005, "2.0001", "2.00005"},
        {-3.0, "-3", "-3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_quantity(c.value), c.shown) << c.value;
        EXPECT_EQ(quantity_field_text(c.value), c.field) << c.value;
    }
    EXPECT_EQ(format_quantity(1.004, 2), "1");
    EXPECT_EQ(format_quantity(NAN), "0");
    EXPECT_EQ(quantity_field_text(INFINITY), "0");
}

// Null, zero, 0.0 and false all give an empty text, so a numeric zero is not displayed as "0". A
// replacement applies to each occurrence, also inside longer words, as in "Vorschlaegen".
TEST(DisplayText, AppliesReplacementsInOrder) {
    struct Case {
        json value;
        std::string text;
    };
    const Case cases[] = {
        {"Eintraege fuer Stueck", "Einträge für Stück"},
        {"Vorschlaegen", "Vorschlägen"},
        {"Vorschlag fuer fuer", "Vorschlag für für"},
        {"Fuer alle", "Fuer alle"},  // capitalised forms not in the list stay
        {"Uebernahme gueltig, Auftraege geloescht", "Übernahme gültig, Aufträge gelöscht"},
        {nullptr, ""},
        {"", ""},
        {0, ""},
        {0.0, ""},
        {false, ""},
        {12, "12"},
        {2.5, "2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.value), c.text) << c.value.dump();
    EXPECT_EQ(display_text("moeglich"), "möglich");
    EXPECT_EQ(display_text(std::string("noetig")), "nötig");
}

TEST(SnapshotDatetime, WritesSecondsAndAnOffsetOnlyWhenCarried) {
    using namespace std::chrono;
    // The fraction is close to a full second on purpose: the expected 09 shows that it is cut off,
    // as rounding would give 10.
    const SnapshotTime t = sys_days{2026y / 3 / 1} + 14h + 5min + 9s + 987654us;
    EXPECT_EQ(snapshot_datetime(t), "2026-03-01T14:05:09");
    // The offset is only appended; the clock time is not shifted by it. -330 minutes is written as
    // -05:30, with the sign in front of the whole offset, and an offset of zero still appears as
    // +00:00, unlike a time that carries none.
    EXPECT_EQ(snapshot_datetime(SnapshotDateTime{t, minutes{60}}), "2026-03-01T14:05:09+01:00");
    EXPECT_EQ(snapshot_datetime(SnapshotDateTime{t, minutes{-330}}), "2026-03-01T14:05:09-05:30");
    EXPECT_EQ(snapshot_datetime(SnapshotDateTime{t, minutes{0}}), "2026-03-01T14:05:09+00:00");
    EXPECT_EQ(snapshot_datetime(std::nullopt), "");
    // Years are padded to four digits, which the reader's date format also uses.
    EXPECT_EQ(snapshot_datetime(SnapshotTime{sys_days{year{2} / 1 / 9}}), "0002-01-09T00:00:00");
}

// Dropping the offset means no conversion: 14:05:09+02:00 stays 14:05:09 and does not become
// 12:05:09. Seconds, minutes and the whole time may be missing, but an offset needs a time before
// it, and a fraction has at most six digits.
TEST(RestoreDatetime, ReadsIsoTextAndDropsTheOffset) {
    using namespace std::chrono;
    const SnapshotTime day = sys_days{2026y / 3 / 1};
    struct Case {
        json value;
        std::optional<SnapshotTime> time;
    };
    const Case cases[] = {
        {"2026-03-01T14:05:09Z", day + 14h + 5min + 9s},
        {"2026-03-01T14:05:09+02:00", day + 14h + 5min + 9s},
        {"2026-03-01T14:05:09-0530", day + 14h + 5min + 9s},
        {"2026-03-01 14:05:09.5", day + 14h + 5min + 9s + 500ms},
        {"2026-03-01T14:05:09.123456", day + 14h + 5min + 9s + 123456us},
        {"2026-03-01T14:05", day + 14h + 5min},
        {"2026-03-01T14", day + 14h},
        {"2026-03-01", day},
        {"gestern", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-03-01T24:00:00", std::nullopt},
        {"2026-03-01T14:05:09+", std::nullopt},
        {"2026-03-01T14:05:09.1234567", std::nullopt},
        {"2026-03-01Z", std::nullopt},
        {"0000-01-01", std::nullopt},
        {" 2026-03-01", std::nullopt},
        {20260301, std::nullopt},
        // The longest text there is, and one of any length after it.
        {"2026-03-01T14:05:09.123456+02:00:09.123456", day + 14h + 5min + 9s + 123456us},
        {"2026-03-01T14:05:09" + std::string(100000, 'Z'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_datetime(c.value), c.time) << c.value.dump();
}

TEST(RestoreDatetime, ReadsBackWhatWasWritten) {
    using namespace std::chrono;
    const SnapshotTime t = sys_days{1999y / 12 / 31} + 23h + 59min + 59s;
    // The round trip holds because t has whole seconds and the reader ignores the written +02:00.
    // A time with a fraction would come back without it.
    EXPECT_EQ(restore_datetime(json(snapshot_datetime(SnapshotDateTime{t, minutes{120}}))), t);
}

TEST(SnapshotBytes, Base64RoundTrip) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The last row passes its length because the bytes begin with a NUL, at which a plain literal
    // would end. Its text also contains both "/" and "+" from the standard alphabet.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {std::string("\x00\xFF\xFE\x80", 4), "AP/+gA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_to_snapshot(c.bytes), c.text);
        EXPECT_EQ(bytes_from_snapshot(json(c.text)), c.bytes);
    }
}

// Characters outside the alphabet are skipped before groups of four are formed, so "Y-W_J*j" reads
// as "YWJj"; "-" and "_" are not translated to "+" and "/". A non-ASCII character instead empties
// the whole result, even after a complete group. Failure and empty input look the same to the
// caller.
TEST(SnapshotBytes, LenientDecodingRules) {
    struct Case {
        json value;
        std::string bytes;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YWJ", ""},           // wrong padding
        {"YQ=", ""},           // wrong padding
        {"Y", ""},             // one character too many
        {"YW\nJj", "abc"},     // line break skipped
        {"Y-W_J*j", "abc"},    // URL-safe and other characters skipped
        {"YQ==YWJj", "a"},     // data after complete padding is ignored
        {"=YWJj", "abc"},      // stray padding before a quantum is skipped
        {"YWJj\xC3\xA4", ""},  // not ASCII
        {nullptr, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_from_snapshot(c.value), c.bytes) << c.value.dump();
    }
}

}  // namespace
}  // namespace zelmo::core
