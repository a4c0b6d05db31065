#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/hmac.hpp"
#include "portal/app_state.hpp"

// The portal's session: the cookie `session`, a JWT signed with HS256 under the session secret that carries
// the user's claims and `exp`.
namespace account_web::portal::session {

inline constexpr std::string_view cookie_name = "session";

// A signed token for `claims` that expires `ttl` after `now`; an `exp` beyond 64 bits is held at the limit.
std::string issue(const UserClaims& claims, std::string_view secret, std::chrono::seconds ttl,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The claims of an authentic, unexpired HS256 token; nothing for anything else (and for an empty secret).
std::optional<UserClaims> verify(std::string_view token, std::string_view secret,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same with the session secret made ready once, as the portal checks a token on every signed-in request.
std::optional<UserClaims> verify(std::string_view token, const crypto::HmacSha256Key& key,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The value of the cookie `name` in a Cookie header, if present.
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name);

}  // namespace account_web::portal::session
