// The session cookie's value. The first byte picks what the rest is:
//   0: a token as a browser may send it;
//   1: "header\npayload", two JSON texts the harness signs, so the claims behind the MAC are read too;
//   2: eight bytes of lifetime in seconds for a token issued and read back.
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/hmac.hpp"
#include "portal/session.hpp"

namespace {

constexpr std::string_view secret = "fuzz-session-secret-of-32-bytes!";
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string signed_token(std::string_view header, std::string_view payload) {
    std::string input = base64url(header) + "." + base64url(payload);
    auto mac = account_web::crypto::hmac_sha256(secret, input);
    return input + "." + base64url(mac.value_or(""));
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
