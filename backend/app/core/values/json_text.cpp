/*
 * Writes JSON trees as text and reads JSON text back, with NaN and the infinities allowed as bare
 * words in both directions. write_json walks the tree recursively; parse_json swaps the bare words
 * for number tokens the text does not hold and lets TreeBuilder turn those back into values.
 * json_member_text and json_members first try MemberScanner, which walks the text without building
 * a tree, and turn to the full parse whenever it is unsure. The shortcut must therefore never
 * accept a text that the parse would refuse or read differently.
 */
#include "app/core/values/json_text.h"

#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelmo::core {
namespace {

using Json = nlohmann::ordered_json;

void append_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i.
// Throws on ill-formed UTF-8: such a text cannot be written as JSON.
char32_t next_code_point(const std::string& text, std::size_t& i) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and fail the
    // range tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // 0xC0 and 0xC1 are left out of this range because they could only start an overlong form,
        // so the later check needs no case for two bytes.
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        throw std::invalid_argument("JSON-Text: ungültige UTF-8-Folge");
    }
    // Must come before the loop, which reads the following bytes without a bounds check of its
    // own.
    if (i + length > text.size()) throw std::invalid_argument("JSON-Text: ungültige UTF-8-Folge");
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) throw std::invalid_argument("JSON-Text: ungültige UTF-8-Folge");
        // Each following byte adds six bits: C3 A9 starts with 0x03 and becomes 0x03 << 6 | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // A value that fits a shorter form is refused, as are the surrogates below, which UTF-8 must
    // not encode.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        throw std::invalid_argument("JSON-Text: ungültige UTF-8-Folge");
    }
    i += length;
    return cp;
}

void write_string(std::string& out, const std::string& text, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of printable ASCII that needs no escape is copied at once.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            // DEL and bytes from 0x80 up end the run as well, since their form depends on
            // ensure_ascii and they must pass the UTF-8 check.
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        // Kept so that a character needing no escape can be copied as its original bytes once
        // next_code_point has checked them and moved i on.
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            // In these cases continue goes on with the outer loop, while break in the default case
            // only leaves the switch and reaches the general rules below.
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || (ensure_ascii && cp == 0x7F)) {
            append_hex4(out, cp);
        } else if (cp < 0x80 || !ensure_ascii) {
            out.append(text, start, i - start);
        } else if (cp < 0x10000) {
            append_hex4(out, cp);
        } else {
            // Beyond 16 bits JSON needs a surrogate pair: 0x1F600 leaves v = 0xF600, whose upper
            // ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
            const char32_t v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// The three words are not strict JSON. parse_json reads them back, but another reader may refuse
// them.
void write_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
    } else {
        out += number_text(value);
    }
}

// depth is the nesting level of this value and serves the indentation only. The function calls
// itself for each level, so a very deep tree uses as much stack; trees from parse_json are held to
// TreeBuilder's limit.
void write_value(std::string& out, const Json& value, const JsonStyle& style, int depth) {
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(style.indent * level), ' ');
    };
    // A negative indent puts everything on one line with no blanks between tokens; an indent of 0
    // still breaks lines, only without leading blanks.
    const bool pretty = style.indent >= 0;
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Kept apart from the signed case, because values above the signed 64-bit maximum would
        // come out wrong there.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            write_float(out, value.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), style.ensure_ascii);
            break;
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                // The comma is written before each element but the first, so none is left before
                // the closing bracket.
                if (!first) out += ',';
                first = false;
                if (pretty) newline(depth + 1);
                write_value(out, element, style, depth + 1);
            }
            if (pretty) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            // ordered_json keeps its members in insertion order, so the text has them in that
            // order, not sorted by key.
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(depth + 1);
                write_string(out, key, style.ensure_ascii);
                out += pretty ? ": " : ":";
                write_value(out, element, style, depth + 1);
            }
            if (pretty) newline(depth);
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            // Neither kind has a JSON text. The exception leaves write_json as well, and the
            // partly written text is lost with it.
            throw std::invalid_argument("JSON-Text: Wert ist nicht als JSON darstellbar");
    }
}

