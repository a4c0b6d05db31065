#include "support/stripe_signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace account_web::testing {

std::string sign_stripe_body(std::string_view body, std::string_view secret, std::chrono::system_clock::time_point at) {
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    std::string message = t + "." + std::string(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string header = "t=" + t + ",v1=";
    for (unsigned int i = 0; i < length; ++i) {
        header.push_back(digits[digest[i] >> 4]);
        header.push_back(digits[digest[i] & 0xf]);
    }
    return header;
}

}  // namespace account_web::testing
