/*
 * Sends a signed-in user to a Stripe billing portal session. A user with no customer id, or one
 * that does not parse, gets a fallback redirect. Otherwise a session is created that returns to
 * the portal's /billing page, and the user is redirected to its URL.
 */
#include "routes/billing/fallbacks.hpp"
#include "routes/billing/handlers.hpp"
#include "stripe/client.hpp"

namespace account_web::routes::billing {

boost::asio::awaitable<portal::Redirect> portal(portal::AppState state, portal::AuthUser user) {
    // Both checks come before any contact with Stripe.
    if (!user.claims.stripe_customer_id) co_return fallbacks::portal_without_customer_id();
    auto customer = stripe_util::CustomerId::parse(*user.claims.stripe_customer_id);
    if (!customer) co_return fallbacks::portal_with_malformed_customer_id();

    stripe_util::BillingPortalSessionRequest request(std::move(*customer));
    request.return_url = state.settings->public_origin + "/billing";
    auto session = co_await state.stripe_client->create_billing_portal_session(std::move(request));
    if (!session) co_return fallbacks::portal_request_failure(session.error());
    co_return portal::Redirect{std::move(session->url)};
}

}  // namespace account_web::routes::billing
