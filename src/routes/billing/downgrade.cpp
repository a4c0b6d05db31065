#include "db/pool.hpp"
#include "routes/billing/events.hpp"
#include "routes/billing/stripe_event.hpp"
#include "routes/billing/webhook.hpp"
#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::billing {
namespace {

// The plan is part of the statement; the customer id is always bound as a text parameter.
constexpr std::string_view downgrade_statement =
    "UPDATE users SET plan = 'free' WHERE stripe_customer_id = $1 RETURNING keycloak_sub";
constexpr std::string_view free_plan = "free";

}  // namespace

boost::asio::awaitable<ArmOutcome> downgrade_on_subscription_deleted(const portal::AppState& state,
                                                                     const boost::json::value& subscription) {
    auto customer = read_subscription_customer(subscription);
    if (!customer) co_return ArmOutcome::done;

    std::vector<std::string> ids{std::string(*customer)};
    auto found = co_await state.db->query_single_text(downgrade_statement, std::move(ids));
    if (!found) {
        events::downgrade_failed(*customer, found.error().text);
        co_return ArmOutcome::retry_later;
    }
    // No matching user, or one with no Keycloak subject: the table is right and there is nothing to mirror.
    if (!found->row_found || !found->text) co_return ArmOutcome::done;

    auto synced = co_await profile::update_keycloak_user_attributes(state, *found->text, std::string(free_plan), true);
    if (!synced) {
        events::keycloak_sync_after_downgrade_failed(synced.error().text);
        co_return ArmOutcome::retry_later;
    }
    co_return ArmOutcome::done;
}

}  // namespace account_web::routes::billing
