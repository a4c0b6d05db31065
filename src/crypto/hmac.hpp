#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The message authentication the portal relies on: session tokens and Stripe's webhook signatures.
namespace account_web::crypto {

// HMAC-SHA256 of `data` under `key`, as raw bytes; nothing only when OpenSSL fails.
std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data);

// An HMAC-SHA256 key made ready once, for a key that checks a message on every request (the session
// secret). A one-shot HMAC looks the algorithm up in OpenSSL's provider store, under a lock all threads
// share; here each message costs only a copy of the keyed state. Safe for concurrent callers.
class HmacSha256Key {
public:
    explicit HmacSha256Key(std::string_view key);

    // HMAC-SHA256 of `data` under the key, as raw bytes; nothing only when OpenSSL fails.
    std::optional<std::string> sign(std::string_view data) const;

private:
    std::shared_ptr<const EVP_MAC_CTX> keyed_;  // never updated, only copied; null when OpenSSL failed
};

// Lower-case hexadecimal of `bytes`.
std::string to_hex(std::string_view bytes);

// Whether `a` equals `b`, in a time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace account_web::crypto
