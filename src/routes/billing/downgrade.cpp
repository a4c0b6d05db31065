#include "db/pool.hpp"
#include "routes/billing/events.hpp"
#include "routes/billing/stripe_event.hpp"
#include "routes/billing/webhook.hpp"
#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::billing {
namespace {

// The plan is part of the statement; the customer id is always bound as a text parameter.
constexpr db::Prepared downgrade_statement{
    "billing_downgrade", "UPDATE users SET plan = 'free' WHERE stripe_customer_id = $1 RETURNING keycloak_sub"};

// A deletion naming its subscription: the subscription is recorded as ended, and the customer's users go back
// to "free" only when no other subscription of the customer is known to be live, so the late deletion of an
// earlier subscription cannot take the plan a newer one pays for. One statement: the record and the downgrade
// happen together or not at all. The upsert locks the customer's row and reads its latest version, so a
// checkout for the same customer committed meanwhile is seen. Gives a row (false, keycloak_sub) per freed
// user, or one (true, NULL) when another subscription is live.
constexpr db::Prepared downgrade_unless_live_statement{
    "billing_downgrade_unless_live",
    "WITH known AS ("
    " INSERT INTO billing_customers AS c (customer_id, ended_subscriptions) VALUES ($1, ARRAY[$2::text])"
    " ON CONFLICT (customer_id) DO UPDATE SET"
    " live_subscriptions = array_remove(c.live_subscriptions, $2::text),"
    " ended_subscriptions = CASE WHEN $2::text = ANY (c.ended_subscriptions)"
    " THEN c.ended_subscriptions ELSE c.ended_subscriptions || $2::text END"
    " RETURNING cardinality(c.live_subscriptions) > 0 AS live_elsewhere"
    "), freed AS ("
    " UPDATE users SET plan = 'free'"
    " WHERE stripe_customer_id = $1 AND NOT (SELECT live_elsewhere FROM known)"
    " RETURNING keycloak_sub"
    ") SELECT false, keycloak_sub FROM freed"
    " UNION ALL SELECT true, NULL FROM known WHERE live_elsewhere"};

constexpr std::string_view free_plan = "free";

// What the downgrade did: left alone (another subscription is live), or freed the users of the customer,
// with the first one's subject if a row matched and had one.
struct Downgrade {
    bool other_subscription_live = false;
    std::optional<std::string> sub;
};

boost::asio::awaitable<Result<Downgrade>> record_downgrade(db::Pool& db, const SubscriptionDeletion& deletion) {
    std::vector<std::string> ids{std::string(deletion.customer)};
    if (!deletion.subscription) {
        auto found = co_await db.query_single_text(downgrade_statement, std::move(ids));
        if (!found) co_return std::unexpected(found.error());
        co_return Downgrade{false, std::move(found->text)};
    }
    ids.emplace_back(*deletion.subscription);
    auto row = co_await db.query_first_row(downgrade_unless_live_statement, std::move(ids));
    if (!row) co_return std::unexpected(row.error());
    if (!*row || (*row)->size() < 2) co_return Downgrade{};
    co_return Downgrade{(*row)->at(0) == "t", std::move((*row)->at(1))};
}

}  // namespace

boost::asio::awaitable<ArmOutcome> downgrade_on_subscription_deleted(const portal::AppState& state,
                                                                     const boost::json::value& subscription) {
    auto deletion = read_subscription_deletion(subscription);
    if (!deletion) co_return ArmOutcome::done;

    auto downgrade = co_await record_downgrade(*state.db, *deletion);
    if (!downgrade) {
        events::downgrade_failed(deletion->customer, downgrade.error().text);
        co_return ArmOutcome::retry_later;
    }
    if (downgrade->other_subscription_live) {
        events::deletion_with_live_subscription(deletion->customer, *deletion->subscription);
        co_return ArmOutcome::done;
    }
    // No matching user, or one with no Keycloak subject: the table is right and there is nothing to mirror.
    if (!downgrade->sub) co_return ArmOutcome::done;

    auto synced =
        co_await profile::update_keycloak_user_attributes(state, *downgrade->sub, std::string(free_plan), true);
    if (!synced && synced.error().permanent) {
        events::keycloak_sync_after_downgrade_refused(*downgrade->sub, synced.error().text);
        co_return ArmOutcome::done;
    }
    if (!synced) {
        events::keycloak_sync_after_downgrade_failed(synced.error().text);
        co_return ArmOutcome::retry_later;
    }
    co_return ArmOutcome::done;
}

}  // namespace account_web::routes::billing
