/*
 * Composes text with utf8proc: pure ASCII goes back unchanged, since composing cannot alter it,
 * and other text has its broken bytes replaced before utf8proc reads it.
 */
#include "app/rendering/pdf/nfc.h"

#include <utf8proc.h>

#include <cstdlib>

#include "app/core/values/text/utf8.h"

namespace zelmo::rendering {

std::string nfc_text(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(text);
    const std::string valid = core::to_valid_utf8(text);
    utf8proc_uint8_t* out = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // An error comes back as a negative length; the repaired text is then returned uncomposed.
    if (n < 0 || out == nullptr) {
        std::free(out);
        return valid;
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates the buffer with malloc, so the caller has to free it after copying.
    std::free(out);
    return result;
}

}  // namespace zelmo::rendering
