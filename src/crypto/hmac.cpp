/*
 * Computes HMAC-SHA256 with OpenSSL, either in one call or through a key prepared once in
 * HmacSha256Key. On any OpenSSL failure the constructor leaves that key empty, and sign then
 * returns nothing. The file also gives hex output and a comparison whose time does not depend on
 * the bytes compared.
 */
#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

namespace account_web::crypto {

std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

HmacSha256Key::HmacSha256Key(std::string_view key) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!hmac) return;
    std::shared_ptr<EVP_MAC_CTX> keyed(EVP_MAC_CTX_new(hmac.get()), EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // A null key would mean "keep the key set before"; an empty one is a key too.
    static constexpr unsigned char no_bytes = 0;
    auto* bytes = key.empty() ? &no_bytes : reinterpret_cast<const unsigned char*>(key.data());
    // keyed_ is set only when every step succeeded, so a null keyed_ stands for any earlier
    // failure.
    if (keyed && EVP_MAC_init(keyed.get(), bytes, key.size(), params)) keyed_ = std::move(keyed);
}

std::optional<std::string> HmacSha256Key::sign(std::string_view data) const {
    if (!keyed_) return std::nullopt;
    // Each call works on its own copy, so the shared keyed state is only read and concurrent
    // signers never touch the same context.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_dup(keyed_.get()), EVP_MAC_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!context || !EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
        !EVP_MAC_final(context.get(), digest, &length, sizeof digest))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first, so the byte 0xa5 gives "a5".
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xf]);
    }
    return hex;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so only the length can show in the timing.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace account_web::crypto
