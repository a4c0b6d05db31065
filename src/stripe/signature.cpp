#include "stripe/signature.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hmac.hpp"

namespace account_web::stripe_util {
namespace {

struct SignatureHeader {
    std::optional<std::int64_t> timestamp;
    std::vector<std::string_view> v1;
};

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "t=…,v1=…,v1=…,v0=…": comma-separated key=value elements. The first t counts; every v1 is a candidate;
// other schemes are ignored. A t that is not a whole number spoils the header.
std::optional<SignatureHeader> parse_header(std::string_view header) {
    SignatureHeader parsed;
    bool timestamp_seen = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        auto element = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto equals = element.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = element.substr(0, equals);
        auto value = element.substr(equals + 1);
        if (key == "t" && !timestamp_seen) {
            timestamp_seen = true;
            parsed.timestamp = parse_timestamp(value);
            if (!parsed.timestamp) return std::nullopt;
        } else if (key == "v1") {
            parsed.v1.push_back(value);
        }
    }
    return parsed;
}

bool within_tolerance(std::int64_t timestamp, std::chrono::seconds tolerance,
                      std::chrono::system_clock::time_point now) {
    if (tolerance.count() < 0) return false;
    std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // The distance between any two 64-bit times fits in 64 unsigned bits, where the subtraction cannot overflow
    // (a signed one does for t=-9223372036854775808, and then looks recent).
    auto as_unsigned = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    std::uint64_t distance = timestamp > now_seconds ? as_unsigned(timestamp) - as_unsigned(now_seconds)
                                                     : as_unsigned(now_seconds) - as_unsigned(timestamp);
    return distance <= static_cast<std::uint64_t>(tolerance.count());
}

}  // namespace

bool verify_webhook_signature(std::string_view payload, std::string_view signature, std::string_view secret,
                              std::chrono::seconds tolerance, std::chrono::system_clock::time_point now) {
    if (signature.empty() || secret.empty()) return false;
    auto header = parse_header(signature);
    if (!header || !header->timestamp || header->v1.empty()) return false;
    if (!within_tolerance(*header->timestamp, tolerance, now)) return false;

    // As Stripe's own libraries do, the signed text starts with the timestamp as a number, not as sent.
    auto digest = crypto::hmac_sha256(secret, std::to_string(*header->timestamp) + "." + std::string(payload));
    if (!digest) return false;
    std::string expected = crypto::to_hex(*digest);
    bool authentic = false;
    for (auto candidate : header->v1)
        if (crypto::constant_time_equal(candidate, expected)) authentic = true;
    return authentic;
}

}  // namespace account_web::stripe_util
