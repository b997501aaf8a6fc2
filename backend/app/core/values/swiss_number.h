#pragma once

// Numbers a user types are read at the edge by this one Swiss reader ("0,45", "1'000",
// "1’000.50"; anything else is 400 with the field's label), through the routes' declared
// `decimal`/`money` fields and, for the calculate page, `read_typed_calculation_fields` (a JSON
// number there is held to the same rule: NaN and overflowing numbers such as 1e309 are refused
// like their text). Stored values and import files keep `safe_number`/`quantity_from_value`.
// Every quantity, factor and price is held to 1e12 (`MAX_CALCULATION_VALUE`), and a price that
// overflows refuses with 400 (`checked_finite`), never stores 0.

#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

// The largest magnitude of any typed amount, quantity, factor or curve value: beyond it
// sums and products lose their cents and overflow to a total of 0.
inline constexpr double MAX_TYPED_NUMBER = 1e12;
// The most characters a number field takes (its maxlength): 1e12 with grouping and four
// decimals fits with room to spare.
inline constexpr std::size_t NUMBER_FIELD_MAX_CHARS = 32;

// How a number typed into a page field reads, as people write it here: an optional sign,
// digits, optionally grouped by three with "'" or "’" (1'000, 1’000), and an optional
// decimal part after "," or "." (0,45, 1'000.50), blanks around. No exponent, no words,
// one decimal sign only (1,2,3 and 1'00'0 do not read). -0 reads as 0.
enum class SwissNumberStatus { ok, empty, not_a_number, out_of_range };

struct SwissNumber {
    SwissNumberStatus status = SwissNumberStatus::empty;
    double value = 0.0;
    bool ok() const { return status == SwissNumberStatus::ok; }
};

// Reads the text; a magnitude above max_abs (or one no double holds) is out of range.
SwissNumber read_swiss_number(std::string_view text, double max_abs = MAX_TYPED_NUMBER);

// What a refusal of a field says ("<subject> ist keine Zahl.", "<subject> ist zu gross: …",
// "<subject> darf nicht negativ sein.", "<subject> fehlt."). The subject is the field's German
// label as a sentence starts it ("Der Zahlungsbetrag", "Die Menge für «Druck»"); posted
// fields are refused with them by `typed_number` (web/number_fields.*).
std::string not_a_number_message(std::string_view subject);
std::string out_of_range_message(std::string_view subject, double max_abs = MAX_TYPED_NUMBER);
std::string negative_number_message(std::string_view subject);
std::string missing_number_message(std::string_view subject);

// The number as a plain decimal text that every reader of stored values reads back the
// same (1000, 0.45, -2.5): no grouping, no exponent.
std::string plain_number_text(double value);

}  // namespace zelmo::core
