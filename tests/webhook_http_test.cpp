// POST /billing/webhook over real loopback HTTP, through the portal's server and router.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <latch>
#include <thread>

#include "db/pool.hpp"
#include "support/keycloak_stub.hpp"
#include "support/running_portal.hpp"
#include "support/stripe_signing.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_database.hpp"

namespace account_web {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

// The portal's settings and post() use the same secret, so post() produces signatures the portal
// accepts.
const std::string webhook_secret = "whsec_http_test_41c0";

// Builds a completed-checkout event whose metadata names the user by sub; customer is the id the
// portal is expected to store.
std::string checkout_completed(const std::string& customer, const std::string& sub) {
    json::object event{
        {"id", "evt_1"},
        {"object", "event"},
        {"type", "checkout.session.completed"},
        {"data", {{"object", {{"id", "cs_1"}, {"customer", customer}, {"metadata", {{"keycloak_sub", sub}}}}}}}};
    return json::serialize(event);
}

class WebhookHttpTest : public ::testing::Test {
protected:
    // Each test builds its portal from this state after arranging rows and users. The pool options
    // arrive with an empty first field, and conninfo is filled in from the argument.
    portal::AppState state_with_database(const std::string& conninfo, db::PoolOptions pool = {"", 16, 2000ms}) {
        auto state = testing::make_keycloak_state(keycloak);
        auto settings = testing::test_settings();
        settings.keycloak_issuer_url = keycloak.issuer_url();
        settings.keycloak_client_id = keycloak.client_id();
        settings.keycloak_client_secret = keycloak.client_secret();
        settings.stripe_webhook_secret = webhook_secret;
        state.settings = std::make_shared<const portal::Settings>(settings);
        pool.conninfo = conninfo;
        state.db = std::make_shared<db::Pool>(pool);
        return state;
    }

    // Signs the exact body bytes under header_name. A caller can pass a name in different case to
    // check that the portal finds the header regardless of case.
    testing::HttpResponse post(const std::string& body, const std::string& header_name = "Stripe-Signature") {
        testing::HttpCall call{http::verb::post, "/billing/webhook", {{"Content-Type", "application/json"}}, body};
        call.headers.emplace_back(header_name, testing::sign_stripe_body(body, webhook_secret));
        return testing::http_call(portal->port(), call);
    }

    // Gives plan/customer, with - for a missing customer, e.g. pro/cus_1 or free/-. value() throws
    // when sub has no row, and a NULL result reads as NULL.
    std::string plan_of(const std::string& sub) {
        return database
            .value(
                "SELECT plan || '/' || coalesce(stripe_customer_id, '-') FROM users WHERE "
                "keycloak_sub = $1",
                {sub})
            .value_or("NULL");
    }

    // These members are declared before portal, so the portal is destroyed first and stops using
    // the database and the keycloak stub before they go away.
    testing::TestDatabase database;
    testing::KeycloakStub keycloak;
    std::optional<testing::RunningPortal> portal;
};

TEST_F(WebhookHttpTest, SignedDeliveryIsAppliedAndAnsweredOkAsPlainText) {
    database.query("INSERT INTO users (keycloak_sub) VALUES ('sub-1')");
    keycloak.add_user("sub-1");
    portal.emplace(state_with_database(database.conninfo()));

    auto response = post(checkout_completed("cus_1", "sub-1"), "STRIPE-SIGNATURE");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "ok");
    EXPECT_TRUE(std::string(response[http::field::content_type]).starts_with("text/plain"));
    EXPECT_EQ(plan_of("sub-1"), "pro/cus_1");
    // One PUT reaches the keycloak stub for the applied delivery.
    EXPECT_EQ(keycloak.put_count(), 1u);
}

TEST_F(WebhookHttpTest, RefusedDeliveriesAreStill200) {
    portal.emplace(state_with_database(database.conninfo()));
    // This call carries no signature header at all, and the refusal is still answered 200 with the
    // reason as the body.
    testing::HttpCall unsigned_call{http::verb::post, "/billing/webhook", {}, checkout_completed("cus_1", "sub-1")};
    auto refused = testing::http_call(portal->port(), unsigned_call);
    EXPECT_EQ(refused.result_int(), 200);
    EXPECT_EQ(refused.body(), "invalid signature");

    // This body is signed correctly but is not JSON, so only parsing fails.
    auto unreadable = post("{not an event");
    EXPECT_EQ(unreadable.result_int(), 200);
    EXPECT_EQ(unreadable.body(), "parse error");
}

