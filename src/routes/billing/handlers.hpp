#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <string>

#include "portal/app_state.hpp"
#include "portal/responses.hpp"

// The billing routes, as the portal's router mounts them.
namespace account_web::routes::billing {

// The billing page's model.
struct BillingTemplate {
    std::string plan;
    bool is_pro = false;
};

// GET /billing: the signed-in user's plan, from the session's claims alone.
boost::asio::awaitable<BillingTemplate> index(portal::AppState state, portal::AuthUser user);

// POST /billing/checkout: a Stripe Checkout Session for the pro plan; back to /billing on any failure.
boost::asio::awaitable<portal::Redirect> checkout(portal::AppState state, portal::AuthUser user);

// GET /billing/portal: Stripe's customer portal for the user's Stripe customer; back to /billing on any failure.
boost::asio::awaitable<portal::Redirect> portal(portal::AppState state, portal::AuthUser user);

// POST /billing/webhook: Stripe's event deliveries, authenticated by their signature alone. `headers` is
// borrowed: the caller co_awaits the call at once, while the request that holds them lives.
boost::asio::awaitable<portal::TextAnswer> webhook(portal::AppState state, const boost::beast::http::fields& headers,
                                                   std::string body);

}  // namespace account_web::routes::billing