// Builds the tree from parser events. Number tokens equal to one of the markers
// stand for the bare words NaN, Infinity and -Infinity.
class TreeBuilder {
  public:
    struct Markers {
        std::string nan, infinity, negative_infinity;
    };

    // Only a reference is kept, so the markers must outlive the builder.
    explicit TreeBuilder(const Markers& markers) : markers_(markers) {}

    // Moves the tree out; the builder is not meant to be used after this.
    Json take() { return std::move(root_); }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
    // Compares the token's spelling, not its value: a real 0.0 in the text equals the NaN marker
    // as a number but not as a text.
    bool number_float(Json::number_float_t v, const std::string& text) {
        if (text == markers_.nan) v = std::numeric_limits<double>::quiet_NaN();
        if (text == markers_.infinity) v = std::numeric_limits<double>::infinity();
        if (text == markers_.negative_infinity) v = -std::numeric_limits<double>::infinity();
        return add(Json(v));
    }
    bool string(std::string& v) { return add(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k) {
        // The member is created here as null and filled by the next value event. A key given twice
        // yields the existing member, so the last value wins and keeps the place of the first.
        key_target_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Puts a value where it belongs (root, end of the open array, or member of the last key) and
    // returns its final address, which open needs in order to fill a container in place.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            return &stack_.back()->back();
        }
        *key_target_ = std::move(v);
        return key_target_;
    }
    bool add(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        // Counts the containers already open, so the one that would be number 1001 stops the
        // parse.
        if (stack_.size() >= max_depth) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // Copying, comparing and writing a value recurse; a deeper text from outside would
    // overflow the stack there, so it counts as unreadable (real data nests a few levels).
    static constexpr std::size_t max_depth = 1000;

    const Markers& markers_;
    Json root_;
    // Path of open containers, innermost last, as pointers into root_. They stay valid because
    // only the innermost container grows: its parents cannot move their elements until it is
    // closed.
    std::vector<Json*> stack_;
    Json* key_target_ = nullptr;
};

// A number token that does not occur anywhere in the text, so it can only come
// from the substitution below. When the text holds it, it takes more trailing zeros
// than any run of zeros in the text, found in one pass however many there are.
std::string unused_marker(std::string_view text, std::string marker) {
    if (text.find(marker) == std::string_view::npos) return marker;
    std::size_t longest = 0;
    for (std::size_t at = 0, run = 0; at < text.size(); ++at) {
        run = text[at] == '0' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // The added zeros only lengthen an exponent of zero, so the marker stays a valid number. If
    // the text holds 0.0e+00 and its longest run of zeros is 2, the marker becomes 0.0e+0000,
    // whose run of 4 the text cannot contain.
    marker.append(longest, '0');
    return marker;
}

std::optional<nlohmann::ordered_json> parse_tree(std::string_view text,
                                                 const TreeBuilder::Markers& markers) {
    TreeBuilder builder(markers);
    // An exception during the parse counts as unreadable text, so callers have a single failure to
    // handle.
    try {
        if (!Json::sax_parse(text, &builder)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return builder.take();
}

// Finds one member of a top-level object in the text without building the tree. It reads
// only the strict JSON the writer makes (ASCII, no bare words, a few levels deep, numbers
// far from overflow) and says "unsure" at anything else, malformed text included, which is
// then left to the full parse: so whatever it finds is what the parse would give.
class MemberScanner {
  public:
    enum class Outcome { found, absent, unsure };

    // Both views must outlive the scanner. The cursor is never set back, so one scanner serves one
    // walk over the text.
    MemberScanner(std::string_view text, std::string_view key) : text_(text), key_(key) {}

    // On `found`, spans[k] is the text of the last value of keys[k], empty for a key the
    // object does not hold; every value is strict JSON then, which parse_json reads as the
    // whole parse would.
    Outcome member_spans(std::span<const std::string_view> keys,
                         std::vector<std::string_view>& spans) {
        // Clears what an earlier call left, since an empty span is the sign for a missing key.
        spans.assign(keys.size(), {});
        bool found = false;
        const bool whole = walk_object([&](const std::string& key) {
            const std::size_t start = at_;
            if (!skip_value(1)) return false;
            // There is no break after a match, so a key listed twice in keys gets its span in both
            // places. A member given twice in the text overwrites its earlier span.
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (keys[k] != key) continue;
                spans[k] = text_.substr(start, at_ - start);
                found = true;
            }
            return true;
        });
        // A find counts only after the walk has reached the end: a later syntax error makes the
        // full parse refuse the whole text, and the scanner must agree.
        if (!whole) return Outcome::unsure;
        return found ? Outcome::found : Outcome::absent;
    }

    // On `found`, the member's value is a string, decoded into `value`; a key given twice
    // counts with its last value, as the parse keeps it.
    Outcome scan(std::string& value) {
        bool found = false;
        bool found_string = false;
        const bool whole = walk_object([&](const std::string& key) {
            if (key != key_) return skip_value(1);
            found = true;
            // Noted before the value is read, because that moves the cursor. It is set anew for
            // each repeat, so {"a":"x","a":1} ends as unsure although a string was seen first.
            found_string = peek() == '"';
            // string() appends, so without this a key given twice would join both values.
            value.clear();
            return found_string ? string(&value) : skip_value(1);
        });
        if (!whole) return Outcome::unsure;
        // Another kind of value has its own text form: left to value_text.
        if (found && !found_string) return Outcome::unsure;
        return found ? Outcome::found : Outcome::absent;
    }

  private:
    // The whole text as one object: `member(key)` reads each member's value at the cursor
    // (false where it is not strict JSON). False for anything else.
    template <class Member>
    bool walk_object(Member&& member) {
        if (!consume('{')) return false;
        blanks();
        if (!consume('}')) {
            std::string key;
            do {
                blanks();
                // string() appends to the key, so the previous one has to go first.
                key.clear();
                if (!string(&key)) return false;
                blanks();
                if (!consume(':')) return false;
                blanks();
                if (!member(key)) return false;
                blanks();
            } while (consume(','));
            if (!consume('}')) return false;
        }
        // Only blanks may follow the closing brace; a second value after it makes the text unsure.
        blanks();
        return at_ == text_.size();
    }

    static constexpr int max_depth = 64;
    // Beyond these, a number could overflow a double, which the parse refuses.
    static constexpr std::size_t max_whole_digits = 200;
    // With at most 200 whole digits and an exponent of at most 99, a number stays below 10^299,
    // under the largest double of about 1.8 * 10^308.
    static constexpr std::size_t max_exponent_digits = 2;

    // The end of the text reads as a zero byte. A real zero byte gives the same answer, but
    // neither starts a token, so both end in false.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool consume(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    std::size_t digits() {
        const std::size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ - start;
    }

    // depth counts the containers around the value; members of the top-level object start at 1. At
    // the limit the answer is false, which bounds the recursion and leaves deeper texts to the
    // full parse.
    bool skip_value(int depth) {
        switch (peek()) {
            case '"':
                return string(nullptr);
            case '{':
            case '[':
                return depth < max_depth && skip_container(depth + 1);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool skip_container(int depth) {
        // skip_value has already seen the bracket here, so the read needs no bounds check. The
        // bracket also decides whether each element needs a key.
        const char close = text_[at_++] == '{' ? '}' : ']';
        blanks();
        if (consume(close)) return true;
        do {
            blanks();
            if (close == '}') {
                if (!string(nullptr)) return false;
                blanks();
                if (!consume(':')) return false;
                blanks();
            }
            if (!skip_value(depth)) return false;
            blanks();
        } while (consume(','));
        // After a comma the loop demands another element, so [1,] fails in skip_value before it
        // gets here.
        return consume(close);
    }

    // Does not look at what follows the word: in "truex" the x is caught by the caller, which
    // expects a comma or a closing bracket.
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool number() {
        consume('-');
        // A leading zero stands alone. In 012 only the 0 is read, and the caller stops at the 1
        // because it is neither a comma nor a bracket.
        if (!consume('0')) {
            if (peek() < '1' || peek() > '9') return false;
            if (digits() > max_whole_digits) return false;
        }
        // At least one digit must follow the point, so "1." is refused; without a point the test
        // is skipped.
        if (consume('.') && digits() == 0) return false;
        if (consume('e') || consume('E')) {
            if (!consume('+')) consume('-');
            const std::size_t exponent = digits();
            if (exponent == 0 || exponent > max_exponent_digits) return false;
        }
        return true;
    }

    // Four hexadecimal digits, or no value.
    std::optional<char32_t> hex4() {
        // On a failure the cursor may already have moved. That does no harm, because false ends
        // the whole walk and nothing is read again.
        if (text_.size() - at_ < 4) return std::nullopt;
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // A string at the cursor, decoded into `out` unless it is null.
    bool string(std::string* out) {
        if (!consume('"')) return false;
        while (true) {
            const std::size_t run = at_;
            while (at_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[at_]);
                // Bytes from 0x80 up end the run and then fall to the default case below: the
                // scanner does not check UTF-8, so such a text is left to the parser.
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                ++at_;
            }
            if (out) out->append(text_.substr(run, at_ - run));
            switch (peek()) {
                case '"':
                    ++at_;
                    return true;
                case '\\':
                    ++at_;
                    if (!escape(out)) return false;
                    break;
                // A raw control character, a byte outside ASCII, or the end of the text before the
                // closing quote.
                default:
                    return false;
            }
        }
    }

    bool escape(std::string* out) {
        char plain;
        switch (peek()) {
            case '"':
            case '\\':
            case '/':
                plain = peek();
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                ++at_;
                auto code_point = hex4();
                // A low surrogate has no meaning without a high one before it, so it is refused
                // here.
                if (!code_point || (*code_point >= 0xDC00 && *code_point <= 0xDFFF)) return false;
                // A high surrogate takes the low one of its pair.
                if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
                    if (!word("\\u")) return false;
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                    // The reverse of the split in write_string: d83d and de00 give 0x10000 + (0x3D
                    // << 10) + 0x200 = 0x1F600.
                    code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
                }
                if (out) append_utf8(*out, *code_point);
                return true;
            }
            default:
                return false;
        }
        // Steps over the single escape letter. The "u" case returns earlier, because hex4 has
        // already moved the cursor past its digits.
        ++at_;
        if (out) out->push_back(plain);
        return true;
    }

    std::string_view text_;
    std::string_view key_;
    std::size_t at_ = 0;
};

}  // namespace

// Throws std::invalid_argument for a string or key that is not valid UTF-8 and for a binary or
// discarded value.
std::string write_json(const nlohmann::ordered_json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
    // A text without any bare word is read as it stands, without a copy (an empty marker
    // never equals a number token).
    if (text.find("NaN") == std::string_view::npos &&
        text.find("Infinity") == std::string_view::npos)
        return parse_tree(text, TreeBuilder::Markers{});
    // Each marker is checked against the original text. The third contains the second, which does
    // no harm because TreeBuilder compares whole tokens.
    const TreeBuilder::Markers markers{unused_marker(text, "0.0e+00"),
                                       unused_marker(text, "1.0e+00"),
                                       unused_marker(text, "-1.0e+00")};
    // Replace the bare words outside strings; blanks around the marker keep it
    // from merging with neighbouring characters into another valid token.
    std::string prepared;
    prepared.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            prepared += c;
            if (c == '\\' && i + 1 < text.size()) {
                prepared += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            prepared += c;
        } else if (text.substr(i, 3) == "NaN") {
            // Without the blanks, the malformed 1NaN would become 10.0e+00 and be read as the
            // number 10.
            prepared += ' ' + markers.nan + ' ';
            // The loop adds the last step itself, so the word's length less one is skipped.
            i += 2;
        } else if (text.substr(i, 8) == "Infinity") {
            prepared += ' ' + markers.infinity + ' ';
            i += 7;
        } else if (text.substr(i, 9) == "-Infinity") {
            // At the minus the tests above do not match, so the sign is taken together with its
            // word before the loop could reach the plain "Infinity".
            prepared += ' ' + markers.negative_infinity + ' ';
            i += 8;
        } else {
            prepared += c;
        }
    }
    return parse_tree(prepared, markers);
}

