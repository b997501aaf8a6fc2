#include "app/calculation/calculate/kept_rows.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/crypto/field_encryption.h"

namespace zelmo::calculation {

namespace {

constexpr std::string_view WITNESS_TEXT = "1";

struct KeyWitness {
    std::mutex mutex;
    std::string token;  // made under the key of `number`
    std::atomic<std::uint64_t> number{0};
};

KeyWitness& witness() {
    static KeyWitness instance;
    return instance;
}

bool reads_back(const std::string& token) {
    return !token.empty() && core::decrypt_text(token) == WITNESS_TEXT;
}

}  // namespace

std::optional<std::uint64_t> kept_key_number() {
    KeyWitness& w = witness();
    thread_local std::uint64_t held_number = 0;
    thread_local std::string held_token;
    if (w.number.load(std::memory_order_acquire) != held_number) {
        std::lock_guard lock(w.mutex);
        held_token = w.token;
        held_number = w.number.load(std::memory_order_acquire);
    }
    if (held_number != 0 && reads_back(held_token)) return held_number;
    if (!core::data_key_installed()) return std::nullopt;
    std::lock_guard lock(w.mutex);
    // Another thread may have made the witness of the installed key meanwhile.
    if (w.number.load(std::memory_order_acquire) != held_number) {
        held_token = w.token;
        held_number = w.number.load(std::memory_order_acquire);
        if (held_number != 0 && reads_back(held_token)) return held_number;
    }
    try {
        w.token = core::encrypt_text(WITNESS_TEXT);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    held_token = w.token;
    held_number = w.number.fetch_add(1, std::memory_order_acq_rel) + 1;
    return held_number;
}

}  // namespace zelmo::calculation
