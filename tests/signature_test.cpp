/*
 * Tests the webhook signature check against an HMAC-SHA256 computed by the openssl command line
 * tool, so the expected digest never comes from the code under test. The parameterised suite fills
 * `{t}`, `{sig}` and `{other}` into header templates and checks acceptance at a fixed `now` with a
 * 300 s tolerance. The remaining tests cover letter case, an empty secret, timestamps at the ends
 * of the 64-bit range and a caller-chosen tolerance.
 */
#include "stripe/signature.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace account_web::stripe_util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// HMAC-SHA256 in lower-case hex, computed by the openssl command line tool rather than by the code under test.
std::string openssl_hmac(const std::string& key, const std::string& message) {
    // The process id keeps concurrently running test binaries from sharing one temporary file.
    auto path = std::filesystem::temp_directory_path() / ("signed-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, so the message is flushed and
    // closed before openssl opens the file.
    std::ofstream(path, std::ios::binary) << message;
    std::string command = "openssl dgst -sha256 -r -hmac '" + key + "' '" + path.string() + "'";
    // The `pclose` deleter closes the pipe and waits for the command on every return path.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    char hex[65] = {};
    // `-r` output starts with the 64 hex digits of the digest, so only those are read. The buffer
    // is one byte larger and zero-filled, so it is always terminated. A failed run is recorded
    // without stopping, and whatever was read is returned.
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) ADD_FAILURE() << "openssl dgst failed";
    std::filesystem::remove(path);
    return hex;
}

const std::string secret = "whsec_test_5f2a9c";
const std::string payload = R"({"id":"evt_1","type":"checkout.session.completed","data":{"object":{}}})";
const Clock::time_point now = Clock::time_point(std::chrono::seconds(1765700000));

struct HeaderCase {
    std::string name;
    // `{other}` is signed with a different secret over the same timestamp and payload.
    std::string header;              // {t}: signed timestamp; {sig}: its signature; {other}: one under another secret
    std::chrono::seconds age{0};     // how long before `now` the header was signed
    std::string received = payload;  // what arrives, compared with what was signed
    bool authentic;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

// Replaces every occurrence of `placeholder`. The next search starts after the inserted value, so
// a value that itself contains the placeholder is not filled again.
std::string fill(std::string text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

class SignatureHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SignatureHeader, IsAuthenticOnlyWhenSomeV1MatchesInTime) {
    const auto& c = GetParam();
    // The signed timestamp is `now - age` in whole seconds. For example, `age = 301s` gives
    // 1765699699, one second beyond the tolerance. A negative age gives a timestamp in the future.
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>((now - c.age).time_since_epoch()).count());
    auto header = fill(c.header, "{t}", t);
    // The signature always covers `t.payload` with the original payload, while `c.received` may
    // differ, so a changed body must fail.
    header = fill(header, "{sig}", openssl_hmac(secret, t + "." + payload));
    header = fill(header, "{other}", openssl_hmac("whsec_other", t + "." + payload));
    // The header is streamed on failure so the filled-in text shows which case broke.
    EXPECT_EQ(verify_webhook_signature(c.received, header, secret, 300s, now), c.authentic) << header;
}

std::string altered_payload() {
    auto altered = payload;
    // XOR with 1 flips the lowest bit of byte 10, the `_` in `evt_1`, giving `^`. The length stays
    // the same and only one byte differs.
    altered[10] ^= 1;
    return altered;
}