std::optional<nlohmann::ordered_json> parse_json_overflow_as_infinity(std::string_view text) {
    // The rewriting below runs only for a text that the normal parse refuses.
    if (auto parsed = parse_json(text)) return parsed;
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool overflowed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            // Takes every character that can occur in a number without checking their order. A
            // lone minus before Infinity converts to 0 and is copied unchanged, so "-Infinity"
            // survives.
            while (end < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            const std::string token(text.substr(i, end - i));
            const double value = std::strtod(token.c_str(), nullptr);
            // 1e400 is too large for a double and strtod returns infinity, so the bare word takes
            // its place. A number too small merely comes out near or at zero and keeps its
            // spelling.
            if (std::isinf(value)) {
                out += value < 0 ? " -Infinity " : " Infinity ";
                overflowed = true;
            } else {
                out += token;
            }
            i = end - 1;
            continue;
        }
        out += c;
    }
    // Without an overflow the text was refused for another reason, and parsing the same characters
    // again would fail again.
    if (!overflowed) return std::nullopt;
    return parse_json(out);
}

std::string json_member_text(std::string_view text, std::string_view key) {
    const std::size_t start = text.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos) return "";
    // Whatever else comes first, the text is no object, or no JSON at all.
    const auto first = static_cast<unsigned char>(text[start]);
    // A first byte from 0x80 up is not decided here, because the parser skips a UTF-8 byte order
    // mark. The scanner answers unsure to it, and the full parse decides.
    if (first != '{' && first < 0x80) return "";
    std::string value;
    MemberScanner scanner(text.substr(start), key);
    switch (scanner.scan(value)) {
        case MemberScanner::Outcome::found:
            return value;
        case MemberScanner::Outcome::absent:
            return "";
        // value may hold part of a string at this point; it is dropped, and the answer comes from
        // the parse alone.
        case MemberScanner::Outcome::unsure:
            break;
    }
    const auto parsed = parse_json(text);
    if (!parsed) return "";
    // find gives end() for a value that is not an object, so an array behind a byte order mark
    // ends in the empty text too.
    const auto member = parsed->find(std::string(key));
    return member == parsed->end() ? "" : value_text(*member);
}

