#include "db/pool.hpp"
#include "routes/billing/events.hpp"
#include "routes/billing/stripe_event.hpp"
#include "routes/billing/webhook.hpp"
#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::billing {
namespace {

// The plan is part of the statement; the ids are always bound as text parameters.
constexpr std::string_view upgrade_statement =
    "UPDATE users SET plan = 'pro', stripe_customer_id = $1 WHERE keycloak_sub = $2";
constexpr std::string_view pro_plan = "pro";

}  // namespace

boost::asio::awaitable<ArmOutcome> upgrade_on_checkout_completed(const portal::AppState& state,
                                                                 const boost::json::value& session) {
    auto completion = read_checkout_completion(session);
    if (!completion) co_return ArmOutcome::done;

    std::vector<std::string> ids{std::string(completion->customer), std::string(completion->sub)};
    auto updated = co_await state.db->execute(upgrade_statement, std::move(ids));
    if (!updated) {
        events::upgrade_failed(completion->sub, updated.error().text);
        co_return ArmOutcome::retry_later;
    }
    // Made whether or not a row matched: the Keycloak user is the one who paid.
    auto synced = co_await profile::update_keycloak_user_attributes(state, std::string(completion->sub),
                                                                    std::string(pro_plan), true);
    if (!synced) {
        events::keycloak_sync_after_upgrade_failed(synced.error().text);
        co_return ArmOutcome::retry_later;
    }
    co_return ArmOutcome::done;
}

}  // namespace account_web::routes::billing