// The cases pin these rules. A v0 entry is neither needed nor enough. Any one matching v1 among
// several suffices. The tolerance is inclusive at exactly 300 s in both directions. In
// `signed_with_another_timestamp`, the fixed header time is one second after the signed one, so
// the signature fails although the time is in range. In `truncated_signature`, a digit is
// appended, giving 65 characters. Timestamps must be plain decimal with no trailing text.
INSTANTIATE_TEST_SUITE_P(
    Stripe, SignatureHeader,
    ::testing::Values(HeaderCase{"valid", "t={t},v1={sig}", 0s, payload, true},
                      HeaderCase{"v0_ignored", "t={t},v1={sig},v0=abc", 0s, payload, true},
                      HeaderCase{"several_v1_one_good", "t={t},v1={other},v1=00,v1={sig}", 0s, payload, true},
                      HeaderCase{"v0_only", "t={t},v0={sig}", 0s, payload, false},
                      HeaderCase{"wrong_secret", "t={t},v1={other}", 0s, payload, false},
                      HeaderCase{"payload_altered_by_one_byte", "t={t},v1={sig}", 0s, altered_payload(), false},
                      HeaderCase{"payload_with_trailing_newline", "t={t},v1={sig}", 0s, payload + "\n", false},
                      HeaderCase{"inside_tolerance", "t={t},v1={sig}", 299s, payload, true},
                      HeaderCase{"at_tolerance", "t={t},v1={sig}", 300s, payload, true},
                      HeaderCase{"outside_tolerance", "t={t},v1={sig}", 301s, payload, false},
                      HeaderCase{"from_the_future_beyond_tolerance", "t={t},v1={sig}", -301s, payload, false},
                      HeaderCase{"from_the_future_within_tolerance", "t={t},v1={sig}", -30s, payload, true},
                      HeaderCase{"signed_with_another_timestamp", "t=1765700001,v1={sig}", 0s, payload, false},
                      HeaderCase{"truncated_signature", "t={t},v1={sig}0", 0s, payload, false},
                      HeaderCase{"no_timestamp", "v1={sig}", 0s, payload, false},
                      HeaderCase{"non_numeric_timestamp", "t=soon,v1={sig}", 0s, payload, false},
                      HeaderCase{"timestamp_with_trailing_text", "t={t}x,v1={sig}", 0s, payload, false},
                      HeaderCase{"no_v1", "t={t}", 0s, payload, false},
                      HeaderCase{"garbage", "not a signature", 0s, payload, false},
                      HeaderCase{"empty", "", 0s, payload, false}),
    [](const auto& info) { return info.param.name; });

// First checks that the lower-case digest is accepted, so the later rejection can only come from
// the letter case.
TEST(Signature, UpperCaseHexIsNotTheSignature) {
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    auto signature = openssl_hmac(secret, t + "." + payload);
    ASSERT_TRUE(verify_webhook_signature(payload, "t=" + t + ",v1=" + signature, secret, 300s, now));
    for (auto& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_webhook_signature(payload, "t=" + t + ",v1=" + signature, secret, 300s, now));
}

// The header is correctly signed with the empty key, so only a rule against an empty secret can
// reject it.
TEST(Signature, EmptySecretIsNeverAuthentic) {
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // What a sender holding the empty key would send.
    auto header = "t=" + t + ",v1=" + openssl_hmac("", t + "." + payload);
    EXPECT_FALSE(verify_webhook_signature(payload, header, "", 300s, now));
}

// Timestamps at the ends of the 64-bit range, correctly signed: their distance from now must not overflow into
// "recent".
TEST(Signature, ExtremeTimestampsAreOutsideTheTolerance) {
    // These timestamps are the minimum and maximum of int64 plus -1 and 0, all far from `now`.
    // Each is signed correctly, so only the distance check can reject it.
    for (std::string t : {"-9223372036854775808", "9223372036854775807", "-1", "0"}) {
        auto header = "t=" + t + ",v1=" + openssl_hmac(secret, t + "." + payload);
        EXPECT_FALSE(verify_webhook_signature(payload, header, secret, 300s, now)) << t;
    }
    // This value is one more than the int64 maximum, so it cannot be read as a 64-bit timestamp at
    // all.
    EXPECT_FALSE(verify_webhook_signature(payload, "t=9223372036854775808,v1=00", secret, 300s, now));
}

// A header signed 20 s before `now` is accepted with a 30 s tolerance and rejected with a 10 s
// one, so the limit comes from the argument.
TEST(Signature, ToleranceIsTheCallersSetting) {
    auto signed_at = now - 20s;
    auto t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(signed_at.time_since_epoch()).count());
    auto header = "t=" + t + ",v1=" + openssl_hmac(secret, t + "." + payload);
    EXPECT_TRUE(verify_webhook_signature(payload, header, secret, 30s, now));
    EXPECT_FALSE(verify_webhook_signature(payload, header, secret, 10s, now));
}

}  // namespace
}  // namespace account_web::stripe_util
