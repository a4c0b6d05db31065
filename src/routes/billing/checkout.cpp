#include "routes/billing/fallbacks.hpp"
#include "routes/billing/handlers.hpp"
#include "stripe/client.hpp"

namespace account_web::routes::billing {

namespace {

using stripe_util::CheckoutSessionRequest;

// What Stripe is asked for: a subscription to the pro price, marked with the user's subject so the webhook
// can find the user again. The addresses come from the configured origin, never from the request.
CheckoutSessionRequest pro_checkout_request(const portal::AppState& state, const portal::UserClaims& claims) {
    const auto& origin = state.settings->public_origin;
    CheckoutSessionRequest request;
    request.mode = stripe_util::CheckoutMode::subscription;
    request.success_url = origin + "/billing?success=1";
    request.cancel_url = origin + "/billing";
    request.client_reference_id = claims.sub;
    request.line_items = {{.price = state.settings->stripe_price_id, .quantity = 1}};
    // A customer id Stripe would refuse is left out rather than failing the upgrade.
    if (claims.stripe_customer_id)
        if (auto customer = stripe_util::CustomerId::parse(*claims.stripe_customer_id)) request.customer = *customer;
    request.metadata = {{"keycloak_sub", claims.sub}};
    return request;
}

}  // namespace

boost::asio::awaitable<portal::Redirect> checkout(portal::AppState state, portal::AuthUser user) {
    auto session = co_await state.stripe_client->create_checkout_session(pro_checkout_request(state, user.claims));
    if (!session) co_return fallbacks::checkout_request_failure(session.error());
    if (!session->url) co_return fallbacks::checkout_without_address();
    co_return portal::Redirect{std::move(*session->url)};
}

}  // namespace account_web::routes::billing
