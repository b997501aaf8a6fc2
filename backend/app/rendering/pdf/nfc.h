#pragma once

#include <string>
#include <string_view>

namespace zelmo::rendering {

// The text in Unicode NFC, broken bytes as U+FFFD: text pasted from macOS arrives
// decomposed ("u" + U+0308), and every filter to a character set, every cut and
// every comparison must see "ü" as one character.
std::string nfc_text(std::string_view text);

}  // namespace zelmo::rendering
