#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The characters a Swiss QR bill may carry: Basic Latin, Latin-1 Supplement, Latin
// Extended-A, Ș ș Ț ț and the euro sign. Texts are composed (NFC) first, so a
// decomposed "ü" is one character of the set; a character outside it becomes its
// Latin transliteration where one exists, else it is left out and reported. Fields
// are cut at a word, and no cut ends in a blank.
namespace zelmo::rendering::qr_bill {

// A text in the bill's character set: composed (NFC); a character outside the set
// becomes its Latin transliteration where one exists (ǎ -> a, ß stays, Ж -> Zh,
// – -> -), anything else is left out; control characters count as blanks, and no
// run of blanks, nor one at either end, is left.
struct QrText {
    std::string text;
    std::string lost_letters;  // letters without a Latin form ("שלום"), as they stood
    std::string lost_signs;    // anything else left out ("😀")
};
QrText qr_text(std::string_view text);

// At most max_chars characters: a longer text is cut at the last blank that fits
// (a single word longer than the field at max_chars), without the blanks and
// separators before the cut; when only separators stand before it, the head is kept
// as it is, but never with a blank at its end.
std::string cut_at_word(std::string_view text, std::size_t max_chars);

// qr_text cut to max_chars characters, never inside a character nor before a blank.
std::string qr_field(std::string_view text, std::size_t max_chars);

// ASCII white space off both ends; `collapsed` also turns every inner run into one blank.
std::string trimmed(std::string_view text);
std::string collapsed(std::string_view text);

}  // namespace zelmo::rendering::qr_bill
