#pragma once

// Text. Everything posted is UTF-8 (checked by the frame), cleaned of control characters
// (`clean_posted_text`) and brought to NFC (`to_nfc`); every stored and printed text is NFC.
// Lengths and cuts count code points (utf8.h). Every match (search columns, name and category
// keys, the customer match, list searches, history areas, groups) uses `match_key` (NFC, case
// fold, the blank rule); the search key adds NFKD without marks on top. When the fold changes,
// `SEARCH_INDEX_VERSION` goes up and the next start makes the stored catalogue keys anew once
// (calculation/catalogue/text_key_upkeep.*, marked in core/db/upkeep_marks.*); customer keys
// carry their own mark.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// One text in Unicode NFC, so that a composed "ü" and "u" + U+0308 (as macOS pastes it)
// are the same bytes. Broken UTF-8 bytes become U+FFFD first.
std::string to_nfc(std::string_view text);
// The same for every text inside a JSON value (keys too); a value with nothing to change
// comes back as it was.
nlohmann::ordered_json to_nfc_json(const nlohmann::ordered_json& value);

// NFC and full Unicode case folding in one step (ß becomes ss, "MÜLLER" and "mu\u0308ller"
// one text); white space is left as it stands. For comparisons where blanks count.
std::string fold_case(std::string_view text);

// The key by which every name, search text, category, customer and group is matched:
// fold_case, then the blank rule (white space stripped at both ends, every inner run one
// blank). "STRASSE" and "Straße", composed and decomposed spellings give one key.
std::string match_key(std::string_view text);

}  // namespace zelmo::core