TEST_F(WebhookHttpTest, DatabaseDownAnswers500ThenTheRedeliverySucceeds) {
    database.query("INSERT INTO users (keycloak_sub) VALUES ('sub-1')");
    keycloak.add_user("sub-1");
    // The relay is created not listening, so its port refuses connections and the pool cannot
    // reach the database.
    testing::TcpRelay relay(database.server_host(), database.server_port(), false);
    portal.emplace(state_with_database(database.conninfo_via("127.0.0.1", relay.port())));
    auto body = checkout_completed("cus_1", "sub-1");

    auto down = post(body);
    EXPECT_EQ(down.result_int(), 500);
    EXPECT_EQ(down.body(), "retry later");
    // The user row is unchanged after the 500.
    EXPECT_EQ(plan_of("sub-1"), "free/-");

    // The relay now forwards on the same port that the pool's connection string names.
    relay.start();
    auto again = post(body);
    EXPECT_EQ(again.result_int(), 200);
    EXPECT_EQ(again.body(), "ok");
    EXPECT_EQ(plan_of("sub-1"), "pro/cus_1");
}

TEST_F(WebhookHttpTest, LockedRowEndsInRetryLaterWhileOtherUsersDeliveriesGoThrough) {
    constexpr int others = 40;
    constexpr int pool_size = 4;
    // generate_series is inclusive, so 0..40 makes 41 users: sub-0, which is locked below, and 40
    // others.
    database.query("INSERT INTO users (keycloak_sub) SELECT 'sub-' || n FROM generate_series(0, $1::int) AS n",
                   {std::to_string(others)});
    for (int i = 0; i <= others; ++i) keycloak.add_user("sub-" + std::to_string(i));
    // Another transaction holds sub-0's row for longer than any statement may wait.
    database.query("BEGIN");
    // The lock is held on the test's own admin connection, outside the portal's pool, until the
    // ROLLBACK below.
    database.query("SELECT 1 FROM users WHERE keycloak_sub = 'sub-0' FOR UPDATE");
    // A pool of only four connections, so the locked deliveries alone can occupy all of them.
    portal.emplace(state_with_database(database.conninfo(), {"", pool_size, 3000ms, 300ms}));

    // As many deliveries for the locked row as the pool has connections, with the others among them.
    std::vector<testing::HttpResponse> locked(pool_size), applied(others);
    std::vector<std::thread> senders;
    for (int i = 0; i < pool_size; ++i)
        senders.emplace_back([&, i] { locked[i] = post(checkout_completed("cus_0", "sub-0")); });
    // The pause lets the locked deliveries reach the pool first, so the others arrive while every
    // connection is waiting on sub-0.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < others; ++i)
        senders.emplace_back([&, i] {
            auto n = std::to_string(i + 1);
            applied[i] = post(checkout_completed("cus_" + n, "sub-" + n));
        });
    for (auto& sender : senders) sender.join();

    // Each locked delivery must end in 500 rather than wait indefinitely, and the expectations
    // below require that the others still get connections and answers of 200.
    for (auto& response : locked) {
        EXPECT_EQ(response.result_int(), 500);
        EXPECT_EQ(response.body(), "retry later");
    }
    for (auto& response : applied) {
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "ok");
    }
    // substr(keycloak_sub, 5) strips the sub- prefix, so sub-12 must hold cus_12. sub-0 stays out
    // of the count while its row is locked.
    EXPECT_EQ(database.value("SELECT count(*) FROM users WHERE plan = 'pro' AND stripe_customer_id = "
                             "'cus_' || substr(keycloak_sub, 5)"),
              std::to_string(others));

    // Rolling back releases the row lock, so redelivering the same event now applies it.
    database.query("ROLLBACK");
    auto redelivered = post(checkout_completed("cus_0", "sub-0"));
    EXPECT_EQ(redelivered.body(), "ok");
    EXPECT_EQ(plan_of("sub-0"), "pro/cus_0");
}

TEST_F(WebhookHttpTest, ConcurrentDeliveriesForDistinctUsersAreAllApplied) {
    constexpr int users = 200;
    database.query("INSERT INTO users (keycloak_sub) SELECT 'sub-' || n FROM generate_series(1, $1::int) AS n",
                   {std::to_string(users)});
    for (int i = 1; i <= users; ++i) keycloak.add_user("sub-" + std::to_string(i));
    // 200 deliveries share 16 connections: give a slow (sanitized, loaded) machine time to hand them round.
    portal.emplace(state_with_database(database.conninfo(), {"", 16, 15000ms}));

    std::vector<testing::HttpResponse> responses(users);
    // The latch releases all 200 threads together once each has built its body, so the deliveries
    // arrive at the same moment.
    std::latch start(users);
    std::vector<std::thread> senders;
    for (int i = 0; i < users; ++i)
        senders.emplace_back([&, i] {
            auto n = std::to_string(i + 1);
            auto body = checkout_completed("cus_" + n, "sub-" + n);
            start.arrive_and_wait();
            responses[i] = post(body);
        });
    for (auto& sender : senders) sender.join();

    for (auto& response : responses) {
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "ok");
    }
    EXPECT_EQ(database.value("SELECT count(*) FROM users WHERE plan = 'pro' AND stripe_customer_id = "
                             "'cus_' || substr(keycloak_sub, 5)"),
              std::to_string(users));
    // One keycloak update per user: no delivery was applied twice or skipped.
    EXPECT_EQ(keycloak.put_count(), static_cast<std::size_t>(users));
}

}  // namespace
}  // namespace account_web
