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
    auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Written to stay clear of overflow for any timestamp a header can carry.
    if (timestamp > now_seconds) return timestamp - now_seconds <= tolerance.count();
    return now_seconds - timestamp <= tolerance.count();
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
