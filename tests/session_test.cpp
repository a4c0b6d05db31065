/*
 * Tests the session token code against tokens built here by hand with OpenSSL, so verify is
 * checked against the JWT format itself: base64url parts joined by dots, with an HMAC over the
 * first two. A fixed secret and a fixed clock make the expiry checks exact. The tests cover claim
 * extraction, round trips through issue, extreme exp values, a table of tokens that must be
 * refused, and cookie lookup.
 */
#include "portal/session.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace account_web::portal::session {
namespace {

const std::string secret = "test-session-secret-0123456789abcdef";
// A fixed "now", so each payload's exp sits a known distance away: 1800000060 is 60 seconds later.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Encodes standard base64 with EVP_EncodeBlock, then converts it to the URL-safe form by stripping
// padding and mapping '+' and '/' to '-' and '_'. The buffer holds 4 characters for every 3 bytes,
// rounded up, plus one for the NUL that EncodeBlock writes: 5 bytes need 8 characters and a buffer
// of 9.
std::string b64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// A token built by hand, so the verifier is checked against the JWT format rather than against itself.
std::string token(std::string_view header, std::string_view payload, std::string_view key = secret,
                  const EVP_MD* digest = EVP_sha256()) {
    // The MAC covers the header and payload exactly as encoded, with the dot between them.
    std::string input = b64url(header) + "." + b64url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(digest, key.data(), key.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &length);
    return input + "." + b64url({reinterpret_cast<char*>(mac), length});
}

constexpr std::string_view hs256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view full_claims =
    R"({"sub":"kc-1","email":"a@b.example","plan":"pro","stripe_customer_id":"cus_1","display_name":"A",)"
    R"("content_expires":true,"exp":1800000060})";

TEST(Session, HandMadeTokenYieldsEveryClaim) {
    auto claims = verify(token(hs256, full_claims), secret, now);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->sub, "kc-1");
    EXPECT_EQ(claims->email, "a@b.example");
    EXPECT_EQ(claims->plan, "pro");
    EXPECT_EQ(claims->stripe_customer_id, "cus_1");
    EXPECT_EQ(claims->display_name, "A");
    EXPECT_EQ(claims->content_expires, true);
}

TEST(Session, IssuedTokenRoundTripsAndExpires) {
    UserClaims claims{.sub = "kc-2", .plan = "free"};
    auto issued = issue(claims, secret, std::chrono::seconds(60), now);
    auto read = verify(issued, secret, now + std::chrono::seconds(59));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sub, "kc-2");
    EXPECT_EQ(read->plan, "free");
    EXPECT_FALSE(read->stripe_customer_id);
    EXPECT_FALSE(verify(issued, secret, now + std::chrono::seconds(60)));
}

// Expiry times beyond what the clock's nanoseconds can hold: compared without overflow, issued clamped.
TEST(Session, ExtremeExpiryTimesAreComparedWithoutOverflow) {
    // A nanosecond clock reaches only about 9.22e9 seconds. 9300000000 is past that, and the
    // second value is the largest int64; both must still count as the far future.
    for (std::string_view exp : {"9300000000", "9223372036854775807"}) {
        auto payload = std::string(R"({"sub":"kc-1","exp":)") + std::string(exp) + "}";
        EXPECT_TRUE(verify(token(hs256, payload), secret, now)) << exp;
    }
    // The smallest int64 lies in the past. 2^63 does not fit in a signed 64-bit integer, and it is
    // refused too.
    EXPECT_FALSE(verify(token(hs256, R"({"sub":"kc-1","exp":-9223372036854775808})"), secret, now));
    EXPECT_FALSE(verify(token(hs256, R"({"sub":"kc-1","exp":9223372036854775808})"), secret, now));

    UserClaims claims{.sub = "kc-3"};
    using seconds = std::chrono::seconds;
    // Huge TTLs must clamp instead of wrapping, so the token is still valid 6e9 seconds later.
    // seconds::min must not wrap around into the future.
    for (auto ttl : {seconds(9'000'000'000), seconds::max()})
        EXPECT_TRUE(verify(issue(claims, secret, ttl, now), secret, now + seconds(6'000'000'000))) << ttl.count();
    EXPECT_FALSE(verify(issue(claims, secret, seconds::min(), now), secret, now));
}

struct Refused {
    std::string name;
    std::string token;
};

class RefusedToken : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedToken, GivesNoClaims) { EXPECT_FALSE(verify(GetParam().token, secret, now)) << GetParam().token; }

std::vector<Refused> refused_tokens() {
    std::string good = token(hs256, full_claims);
    std::string tampered = good;
    // Flipping one bit of a payload character makes the signature no longer match the payload.
    tampered[good.find('.') + 5] ^= 1;
    // Only HS256 is accepted. That includes a header claiming HS512 over a real SHA-512 MAC, and
    // one claiming HS512 over a SHA-256 MAC.
    return {
        {"expired", token(hs256, R"({"sub":"kc-1","exp":1799999999})")},
        {"no_exp", token(hs256, R"({"sub":"kc-1"})")},
        {"exp_as_text", token(hs256, R"({"sub":"kc-1","exp":"1900000000"})")},
        {"no_sub", token(hs256, R"({"exp":1900000000})")},
        {"sub_not_text", token(hs256, R"({"sub":7,"exp":1900000000})")},
        {"plan_not_text", token(hs256, R"({"sub":"kc-1","plan":1,"exp":1900000000})")},
        {"wrong_key", token(hs256, full_claims, "another-secret-0123456789abcdef!!")},
        {"tampered_payload", tampered},
        {"alg_none", b64url(R"({"alg":"none"})") + "." + b64url(full_claims) + "."},
        {"alg_hs512", token(R"({"alg":"HS512"})", full_claims, secret, EVP_sha512())},
        {"alg_hs512_with_sha256_mac", token(R"({"alg":"HS512"})", full_claims)},
        {"payload_not_json", token(hs256, "not json")},
        {"two_parts", b64url(hs256) + "." + b64url(full_claims)},
        {"four_parts", good + ".x"},
        {"bad_base64", good.substr(0, good.rfind('.')) + ".***"},
        {"empty", ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Session, RefusedToken, ::testing::ValuesIn(refused_tokens()),
                         [](const auto& info) { return info.param.name; });

TEST(Session, CookieIsFoundAmongOthers) {
    EXPECT_EQ(find_cookie("a=1; session=tok; b=2", "session"), "tok");
    EXPECT_EQ(find_cookie("session=tok", "session"), "tok");
    // The name must match whole, so neither xsession nor sessionx counts as session.
    EXPECT_FALSE(find_cookie("xsession=tok; sessionx=1", "session"));
    EXPECT_FALSE(find_cookie("", "session"));
}

}  // namespace
}  // namespace account_web::portal::session
