#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/pool.hpp"
#include "routes/billing/events.hpp"
#include "routes/billing/stripe_event.hpp"
#include "routes/billing/webhook.hpp"
#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::billing {
namespace {

// The plan is part of the statement; the ids are always bound as text parameters.
constexpr db::Prepared upgrade_statement{
    "billing_upgrade", "UPDATE users SET plan = 'pro', stripe_customer_id = $1 WHERE keycloak_sub = $2"};

// A session that created a subscription: the subscription is recorded as live unless it has already ended,
// and the user upgraded only then, so a checkout delivered after its subscription's deletion cannot make the
// user "pro" again. One statement: the record and the upgrade happen together or not at all. The upsert
// locks the customer's row, so a deletion for the same customer running at the same time either waits for
// this statement or is seen by it. Gives whether the subscription had ended.
constexpr db::Prepared upgrade_while_live_statement{
    "billing_upgrade_while_live",
    "WITH known AS ("
    " INSERT INTO billing_customers AS c (customer_id, live_subscriptions) VALUES ($1, ARRAY[$3::text])"
    " ON CONFLICT (customer_id) DO UPDATE SET live_subscriptions = CASE"
    " WHEN $3::text = ANY (c.ended_subscriptions) OR $3::text = ANY (c.live_subscriptions)"
    " THEN c.live_subscriptions ELSE c.live_subscriptions || $3::text END"
    " RETURNING $3::text = ANY (c.ended_subscriptions) AS ended"
    "), upgraded AS ("
    " UPDATE users SET plan = 'pro', stripe_customer_id = $1"
    " WHERE keycloak_sub = $2 AND NOT (SELECT ended FROM known)"
    ") SELECT ended FROM known"};

constexpr std::string_view pro_plan = "pro";

enum class Upgrade { applied, subscription_ended };

boost::asio::awaitable<Result<Upgrade>> record_upgrade(db::Pool& db, const CheckoutCompletion& completion) {
    std::vector<std::string> ids{std::string(completion.customer), std::string(completion.sub)};
    if (!completion.subscription) {
        auto updated = co_await db.execute(upgrade_statement, std::move(ids));
        if (!updated) co_return std::unexpected(updated.error());
        co_return Upgrade::applied;
    }
    ids.emplace_back(*completion.subscription);
    auto ended = co_await db.query_single_text(upgrade_while_live_statement, std::move(ids));
    if (!ended) co_return std::unexpected(ended.error());
    co_return ended->text == "t" ? Upgrade::subscription_ended : Upgrade::applied;
}

}  // namespace

boost::asio::awaitable<ArmOutcome> upgrade_on_checkout_completed(const portal::AppState& state,
                                                                 const boost::json::value& session) {
    auto completion = read_checkout_completion(session);
    if (!completion) co_return ArmOutcome::done;

    // The Keycloak user is read while the statement runs: reading changes nothing, and the write below waits
    // for the statement and for the order of events it reports.
    using namespace boost::asio::experimental::awaitable_operators;
    std::string sub(completion->sub);
    auto [upgrade, user] = co_await (record_upgrade(*state.db, *completion) && profile::read_keycloak_user(state, sub));
    if (!upgrade) {
        events::upgrade_failed(completion->sub, upgrade.error().text);
        co_return ArmOutcome::retry_later;
    }
    if (*upgrade == Upgrade::subscription_ended) {
        events::checkout_of_ended_subscription(completion->sub, *completion->subscription);
        co_return ArmOutcome::done;
    }
    // Made whether or not a row matched: the Keycloak user is the one who paid.
    std::string plan(pro_plan);
    auto synced = co_await profile::write_keycloak_user_attributes(state, std::move(user), std::move(plan), true);
    if (!synced && synced.error().permanent) {
        events::keycloak_sync_after_upgrade_refused(completion->sub, synced.error().text);
        co_return ArmOutcome::done;
    }
    if (!synced) {
        events::keycloak_sync_after_upgrade_failed(synced.error().text);
        co_return ArmOutcome::retry_later;
    }
    co_return ArmOutcome::done;
}

}  // namespace account_web::routes::billing
