/*
 * Builds the billing page model from the user's plan claim: a missing claim counts as "free", and
 * only "pro" sets is_pro.
 */
#include "routes/billing/handlers.hpp"

namespace account_web::routes::billing {

boost::asio::awaitable<BillingTemplate> index(portal::AppState, portal::AuthUser user) {
    std::string plan = user.claims.plan ? std::move(*user.claims.plan) : std::string("free");
    bool is_pro = plan == "pro";
    co_return BillingTemplate{std::move(plan), is_pro};
}

}  // namespace account_web::routes::billing
