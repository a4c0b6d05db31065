/*
 * Builds a Stripe-style signature header value from an explicit timestamp, so tests can produce
 * both fresh and stale signatures.
 */
#include "support/stripe_signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/hmac.hpp"

namespace account_web::testing {

std::string sign_stripe_body(std::string_view body, std::string_view secret, std::chrono::system_clock::time_point at) {
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    // The signed message is "<seconds>.<body>"; a time five seconds past the epoch with body "{}"
    // signs "5.{}".
    std::string message = t + "." + std::string(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    // The digest length written by HMAC is used, so only the SHA-256 bytes are hex-encoded.
    return "t=" + t + ",v1=" + crypto::to_hex({reinterpret_cast<const char*>(digest), length});
}

}  // namespace account_web::testing
