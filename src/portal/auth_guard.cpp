/*
 * Finds the session cookie in the request's Cookie field lines, in their order, and verifies its
 * token with the session key.
 */
#include "portal/auth_guard.hpp"

#include "portal/session.hpp"

namespace account_web::portal {

std::optional<AuthUser> authenticate(const boost::beast::http::fields& headers,
                                     const crypto::HmacSha256Key& session_key) {
    auto [first, last] = headers.equal_range(boost::beast::http::field::cookie);
    for (auto it = first; it != last; ++it) {
        // The first line that carries the session cookie decides: a bad token there yields
        // nothing, even when a later line holds another.
        auto token = session::find_cookie(it->value(), session::cookie_name);
        if (!token) continue;
        auto claims = session::verify(*token, session_key);
        return claims ? std::optional<AuthUser>(AuthUser{std::move(*claims)}) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace account_web::portal
