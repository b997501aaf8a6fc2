/*
 * Maps each status of the Swiss number reader to a value, no value or an HttpError 400. The
 * required form goes through the optional one and only adds the refusal of an empty field.
 */
#include "app/core/web/number_fields.h"

#include "app/core/web/http_error.h"

namespace zelmo::core {

std::optional<double> typed_number(std::string_view text, const NumberField& field) {
    const SwissNumber read = read_swiss_number(text, field.max_abs);
    switch (read.status) {
        case SwissNumberStatus::empty:
            return std::nullopt;
        case SwissNumberStatus::not_a_number:
            throw HttpError(400, not_a_number_message(field.subject));
        case SwissNumberStatus::out_of_range:
            throw HttpError(400, out_of_range_message(field.subject, field.max_abs));
        case SwissNumberStatus::ok:
            break;
    }
    // The reader has checked max_abs already; this is the lower bound. With min 0, -5 gets the
    // message for negative numbers, any other min the one for the range.
    if (read.value < field.min) {
        throw HttpError(400, field.min == 0.0 ? negative_number_message(field.subject)
                                              : out_of_range_message(field.subject, field.max_abs));
    }
    return read.value;
}

double required_typed_number(std::string_view text, const NumberField& field) {
    const auto value = typed_number(text, field);
    if (!value) throw HttpError(400, missing_number_message(field.subject));
    return *value;
}

}  // namespace zelmo::core
