/*
 * Issues and checks the portal's session tokens and reads cookie values from a Cookie header.
 * issue serialises the claims plus a clamped `exp` as JSON and joins its base64url text to a fixed
 * header segment with a dot. It then appends the encoded HMAC-SHA256 of that joined text. verify
 * parses nothing until the MAC over the same joined text matches in constant time. It then pins
 * the algorithm, requires an int64 `exp` later than now, and rebuilds UserClaims from the payload.
 * find_cookie is independent of the token code.
 */
#include "portal/session.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <limits>

#include "crypto/base64url.hpp"
#include "crypto/hmac.hpp"

namespace account_web::portal::session {
namespace {

namespace json = boost::json;

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// `now` plus `ttl` in seconds since the epoch, held at the ends of the 64-bit range instead of overflowing.
std::int64_t expiry(std::chrono::system_clock::time_point now, std::chrono::seconds ttl) {
    using limits = std::numeric_limits<std::int64_t>;
    std::int64_t start = seconds_since_epoch(now);
    std::int64_t span = ttl.count();
    // Example: with span 10 and start at max minus 5, start + span would overflow, so the result
    // is held at max.
    if (span > 0 && start > limits::max() - span) return limits::max();
    if (span < 0 && start < limits::min() - span) return limits::min();
    return start + span;
}

const std::string& header_segment() {
    // A function-local static, so the header is encoded once on first use and shared by every
    // token issued.
    static const std::string segment = crypto::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    return segment;
}

void put_optional(json::object& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

// An absent or null key reads as no value; a present non-string value clears `valid`, which makes
// claims_from refuse the whole token instead of dropping that one field.
std::optional<std::string> optional_text(const json::object& claims, std::string_view key, bool& valid) {
    auto* value = claims.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) valid = false;
    return value->is_string() ? std::optional<std::string>(value->get_string()) : std::nullopt;
}

std::optional<UserClaims> claims_from(const json::object& payload) {
    auto* sub = payload.if_contains("sub");
    // `sub` is the only required claim; a token without a string `sub` yields no claims.
    if (!sub || !sub->is_string()) return std::nullopt;
    bool valid = true;
    UserClaims claims;
    claims.sub = sub->get_string();
    claims.email = optional_text(payload, "email", valid);
    claims.plan = optional_text(payload, "plan", valid);
    claims.stripe_customer_id = optional_text(payload, "stripe_customer_id", valid);
    claims.display_name = optional_text(payload, "display_name", valid);
    // Unlike the text claims, a non-bool `content_expires` refuses the token at once.
    if (auto* expires = payload.if_contains("content_expires"); expires && !expires->is_null()) {
        if (!expires->is_bool()) return std::nullopt;
        claims.content_expires = expires->get_bool();
    }
    return valid ? std::optional(std::move(claims)) : std::nullopt;
}

bool header_is_hs256(std::string_view segment) {
    auto decoded = crypto::base64url_decode(segment);
    if (!decoded) return false;
    boost::system::error_code ec;
    auto header = json::parse(*decoded, ec);
    if (ec || !header.is_object()) return false;
    auto* alg = header.as_object().if_contains("alg");
    return alg && alg->is_string() && alg->get_string() == "HS256";
}

std::optional<json::object> authentic_payload(std::string_view token, const crypto::HmacSha256Key& key) {
    auto first_dot = token.find('.');
    // With no first dot, first_dot + 1 wraps to 0 and the search starts from the beginning; the
    // check below still refuses by first_dot. Example: "h.p.s" gives dots 1 and 3, while "h.p.s.x"
    // is refused by the third search.
    auto second_dot = token.find('.', first_dot + 1);
    if (first_dot == std::string_view::npos || second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos)
        return std::nullopt;
    // The same "header.payload" text that issue signed, so the MAC is recomputed over exactly what
    // was received.
    auto signing_input = token.substr(0, second_dot);
    auto signature = crypto::base64url_decode(token.substr(second_dot + 1));
    auto expected = key.sign(signing_input);
    if (!signature || !expected || !crypto::constant_time_equal(*signature, *expected)) return std::nullopt;
    // The algorithm is pinned: a token naming any other (none, RS256, ...) is refused even when the MAC fits.
    if (!header_is_hs256(token.substr(0, first_dot))) return std::nullopt;
    // The payload lies between the two dots; with dots at 1 and 3 it starts at 2 and is 3 - 1 - 1
    // = 1 character long.
    auto payload = crypto::base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!payload) return std::nullopt;
    boost::system::error_code ec;
    auto parsed = json::parse(*payload, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
}

}  // namespace

std::string issue(const UserClaims& claims, std::string_view secret, std::chrono::seconds ttl,
                  std::chrono::system_clock::time_point now) {
    json::object payload;
    payload["sub"] = claims.sub;
    put_optional(payload, "email", claims.email);
    put_optional(payload, "plan", claims.plan);
    put_optional(payload, "stripe_customer_id", claims.stripe_customer_id);
    put_optional(payload, "display_name", claims.display_name);
    if (claims.content_expires) payload["content_expires"] = *claims.content_expires;
    payload["exp"] = expiry(now, ttl);
    std::string signing_input = header_segment() + "." + crypto::base64url_encode(json::serialize(payload));
    return signing_input + "." + crypto::base64url_encode(crypto::hmac_sha256(secret, signing_input).value_or(""));
}

std::optional<UserClaims> verify(std::string_view token, std::string_view secret,
                                 std::chrono::system_clock::time_point now) {
    // An empty secret refuses every token before any key is built.
    if (secret.empty()) return std::nullopt;
    return verify(token, crypto::HmacSha256Key(secret), now);
}

std::optional<UserClaims> verify(std::string_view token, const crypto::HmacSha256Key& key,
                                 std::chrono::system_clock::time_point now) {
    auto payload = authentic_payload(token, key);
    if (!payload) return std::nullopt;
    auto* exp = payload->if_contains("exp");
    // An `exp` that JSON parsing keeps as unsigned or floating point is refused along with a
    // missing one.
    if (!exp || !exp->is_int64()) return std::nullopt;
    // Compared in whole seconds: any 64-bit `exp` would overflow as a time point in the clock's nanoseconds.
    if (seconds_since_epoch(now) >= exp->get_int64()) return std::nullopt;
    return claims_from(*payload);
}

// Scans the pairs from left to right and returns the first whose name matches exactly, case
// included. Example: "a=1; session=xyz " gives "xyz". A pair without '=' is skipped, and
// "session=" yields an empty but present value.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        auto pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            auto value = pair.substr(equals + 1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace account_web::portal::session
