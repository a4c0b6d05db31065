// The session cookie's value. The first byte picks what the rest is:
//   0: a token as a browser may send it;
//   1: "header\npayload", two JSON texts the harness signs, so the claims behind the MAC are read too;
//   2: eight bytes of lifetime in seconds for a token issued and read back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/base64url.hpp"
#include "crypto/hmac.hpp"
#include "portal/session.hpp"

namespace {

constexpr std::string_view secret = "fuzz-session-secret-of-32-bytes!";
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

std::string signed_token(std::string_view header, std::string_view payload) {
    std::string input =
        account_web::crypto::base64url_encode(header) + "." + account_web::crypto::base64url_encode(payload);
    auto mac = account_web::crypto::hmac_sha256(secret, input);
    return input + "." + account_web::crypto::base64url_encode(mac.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace session = account_web::portal::session;
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            session::verify(rest, secret, now);
            break;
        case 1: {
            auto newline = rest.find('\n');
            if (newline == std::string_view::npos) return 0;
            session::verify(signed_token(rest.substr(0, newline), rest.substr(newline + 1)), secret, now);
            break;
        }
        case 2: {
            if (rest.size() < sizeof(std::int64_t)) return 0;
            std::int64_t ttl;
            std::memcpy(&ttl, rest.data(), sizeof ttl);
            account_web::portal::UserClaims claims;
            claims.sub = "fuzz";
            session::verify(session::issue(claims, secret, std::chrono::seconds(ttl), now), secret, now);
            break;
        }
    }
    return 0;
}
