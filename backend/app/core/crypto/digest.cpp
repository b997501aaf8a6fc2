// The keyed digest starts from SHA-256 states after the key's pads, with SHA-256's own
// functions (deprecated in OpenSSL 3.0, still supported): the EVP layer's HMAC fetches
// the digest and sets the key up again on every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "app/core/crypto/digest.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zelmo::core {
namespace {

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A character's position is its six-bit value; the two alphabets differ only at 62 and 63, which
// is why sextet() works out the rest by arithmetic.
constexpr std::string_view standard_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int invalid = -1;

// Value of one Base64 character, or `invalid`. The URL-safe decoding also takes the
// standard characters, as the forgiving decoders of other systems do.
int sextet(char c, Base64Alphabet alphabet, bool both) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool url = alphabet == Base64Alphabet::url_safe;
    // With `both` false each alphabet takes only its own pair for 62 and 63; with it true,
    // URL-safe also takes '+' and '/', while the standard alphabet still refuses '-' and '_'.
    if ((c == '+' && (!url || both)) || (c == '-' && url)) return 62;
    if ((c == '/' && (!url || both)) || (c == '_' && url)) return 63;
    return invalid;
}

}  // namespace

std::string sha256(std::string_view data) {
    // The result is the raw 32-byte digest, not text; sha256_hex() gives the printable form.
    std::string out(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                   EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 fehlgeschlagen");
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned: a negative char would shift to a negative index into `digits`.
    // Byte 0xAF gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
             reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 fehlgeschlagen");
    }
    return out;
}

// The two hash states left after one block of key pad each; mac() continues from copies of them,
// so the key itself need not be kept.
struct HmacSha256Key::States {
    SHA256_CTX inner{};
    SHA256_CTX outer{};
};

HmacSha256Key::HmacSha256Key(std::string_view key) : states_(std::make_unique<States>()) {
    constexpr std::size_t block = 64;
    std::array<unsigned char, block> padded{};
    // A key longer than one block is replaced by its 32-byte hash, one of exactly 64 bytes is used
    // as it is, and a shorter one keeps the zeros behind it, as HMAC demands.
    if (key.size() > block) {
        const std::string hashed = sha256(key);
        std::memcpy(padded.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(padded.data(), key.data(), key.size());
    }
    std::array<unsigned char, block> pad{};
    // Each pad fills exactly one SHA-256 block, so its compression is done here once and not again
    // for every mac().
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x36;
    SHA256_Init(&states_->inner);
    SHA256_Update(&states_->inner, pad.data(), block);
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x5c;
    SHA256_Init(&states_->outer);
    SHA256_Update(&states_->outer, pad.data(), block);
    // Both buffers still hold key material; a plain memset before they go out of scope could be
    // optimised away.
    OPENSSL_cleanse(padded.data(), block);
    OPENSSL_cleanse(pad.data(), block);
}

// The states are enough to compute MACs without the key, so they are wiped before their memory is
// freed.
HmacSha256Key::~HmacSha256Key() { OPENSSL_cleanse(states_.get(), sizeof(States)); }

std::string HmacSha256Key::mac(std::string_view data) const {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    auto* digest = reinterpret_cast<unsigned char*>(out.data());
    // Working on a copy leaves the stored state as it was, ready for the next call.
    SHA256_CTX context = states_->inner;
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest, &context);
    context = states_->outer;
    // `digest` is the outer hash's input and then its output; that works because the update has
    // consumed the inner digest before the final call overwrites it.
    SHA256_Update(&context, digest, SHA256_DIGEST_LENGTH);
    SHA256_Final(digest, &context);
    OPENSSL_cleanse(&context, sizeof context);
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("Keine sicheren Zufallszahlen verfügbar");
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Different lengths return at once, so the length is not hidden; only the comparison of the
    // contents takes the same time wherever they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool padding) {
    const std::string_view chars =
        alphabet == Base64Alphabet::url_safe ? url_safe_chars : standard_chars;
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, with the missing ones as zero bits. For "a" (0x61), v is
        // 0x610000, which gives 24 and 16, so "YQ", and 3 - 1 = 2 signs of padding make "YQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        if (rest == 2) out += chars[(v >> 6) & 63];
        if (padding) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // `quad_pos` is the place within the group of four, `pads` counts the '=' since the last data
    // character, and `left` carries the bits that do not yet make up a byte.
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
    for (char c : text) {
        // A byte outside ASCII fails the whole text, whereas an unknown ASCII character, such as a
        // line break, is merely skipped below.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c == '=') {
            // Padding counts only after two or three characters of a group; once the
            // group is complete, the rest of the text is ignored.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = sextet(c, alphabet, true);
        if (v == invalid) continue;
        // A data character starts the padding count over; skipped characters do not get here, so a
        // line break between two '=' does no harm.
        pads = 0;
        // For "YWI=" the values are 24, 22 and 8: 24 << 2 | 22 >> 4 is 97 ('a') with 6 left over,
        // then 6 << 4 | 8 >> 2 is 98 ('b').
        switch (quad_pos) {
            case 0:
                left = static_cast<unsigned>(v);
                break;
            case 1:
                out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
                left = static_cast<unsigned>(v) & 0xF;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
                left = static_cast<unsigned>(v) & 0x3;
                break;
            default:
                out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
                break;
        }
        quad_pos = (quad_pos + 1) % 4;
    }
    // The text ended inside a group whose padding was not completed, so "YQ" and "YQ=" both fail;
    // empty text gives an empty result.
    if (quad_pos != 0) return std::nullopt;
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Alphabet alphabet,
                                                bool padding) {
    std::size_t data_length = text.size();
    if (padding) {
        if (text.size() % 4 != 0) return std::nullopt;
        // Takes off two '=' at most; a third stays among the data and is refused by the checks
        // below.
        while (data_length > 0 && text[data_length - 1] == '=' && text.size() - data_length < 2) {
            --data_length;
        }
    }
    // One character over a whole group carries six bits, too few for a byte.
    if (data_length % 4 == 1) return std::nullopt;
    for (std::size_t i = 0; i < data_length; ++i) {
        // Nothing is skipped here: whitespace, the other alphabet's characters and, without
        // `padding`, any '=' make the text invalid.
        if (sextet(text[i], alphabet, false) == invalid) return std::nullopt;
    }
    std::string padded(text.substr(0, data_length));
    // base64_decode() refuses an unfinished group, so the padding is put back whether or not the
    // text had it: "YQ" becomes "YQ==".
    if (data_length % 4 != 0) padded.append(4 - data_length % 4, '=');
    return base64_decode(padded, alphabet);
}

}  // namespace zelmo::core
