/*
 * Turns key number 0 into no value, so KeptRows stores nothing while that number is reported.
 */
#include "app/calculation/calculate/kept_rows.h"

#include "app/core/crypto/field_encryption.h"

namespace zelmo::calculation {

std::optional<std::uint64_t> kept_key_number() {
    const std::uint64_t number = core::data_key_number();
    if (number == 0) return std::nullopt;
    return number;
}

}  // namespace zelmo::calculation