// Members appear in the order of keys, not of the text, and a key that the text lacks is left out.
// A text that is unreadable or no object gives an empty object.
nlohmann::ordered_json json_members(std::string_view text, std::span<const std::string_view> keys) {
    Json out = Json::object();
    const std::size_t start = text.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos) return out;
    const auto first = static_cast<unsigned char>(text[start]);
    if (first != '{' && first < 0x80) return out;
    std::vector<std::string_view> spans;
    // The scanner's own key is used by scan only, so it stays empty here.
    MemberScanner scanner(text.substr(start), {});
    const auto outcome = scanner.member_spans(keys, spans);
    if (outcome == MemberScanner::Outcome::absent) return out;
    if (outcome == MemberScanner::Outcome::found) {
        bool read = true;
        for (std::size_t k = 0; k < keys.size() && read; ++k) {
            // A JSON value has at least one character, so an empty span can only mean a missing
            // key.
            if (spans[k].empty()) continue;
            auto value = parse_json(spans[k]);
            if (value)
                out[std::string(keys[k])] = std::move(*value);
            else
                read = false;
        }
        if (read) return out;
        // Drops the members read so far, so that the result comes either wholly from the spans or
        // wholly from the full parse.
        out = Json::object();
    }
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    for (const std::string_view key : keys) {
        const auto member = parsed->find(std::string(key));
        if (member != parsed->end()) out[std::string(key)] = *member;
    }
    return out;
}

}  // namespace zelmo::core
