#pragma once

// A number typed into a page field, read with the Swiss reader (`read_swiss_number`) and
// refused at the edge with 400 and the field's message (the texts: values/swiss_number.*).

#include <optional>
#include <string>
#include <string_view>

#include "app/core/values/swiss_number.h"

namespace zelmo::core {

// What a refusal of a field says: "<subject> ist keine Zahl." and "<subject> ist zu gross:
// …". The subject is the field's German label as a sentence starts it ("Der
// Zahlungsbetrag", "Die Menge für «Druck»").
struct NumberField {
    std::string subject;
    double max_abs = MAX_TYPED_NUMBER;
    double min = -MAX_TYPED_NUMBER;  // below it: "<subject> darf nicht negativ sein." at 0
};

// A posted field's number: no value for an empty (or blank) text; throws HttpError 400
// with the field's message for a text that does not read or lies out of range.
std::optional<double> typed_number(std::string_view text, const NumberField& field);
// The same where the field must be filled in: empty is "<subject> fehlt."
double required_typed_number(std::string_view text, const NumberField& field);

}  // namespace zelmo::core
