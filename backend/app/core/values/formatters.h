#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

// Money: to the nearest hundredth of the exact binary value, an exact tie to the
// even digit (2.675 is stored just below the tie and gives 2.67; 0.125 gives 0.12).
double round_money(double amount);
// The amount with exactly two decimals by that rule, "." as decimal point, no grouping.
std::string money_text(double amount);
// currency, one blank, the amount with two decimals and "'" between groups of three
// digits of the whole part: CHF 1'234'567.89, EUR -1'234.50, CHF -0.00.
std::string format_money(double amount, std::string_view currency = "CHF");

// Quantities: half up (a tie away from zero) on the shortest decimal text of the
// double, so 2.675 at 2 places gives 2.68 and 2.5 at 0 places 3. Negative places
// count as 0; a value that is not finite gives 0.
std::string decimal_text_half_up(double value, int places);
double round_quantity_half_up(double value, int places);

// The most decimal places a parameter's quantities carry, and so the most a shown unit
// price or quantity needs.
inline constexpr int MAX_SHOWN_PLACES = 4;

// A unit price on a page: the places the amount carries (its shortest decimal text), at
// least 2 and at most max_places (half up beyond), grouped like format_money, so that
// 2500 x CHF 0.185 reads as the 462.50 beside it: CHF 0.185, CHF 0.10, CHF 1'234.50.
std::string format_unit_price(double amount, std::string_view currency = "CHF",
                              int max_places = MAX_SHOWN_PLACES);
// A quantity for reading: a whole number without decimals (500, 2501), any other with the
// places it carries up to max_places (half up beyond), trailing zeros dropped (1.5, 0.125);
// no grouping. A value that is not finite gives 0.
std::string format_quantity(double value, int max_places = MAX_SHOWN_PLACES);
// A quantity as a form field shows it: every place it carries, so that posting the field
// back keeps the value exactly, but 500 rather than 500.0 and never an exponent.
std::string quantity_field_text(double value);

// Stored ASCII spellings and their display form, applied in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21>
    GERMAN_DISPLAY_REPLACEMENTS{{
        {"Vorschlaege", "Vorschläge"},
        {"Vorschlaegen", "Vorschlägen"},
        {"Vorschlag fuer", "Vorschlag für"},
        {"Uebernahme", "Übernahme"},
        {"uebernommen", "übernommen"},
        {"uebernehmbaren", "übernehmbaren"},
        {"auswaehlen", "auswählen"},
        {"gueltig", "gültig"},
        {"enthaelt", "enthält"},
        {"fuer", "für"},
        {"Auftraege", "Aufträge"},
        {"Eintraege", "Einträge"},
        {"geloescht", "gelöscht"},
        {"moeglich", "möglich"},
        {"aehnliche", "ähnliche"},
        {"gekuerzt", "gekürzt"},
        {"noetig", "nötig"},
        {"ausgefuehrt", "ausgeführt"},
        {"Zuruecksetzen", "Zurücksetzen"},
        {"Stueck", "Stück"},
        {"Briefblaetter", "Briefblätter"},
    }};

// The value's text form with the replacements applied; no value, the empty
// text, zero, false and an empty list or map give the empty text.
std::string display_text(const nlohmann::ordered_json& value);
std::string display_text_of(std::string_view text);
template <TextLike T>
std::string display_text(const T& text) {
    return display_text_of(std::string_view(text));
}

// Times in history snapshots. Stored times carry no zone: `time` is the clock
// time as stored (a naive value kept in a sys_time), `utc_offset` is set only
// when the value carries an offset.
using SnapshotTime = std::chrono::sys_time<std::chrono::microseconds>;
struct SnapshotDateTime {
    SnapshotDateTime(SnapshotTime t, std::optional<std::chrono::minutes> offset = std::nullopt)
        : time(t), utc_offset(offset) {}
    SnapshotTime time;
    std::optional<std::chrono::minutes> utc_offset;
};

// 2026-03-01T14:05:09 (fractions dropped), "+01:00" appended when the value carries
// an offset; no value gives the empty text.
std::string snapshot_datetime(const std::optional<SnapshotDateTime>& value);
// No value or the empty text: no value. Otherwise the text with every "Z" read as
// "+00:00", as YYYY-MM-DD or YYYY-MM-DD{T| }HH[:MM[:SS[.ffffff]]] with an optional
// offset ±HH:MM[:SS] or ±HHMM, which is dropped without converting the clock time.
// A date alone is midnight. Unreadable: no value.
std::optional<SnapshotTime> restore_datetime(const nlohmann::ordered_json& value);
std::optional<SnapshotTime> restore_datetime_text(std::string_view text);

// Byte values (held in std::string) as standard Base64 with "=" padding, no line
// breaks; empty bytes give the empty text.
std::string bytes_to_snapshot(std::string_view bytes);
// No value or the empty text: no bytes. Otherwise the value's text form: characters
// outside the Base64 alphabet are skipped; a text that is not ASCII or has wrong
// padding gives no bytes.
std::string bytes_from_snapshot(const nlohmann::ordered_json& value);
std::string bytes_from_snapshot_text(std::string_view text);

}  // namespace zelmo::core
