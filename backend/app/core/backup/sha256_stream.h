/*
 * Hashes data that arrives in pieces with an OpenSSL digest context: the constructor starts the
 * digest, each update() adds bytes in call order, and hex() finishes it and returns lowercase hex.
 */
#pragma once

// A SHA-256 fed in pieces: a member's digest as it streams through the archive.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "app/core/crypto/digest.h"

namespace zelmo::core {

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 ist nicht verfügbar.");
        }
    }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    // Finishing uses the context up, so call this once, after the last update(); nothing here
    // starts it again.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace zelmo::core
