// The Stripe webhook driven directly on an event loop, with the real database and a Keycloak stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <future>
#include <thread>

#include "db/pool.hpp"
#include "portal/log.hpp"
#include "routes/billing/handlers.hpp"
#include "support/await.hpp"
#include "support/keycloak_stub.hpp"
#include "support/log_capture.hpp"
#include "support/named_text.hpp"
#include "support/stripe_signing.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_database.hpp"

namespace account_web::routes::billing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The secret both the settings and the signing helper use, so a body signed by deliver(body)
// passes verification and any other value in the header does not.
const std::string webhook_secret = "whsec_webhook_test_8d1e";

// A Stripe event around `object` (JSON text), in Stripe's envelope.
std::string stripe_event(std::string_view type, std::string_view object) {
    // Builds the envelope by joining strings: `type` goes through
    // json::serialize(json::string(...)) so it is quoted and escaped, while `object` is spliced in
    // raw, which lets callers pass objects of the wrong shape such as "[]", "null" or a bare
    // string. For example, type "invoice.paid" with object "{}" gives
    // {"id":"evt_1Q",...,"type":"invoice.paid","data":{"object":{}}}.
    return R"({"id":"evt_1Q","object":"event","api_version":"2024-06-20","type":)" +
           json::serialize(json::string(type)) + R"(,"data":{"object":)" + std::string(object) + "}}";
}

// A checkout session with no "mode" and no "subscription" field. Both arguments are serialized as
// JSON strings, so an empty argument still gives a present "" rather than a missing field.
std::string checkout_completed(std::string_view customer, std::string_view sub) {
    return stripe_event("checkout.session.completed", R"({"id":"cs_1","object":"checkout.session","customer":)" +
                                                          json::serialize(json::string(customer)) +
                                                          R"(,"metadata":{"keycloak_sub":)" +
                                                          json::serialize(json::string(sub)) + "}}");
}

// Its id is always "sub_1", so only the customer tells deletions made this way apart.
std::string subscription_deleted(std::string_view customer) {
    return stripe_event("customer.subscription.deleted",
                        R"({"id":"sub_1","object":"subscription","status":"canceled","customer":)" +
                            json::serialize(json::string(customer)) + "}");
}

// As Stripe sends them for subscriptions: the session names the subscription it created, the deletion its own id.
std::string checkout_completed(std::string_view customer, std::string_view sub, std::string_view subscription) {
    // Built as a json::object, so every value is escaped by the serializer; the subscription id it
    // carries is what the deletion with the same id is matched against in the ordering tests.
    json::object session{{"id", "cs_1"},         {"object", "checkout.session"}, {"mode", "subscription"},
                         {"customer", customer}, {"subscription", subscription}, {"metadata", {{"keycloak_sub", sub}}}};
    return stripe_event("checkout.session.completed", json::serialize(session));
}

// The subscription's own id is the object's "id", so subscription_deleted("cus_1", "sub_A") names
// the subscription created by checkout_completed(..., "sub_A").
std::string subscription_deleted(std::string_view customer, std::string_view subscription) {
    json::object deleted{
        {"id", subscription}, {"object", "subscription"}, {"status", "canceled"}, {"customer", customer}};
    return stripe_event("customer.subscription.deleted", json::serialize(deleted));
}

// Compares only status and body, the two fields the expected answers below fix.
bool same(const portal::TextAnswer& a, const portal::TextAnswer& b) { return a.status == b.status && a.body == b.body; }

// Every expected answer but retry_later has status 200, so invalid signatures and parse errors are
// told apart by body alone; 500 is the one status the tests pair with a later redelivery.
const portal::TextAnswer ok{200, "ok"};
const portal::TextAnswer invalid_signature{200, "invalid signature"};
const portal::TextAnswer parse_error{200, "parse error"};
const portal::TextAnswer retry_later{500, "retry later"};

// Prints the actual status and quoted body on a mismatch, then defers the match itself to same().
MATCHER_P(Answers, expected, "") {
    *result_listener << "status " << arg.status << " \"" << arg.body << "\"";
    return same(arg, expected);
}

// Each test gets a fresh fixture with its own database, event loop, Keycloak stub, application
// state and log capture.
class WebhookTest : public ::testing::Test {
protected:
    // Copies the current settings, sets the webhook secret on the copy and swaps in a new const
    // Settings, so the object the state held before is not modified; then points the state at the
    // test database.
    WebhookTest() {
        auto settings = *state.settings;
        settings.stripe_webhook_secret = webhook_secret;
        state.settings = std::make_shared<const portal::Settings>(std::move(settings));
        use_database(database.conninfo());
    }

    void use_database(const std::string& conninfo) {
        // Replaces the whole pool, which is how the relay tests route the webhook's database
        // traffic through a relay after construction, while the fixture's own database.query calls
        // keep their direct connection.
        state.db = std::make_shared<db::Pool>(db::PoolOptions{conninfo, 4, 2000ms});
    }

    portal::TextAnswer deliver(const std::string& body) {
        // Signs exactly `body` with the test secret, so any change to the body after this call
        // would make the signature fail.
        return deliver(body, {{"Stripe-Signature", testing::sign_stripe_body(body, webhook_secret)}});
    }
    portal::TextAnswer deliver(const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
        // Starts from a JSON content type and adds each given header with insert rather than set,
        // so a name given twice stays as two separate fields; the two-header refusal cases depend
        // on that.
        boost::beast::http::fields fields;
        fields.set("Content-Type", "application/json");
        for (auto& [name, value] : headers) fields.insert(name, value);
        // The webhook coroutine runs on this fixture's io through testing::await, and its answer
        // is returned to the test.
        return testing::await(io, webhook(state, fields, body));
    }

    // Builds the INSERT with numbered placeholders: plan is always $1, and each present optional
    // takes the next number, while an absent one is written as a literal NULL. For example,
    // add_user("sub-1", std::nullopt) gives "VALUES ($1, $2, NULL)" with params {"free", "sub-1"};
    // an empty string is still bound as a value and not turned into NULL.
    void add_user(std::optional<std::string> sub, std::optional<std::string> customer, std::string plan = "free") {
        std::vector<std::string> params{plan};
        std::string sql = "INSERT INTO users (plan, keycloak_sub, stripe_customer_id) VALUES ($1, ";
        // The comma expression pushes the value first, then yields "$" and the new size of the
        // list, so the number always matches the value's position.
        sql += sub ? (params.push_back(*sub), "$" + std::to_string(params.size())) : "NULL";
        sql += ", ";
        sql += customer ? (params.push_back(*customer), "$" + std::to_string(params.size())) : "NULL";
        database.query(sql + ")", params);
    }
    // plan and customer id of every row, ordered by id: "plan/customer" ("-" for NULL)
    std::vector<std::string> rows() {
        // Each row is flattened to one text in SQL: coalesce turns a NULL customer into "-", while
        // an empty customer id leaves nothing after the slash, so "pro/" and "pro/-" stay
        // distinct.
        std::vector<std::string> all;
        for (auto& row :
             database.query("SELECT plan || '/' || coalesce(stripe_customer_id, '-') FROM users ORDER BY id"))
            all.push_back(*row);
        return all;
    }
    void add_keycloak_user(const std::string& sub) {
        // Gives the user a locale attribute besides the plan, so the upgrade test can check that
        // syncing the plan keeps attributes it does not own.
        keycloak.add_user(sub, {{"username", sub}, {"attributes", {{"locale", json::array{"en"}}}}});
    }
    // The "plan" and "content_expires" attributes Keycloak holds for `sub`.
    std::string keycloak_plan(const std::string& sub) {
        // Yields "(none)" when the user or its attributes are missing; "-" marks an attribute that
        // is absent, not an array, or empty; "?" marks a first value that is not a string. A user
        // from add_keycloak_user that was never synced reads "-/-", and one synced after checkout
        // reads "pro/true".
        auto user = keycloak.user(sub);
        if (!user || !user->contains("attributes")) return "(none)";
        auto& attributes = user->at("attributes").as_object();
        auto first = [&](std::string_view name) -> std::string {
            auto* values = attributes.if_contains(name);
            if (!values || !values->is_array() || values->as_array().empty()) return "-";
            auto* text = values->as_array().front().if_string();
            return text ? std::string(*text) : "?";
        };
        return first("plan") + "/" + first("content_expires");
    }
    // Counts only requests whose target starts with "/admin/", so token requests are left out;
    // each matching request adds the bool true, that is 1.
    std::size_t admin_calls() const {
        std::size_t count = 0;
        for (auto& request : keycloak.requests()) count += request.target.starts_with("/admin/");
        return count;
    }
    // Only events logged under the billing target, so log output from other parts of the service
    // does not affect the counts.
    std::vector<testing::LogEvent> billing_events() const { return logs.events(portal::log::billing_target); }
    // Requires exactly one billing event at `level` whose message starts with `prefix` and carries
    // more text after it, the error detail. A failed ASSERT_EQ here returns from this helper only,
    // not from the calling test.
    void expect_one_event(spdlog::level::level_enum level, std::string_view prefix) {
        auto events = billing_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, level);
        EXPECT_TRUE(events[0].message.starts_with(prefix)) << events[0].message;
        EXPECT_GT(events[0].message.size(), prefix.size()) << "no error text after the prefix";
    }
    // Requires exactly one billing event, a warning, whose message equals `message` in full.
    void expect_only_warning(std::string_view message) {
        auto events = billing_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, warn);
        EXPECT_EQ(events[0].message, message);
    }

    // The members are initialised in this order, so the database exists before the constructor
    // body asks for its conninfo.
    testing::TestDatabase database;
    asio::io_context io;  // before the state, whose idle outbound connections it serves
    testing::KeycloakStub keycloak;
    // Made from the stub, so keycloak has to be declared above it; the constructor then replaces
    // its settings and its database pool.
    portal::AppState state = testing::make_keycloak_state(keycloak);
    testing::LogCapture logs;
};

// ---- reception

struct RefusedDelivery {
    // Used as the test's name suffix through the naming lambda below.
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;  // {sig}: the body's good signature
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RefusedDelivery& c, std::ostream* out) { *out << c.name; }

class RefusedSignature : public WebhookTest, public ::testing::WithParamInterface<RefusedDelivery> {};

// Each case first holds a signature that would be accepted, then spoils the way it is delivered;
// the row, the Keycloak admin API and the single warning show that a refusal has no side effects.
TEST_P(RefusedSignature, AnswersInvalidSignatureWithOneWarningAndChangesNothing) {
    add_user("sub-1", std::nullopt);
    auto body = checkout_completed("cus_1", "sub-1");
    // The correct signature for this body, put in wherever a case's header value holds "{sig}".
    auto good = testing::sign_stripe_body(body, webhook_secret);
    auto headers = GetParam().headers;
    for (auto& [name, value] : headers)
        if (auto at = value.find("{sig}"); at != std::string::npos) value.replace(at, 5, good);

    EXPECT_THAT(deliver(body, headers), Answers(invalid_signature));
    expect_only_warning("invalid stripe webhook signature");
    EXPECT_EQ(rows(), std::vector<std::string>{"free/-"});
    EXPECT_EQ(admin_calls(), 0u);
}

// Covers a missing header, a good signature spoiled by a trailing non-ASCII byte or carriage
// return, a bad or unreadable first header followed by a good second one (still refused), a
// well-formed header whose v1 does not match, and the good signature under a longer header name.
INSTANTIATE_TEST_SUITE_P(
    Webhook, RefusedSignature,
    ::testing::Values(RefusedDelivery{"no_header", {}},
                      RefusedDelivery{"latin1_byte_in_header", {{"stripe-signature", "{sig}\xe9"}}},
                      RefusedDelivery{"control_character_in_header", {{"stripe-signature", "{sig}\r"}}},
                      RefusedDelivery{"unreadable_first_header_before_a_good_one",
                                      {{"stripe-signature", "\x01{sig}"}, {"stripe-signature", "{sig}"}}},
                      RefusedDelivery{"bad_first_header_before_a_good_one",
                                      {{"stripe-signature", "t=1,v1=00"}, {"stripe-signature", "{sig}"}}},
                      RefusedDelivery{"another_secret",
                                      {{"stripe-signature", "t=1700000000,v1=" + std::string(64, 'a')}}},
                      RefusedDelivery{"signature_header_under_another_name", {{"stripe-signature-v1", "{sig}"}}}),
    [](const auto& info) { return info.param.name; });

// The same good signature under an upper-case header name is accepted, because HTTP field names in
// boost::beast compare without regard to letter case.
TEST_F(WebhookTest, HeaderNameInAnyLetterCaseIsFound) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    auto body = checkout_completed("cus_1", "sub-1");
    EXPECT_THAT(deliver(body, {{"STRIPE-SIGNATURE", testing::sign_stripe_body(body, webhook_secret)}}), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
}

// The settings are copied into a new shared object with a 10 s tolerance, and the body is signed
// as if 20 s ago, outside that window; the row stays free.
TEST_F(WebhookTest, SignatureOlderThanTheToleranceSettingIsRefused) {
    add_user("sub-1", std::nullopt);
    auto settings = std::make_shared<portal::Settings>(*state.settings);
    settings->webhook_tolerance = 10s;
    state.settings = settings;
    auto body = checkout_completed("cus_1", "sub-1");
    auto signed_earlier = testing::sign_stripe_body(body, webhook_secret, std::chrono::system_clock::now() - 20s);
    EXPECT_THAT(deliver(body, {{"stripe-signature", signed_earlier}}), Answers(invalid_signature));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/-"});
}

// Both the body and the header are bad, yet the answer is invalid_signature with only the
// signature warning: the signature is checked before the body is parsed.
TEST_F(WebhookTest, BadlySignedBodyIsNeverParsed) {
    EXPECT_THAT(deliver("this is { not json", {{"stripe-signature", "t=1,v1=00"}}), Answers(invalid_signature));
    expect_only_warning("invalid stripe webhook signature");
}

// Both bodies are correctly signed: the first is not JSON at all, the second is JSON without the
// event's id and data. Each gives parse_error and one error event, and no request of any kind,
// token requests included, reaches Keycloak.
TEST_F(WebhookTest, SignedBodyThatIsNotAnEventIsAParseError) {
    EXPECT_THAT(deliver("this is { not json"), Answers(parse_error));
    expect_one_event(err, "failed to parse stripe event: ");
    EXPECT_THAT(deliver(R"({"type":"checkout.session.completed"})"), Answers(parse_error));
    EXPECT_EQ(billing_events().size(), 2u);
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// Each parameter is an event type that is not exactly one of the two handled types.
class OtherEventType : public WebhookTest, public ::testing::WithParamInterface<testing::NamedText> {};

// The object holds both a customer and a subject, so either handler would change something if it
// ran: a deletion would free sub-1's row, and a checkout would make sub-2 pro.
TEST_P(OtherEventType, IsAcceptedAndLeftAlone) {
    add_user("sub-1", "cus_1", "pro");
    add_user("sub-2", std::nullopt);
    auto object = R"({"customer":"cus_1","metadata":{"keycloak_sub":"sub-2"}})";
    EXPECT_THAT(deliver(stripe_event(GetParam().text, object)), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"pro/cus_1", "free/-"}));
    EXPECT_TRUE(billing_events().empty());
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// The type has to match exactly: a different case, a blank before or after, a trailing line feed,
// a prefix, or an empty type are all answered ok and ignored without a log line.
INSTANTIATE_TEST_SUITE_P(Webhook, OtherEventType,
                         ::testing::Values(testing::NamedText{"invoice_paid", "invoice.paid"},
                                           testing::NamedText{"capitalised_checkout", "Checkout.Session.Completed"},
                                           testing::NamedText{"blank_before_checkout", " checkout.session.completed"},
                                           testing::NamedText{"blank_after_checkout", "checkout.session.completed "},
                                           testing::NamedText{"upper_case_deletion", "CUSTOMER.SUBSCRIPTION.DELETED"},
                                           testing::NamedText{"line_feed_after_deletion",
                                                              "customer.subscription.deleted\n"},
                                           testing::NamedText{"prefix_of_deletion", "customer.subscription"},
                                           testing::NamedText{"empty", ""}),
                         [](const auto& info) { return info.param.name; });

// ---- upgrade on checkout completion

TEST_F(WebhookTest, CompletedCheckoutMakesTheUserProInTheTableAndInKeycloak) {
    // Two rows exist so the test also shows that only the row whose subject matches changes; it
    // takes the customer id, and Keycloak gets plan "pro" and content_expires "true" while the
    // locale is kept.
    add_user("sub-1", std::nullopt);
    add_user("sub-2", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1")), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"pro/cus_1", "free/-"}));
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
    EXPECT_EQ(keycloak.user("sub-1")->at("attributes").at("locale"), json::array{"en"});
    EXPECT_TRUE(billing_events().empty());
}

// Each parameter is a session object that lacks a usable customer or subject.
class IncompleteSession : public WebhookTest, public ::testing::WithParamInterface<testing::NamedText> {};

// The answer is still ok, so the delivery is not retried, yet the table, the logs and Keycloak are
// all untouched.
TEST_P(IncompleteSession, DoesNothingAndSaysNothing) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(stripe_event("checkout.session.completed", GetParam().text)), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/-"});
    EXPECT_TRUE(billing_events().empty());
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// The customer has to be a string and the metadata an object holding a string keycloak_sub;
// numbers, nulls, nested objects, a data object that is not an object, and strings with an
// embedded NUL all count as missing.
INSTANTIATE_TEST_SUITE_P(
    Webhook, IncompleteSession,
    ::testing::Values(
        testing::NamedText{"null_customer", R"({"customer":null,"metadata":{"keycloak_sub":"sub-1"}})"},
        testing::NamedText{"no_customer", R"({"metadata":{"keycloak_sub":"sub-1"}})"},
        testing::NamedText{"number_customer", R"({"customer":42,"metadata":{"keycloak_sub":"sub-1"}})"},
        testing::NamedText{"embedded_customer", R"({"customer":{"id":"cus_1"},"metadata":{"keycloak_sub":"sub-1"}})"},
        testing::NamedText{"no_metadata", R"({"customer":"cus_1"})"},
        testing::NamedText{"null_metadata", R"({"customer":"cus_1","metadata":null})"},
        testing::NamedText{"no_subject", R"({"customer":"cus_1","metadata":{}})"},
        testing::NamedText{"number_subject", R"({"customer":"cus_1","metadata":{"keycloak_sub":7}})"},
        testing::NamedText{"null_subject", R"({"customer":"cus_1","metadata":{"keycloak_sub":null}})"},
        testing::NamedText{"array_object", "[]"}, testing::NamedText{"null_object", "null"},
        testing::NamedText{"string_object", R"("cs_1")"},
        // libpq would cut these at the NUL and name "sub-1" / "cus_1".
        testing::NamedText{"nul_in_subject", R"({"customer":"cus_1","metadata":{"keycloak_sub":"sub-1\u0000X"}})"},
        testing::NamedText{"nul_in_customer", R"({"customer":"cus_1\u0000X","metadata":{"keycloak_sub":"sub-1"}})"}),
    [](const auto& info) { return info.param.name; });

// An empty customer id is taken as given and replaces "cus_old", which is why the row reads "pro/"
// and not "pro/-".
TEST_F(WebhookTest, EmptyCustomerIdCountsAsPresent) {
    add_user("sub-1", "cus_old");
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("", "sub-1")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/"});
}

// Only the row whose subject is the empty text is upgraded; the log message shows the empty
// subject between "user" and the colon.
TEST_F(WebhookTest, EmptySubjectCountsAsPresent) {
    add_user("", std::nullopt);
    add_user("sub-1", std::nullopt);
    // The Keycloak update refuses the empty id: no redelivery can mend that, so Stripe is not asked for one.
    EXPECT_THAT(deliver(checkout_completed("cus_1", "")), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"pro/cus_1", "free/-"}));
    expect_one_event(err, "keycloak attribute sync after upgrade failed permanently for user : refused");
}

// With no row for the subject the table is left as it is, but the Keycloak user still becomes pro
// and nothing is logged.
TEST_F(WebhookTest, UpgradeWithNoMatchingRowStillMirrorsTheSubject) {
    add_user("sub-2", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/-"});
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
    EXPECT_TRUE(billing_events().empty());
}

// Both of sub-1's rows get the new customer id, the earlier "cus_old" included, and sub-2's row is
// untouched; Keycloak gets a single PUT for the subject even though two rows match.
TEST_F(WebhookTest, UpgradeReplacesAnEarlierCustomerIdOnEveryRowOfTheSubject) {
    add_user("sub-1", "cus_old");
    add_user("sub-1", std::nullopt);
    add_user("sub-2", "cus_other");
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_new", "sub-1")), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"pro/cus_new", "pro/cus_new", "free/cus_other"}));
    EXPECT_EQ(keycloak.put_count(), 1u);
}

// The same body and header are sent twice and both are processed in full: the table ends as after
// one delivery, while Keycloak receives two PUTs.
TEST_F(WebhookTest, RedeliveredCheckoutRunsAgainToTheSameEnd) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    auto body = checkout_completed("cus_1", "sub-1");
    auto header = testing::sign_stripe_body(body, webhook_secret);
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(ok));
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
    EXPECT_EQ(keycloak.put_count(), 2u);
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
}

// Until relay.start() the pool routed through the relay cannot reach the server, while add_user
// still writes through the fixture's direct connection.
TEST_F(WebhookTest, UpgradeWithTheDatabaseDownAsksForRedeliveryThenCompletes) {
    testing::TcpRelay relay(database.server_host(), database.server_port(), false);
    use_database(database.conninfo_via("127.0.0.1", relay.port()));
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    auto body = checkout_completed("cus_1", "sub-1");
    auto header = testing::sign_stripe_body(body, webhook_secret);

    // The statement fails, so the answer asks for redelivery and the only log line names the user;
    // Keycloak gets no PUT.
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(retry_later));
    expect_one_event(err, "failed to upgrade user sub-1: ");
    EXPECT_EQ(keycloak.put_count(), 0u);  // the user may have been read meanwhile, never written

    // The same signed body is delivered again once the relay passes traffic, and this time the
    // upgrade completes in both places.
    relay.start();
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
}

// The Keycloak PUT fails with 500 after the statement has run, so the row is already pro when the
// answer asks for redelivery and a warning is logged.
TEST_F(WebhookTest, UpgradeWhoseKeycloakUpdateFailsAsksForRedeliveryWithTheRowAlreadyPro) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    keycloak.fail_puts(500);
    auto body = checkout_completed("cus_1", "sub-1");
    EXPECT_THAT(deliver(body), Answers(retry_later));
    expect_one_event(warn, "keycloak attribute sync after upgrade failed: ");
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});

    // fail_puts(0) lifts the failure, as the ok answer that follows shows, and the redelivery
    // brings Keycloak up to the plan in the table.
    keycloak.fail_puts(0);
    EXPECT_THAT(deliver(body), Answers(ok));
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
}

// ---- downgrade on subscription deletion

TEST_F(WebhookTest, DeletedSubscriptionMakesTheUserFreeInTheTableAndInKeycloak) {
    // The deletion is matched by customer id: only cus_1's row becomes free and keeps its customer
    // id, sub-2's row stays pro, and Keycloak shows plan "free".
    add_user("sub-1", "cus_1", "pro");
    add_user("sub-2", "cus_2", "pro");
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"free/cus_1", "pro/cus_2"}));
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
    EXPECT_TRUE(billing_events().empty());
}

// Each parameter is a subscription object that lacks a usable customer.
class SubscriptionWithoutCustomer : public WebhookTest, public ::testing::WithParamInterface<testing::NamedText> {};

// Answered ok with no change, no log line and no Keycloak request.
TEST_P(SubscriptionWithoutCustomer, DoesNothingAndSaysNothing) {
    add_user("sub-1", "cus_1", "pro");
    EXPECT_THAT(deliver(stripe_event("customer.subscription.deleted", GetParam().text)), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
    EXPECT_TRUE(billing_events().empty());
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// The customer has to be a plain string without NUL, and the data object has to be an object.
INSTANTIATE_TEST_SUITE_P(
    Webhook, SubscriptionWithoutCustomer,
    ::testing::Values(testing::NamedText{"no_customer", R"({"id":"sub_1"})"},
                      testing::NamedText{"null_customer", R"({"customer":null})"},
                      testing::NamedText{"number_customer", R"({"customer":1})"},
                      testing::NamedText{"embedded_customer", R"({"customer":{"id":"cus_1"}})"},
                      testing::NamedText{"string_object", R"("cus_1")"},
                      testing::NamedText{"array_object", R"(["cus_1"])"}, testing::NamedText{"null_object", "null"},
                      testing::NamedText{"nul_in_customer", R"({"id":"sub_1","customer":"cus_1\u0000X"})"}),
    [](const auto& info) { return info.param.name; });

// Customer ids are matched exactly and with letter case, so neither "cus_unknown" nor "CUS_1"
// frees a row; the row with the empty customer id also stays pro, since neither delivered id is
// empty.
TEST_F(WebhookTest, DeletedSubscriptionOfNoKnownCustomerChangesNothing) {
    add_user("sub-1", "cus_1", "pro");
    add_user("sub-2", "", "pro");
    for (auto customer : {"cus_unknown", "CUS_1"}) {
        EXPECT_THAT(deliver(subscription_deleted(customer)), Answers(ok)) << customer;
    }
    EXPECT_EQ(rows(), (std::vector<std::string>{"pro/cus_1", "pro/"}));
    EXPECT_EQ(keycloak.requests().size(), 0u);
    EXPECT_TRUE(billing_events().empty());
}

// Both rows sharing cus_1 are freed, but Keycloak gets a single PUT; EXPECT_NE on the two bools
// demands that exactly one of the two users shows "free/true", without fixing which one.
TEST_F(WebhookTest, CustomerSharedByTwoUsersFreesBothAndMirrorsOne) {
    add_user("sub-1", "cus_1", "pro");
    add_user("sub-2", "cus_1", "pro");
    add_keycloak_user("sub-1");
    add_keycloak_user("sub-2");
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_EQ(rows(), (std::vector<std::string>{"free/cus_1", "free/cus_1"}));
    EXPECT_EQ(keycloak.put_count(), 1u);
    EXPECT_NE(keycloak_plan("sub-1") == "free/true", keycloak_plan("sub-2") == "free/true");
}

// A NULL subject frees the row and leaves Keycloak unasked, with no log line.
TEST_F(WebhookTest, UserWithoutKeycloakSubjectIsFreedWithNothingToMirror) {
    add_user(std::nullopt, "cus_1", "pro");
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak.requests().size(), 0u);
    EXPECT_TRUE(billing_events().empty());
}

// The empty subject is passed on to the Keycloak update, and the permanent refusal is logged as an
// error with an ok answer.
TEST_F(WebhookTest, EmptyKeycloakSubjectIsHandedOnUnchanged) {
    add_user("", "cus_1", "pro");
    // Unlike NULL, the empty text is a subject: the update is tried, and refuses it for good.
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    expect_one_event(err, "keycloak attribute sync after downgrade failed permanently for user : refused");
}

// A row that is already free is mirrored again on each delivery, giving two PUTs for two
// deliveries.
TEST_F(WebhookTest, UserAlreadyFreeIsMirroredAgain) {
    add_user("sub-1", "cus_1", "free");
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak.put_count(), 2u);
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
}

// Same setup as the upgrade case, through an unstarted relay.
TEST_F(WebhookTest, DowngradeWithTheDatabaseDownAsksForRedeliveryThenCompletes) {
    testing::TcpRelay relay(database.server_host(), database.server_port(), false);
    use_database(database.conninfo_via("127.0.0.1", relay.port()));
    add_user("sub-1", "cus_1", "pro");
    add_keycloak_user("sub-1");
    auto body = subscription_deleted("cus_1");
    auto header = testing::sign_stripe_body(body, webhook_secret);

    // Unlike the upgrade, which may read the user in the meantime, a failed downgrade makes no
    // Keycloak request at all, not even for a token.
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(retry_later));
    expect_one_event(err, "failed to downgrade customer cus_1: ");
    EXPECT_EQ(keycloak.requests().size(), 0u);

    relay.start();
    EXPECT_THAT(deliver(body, {{"stripe-signature", header}}), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
}

// Renaming the table makes the downgrade statement fail; the logged error carries the database's
// text, which names the missing table, and Keycloak is left alone.
TEST_F(WebhookTest, DowngradeWhoseStatementFailsAsksForRedelivery) {
    add_user("sub-1", "cus_1", "pro");
    database.query("ALTER TABLE users RENAME TO users_elsewhere");
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(retry_later));
    expect_one_event(err, "failed to downgrade customer cus_1: ");
    EXPECT_NE(billing_events()[0].message.find("users"), std::string::npos) << billing_events()[0].message;
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// A 503 on the PUT arrives after the row is already free, so the answer asks for redelivery and a
// warning is logged.
TEST_F(WebhookTest, DowngradeWhoseKeycloakUpdateFailsAsksForRedeliveryWithTheRowAlreadyFree) {
    add_user("sub-1", "cus_1", "pro");
    add_keycloak_user("sub-1");
    keycloak.fail_puts(503);
    EXPECT_THAT(deliver(subscription_deleted("cus_1")), Answers(retry_later));
    expect_one_event(warn, "keycloak attribute sync after downgrade failed: ");
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
}

// ---- Keycloak failures: passing ones are retried by Stripe, permanent ones are not

enum class Arm { upgrade, downgrade };

// A case joins an arm, which picks the event sent, with a way to make the stub fail and whether
// that failure should count as permanent.
struct KeycloakFailure {
    std::string name;
    Arm arm;
    std::function<void(testing::KeycloakStub&)> arrange;
    bool permanent;
};

// Prints the case name, as for RefusedDelivery.
void PrintTo(const KeycloakFailure& c, std::ostream* out) { *out << c.name; }

class KeycloakFailureAnswer : public WebhookTest, public ::testing::WithParamInterface<KeycloakFailure> {};

// The row starts on the opposite plan, so reaching the target shows that the statement ran before
// the failed sync, whichever answer comes back.
TEST_P(KeycloakFailureAnswer, PermanentIsAnErrorAndOkPassingIsAWarningAndRetry) {
    const auto& c = GetParam();
    add_user("sub-1", "cus_1", c.arm == Arm::upgrade ? "free" : "pro");
    add_keycloak_user("sub-1");
    c.arrange(keycloak);
    auto body = c.arm == Arm::upgrade ? checkout_completed("cus_1", "sub-1") : subscription_deleted("cus_1");
    std::string step = c.arm == Arm::upgrade ? "upgrade" : "downgrade";

    // A permanent failure is answered ok so Stripe stops retrying, and is logged as an error
    // naming the subject; any other failure gives retry_later and a warning.
    if (c.permanent) {
        EXPECT_THAT(deliver(body), Answers(ok));
        expect_one_event(err, "keycloak attribute sync after " + step + " failed permanently for user sub-1: ");
    } else {
        EXPECT_THAT(deliver(body), Answers(retry_later));
        expect_one_event(warn, "keycloak attribute sync after " + step + " failed: ");
    }
    EXPECT_EQ(rows(), std::vector<std::string>{c.arm == Arm::upgrade ? "pro/cus_1" : "free/cus_1"});
}

// Pairs every failure kind with both arms, giving twice as many cases as kinds, named for example
// "downgrade_put_429".
std::vector<KeycloakFailure> keycloak_failures() {
    struct Kind {
        std::string name;
        std::function<void(testing::KeycloakStub&)> arrange;
        bool permanent;
    };
    // Each returned lambda captures its own status by value, so every kind keeps the code it was
    // made with.
    auto put_fails = [](unsigned status) { return [status](testing::KeycloakStub& k) { k.fail_puts(status); }; };
    // 404, 400, 403 and 409 are expected to be permanent; 500, 503, 429, 408, tokens refused even
    // after a refresh, and a failing token endpoint are expected to be passing.
    const Kind kinds[] = {
        {"user_deleted", [](testing::KeycloakStub& k) { k.fail_puts(404); }, true},
        {"put_400", put_fails(400), true},
        {"put_403", put_fails(403), true},
        {"put_409", put_fails(409), true},
        {"put_500", put_fails(500), false},
        {"put_503", put_fails(503), false},
        {"put_429", put_fails(429), false},
        {"put_408", put_fails(408), false},
        {"401_after_refresh", [](testing::KeycloakStub& k) { k.refuse_all_tokens(true); }, false},
        {"token_endpoint_down", [](testing::KeycloakStub& k) { k.fail_token_endpoint(503); }, false},
    };
    std::vector<KeycloakFailure> cases;
    for (auto arm : {Arm::upgrade, Arm::downgrade})
        for (const auto& kind : kinds)
            cases.push_back(
                {(arm == Arm::upgrade ? "upgrade_" : "downgrade_") + kind.name, arm, kind.arrange, kind.permanent});
    return cases;
}

// ValuesIn takes the vector built above, and the lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(Webhook, KeycloakFailureAnswer, ::testing::ValuesIn(keycloak_failures()),
                         [](const auto& info) { return info.param.name; });

TEST_F(WebhookTest, UpgradeOfAUserMissingInKeycloakIsAnErrorNotARetry) {
    // No row and no Keycloak user: the update is still made for the subject, and fails for good.
    EXPECT_THAT(deliver(checkout_completed("cus_1", "gone")), Answers(ok));
    // Checks the exact text, which reports the 404 from Keycloak.
    auto events = billing_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, err);
    EXPECT_EQ(events[0].message,
              "keycloak attribute sync after upgrade failed permanently for user gone: Keycloak user not found (404)");
}

// The subjects "." and ".." are refused before any request is sent, so both deliveries end as
// permanent errors with ok answers and Keycloak sees no request at all; the customer ids are
// "cus_." and "cus_..".
TEST_F(WebhookTest, SubjectsTheUpdateRefusesAreErrorsNotRetries) {
    for (std::string sub : {".", ".."}) {
        add_user(sub, "cus_" + sub, "pro");
        EXPECT_THAT(deliver(subscription_deleted("cus_" + sub)), Answers(ok)) << sub;
    }
    auto events = billing_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message,
              "keycloak attribute sync after downgrade failed permanently for user .: refused Keycloak user id: "
              "empty or a dot segment");
    EXPECT_EQ(events[1].level, err);
    EXPECT_EQ(keycloak.requests().size(), 0u);
}

// ---- order of events: the plan follows the subscriptions, whatever order Stripe delivers in

TEST_F(WebhookTest, CheckoutRedeliveredAfterItsSubscriptionEndedChangesNothing) {
    // The checkout for sub_A fails only at the Keycloak PUT, so it is answered retry_later; before
    // it comes back, sub_A is deleted and the user becomes free.
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    auto checkout = checkout_completed("cus_1", "sub-1", "sub_A");
    keycloak.fail_puts(503);
    EXPECT_THAT(deliver(checkout), Answers(retry_later));
    keycloak.fail_puts(0);
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
    // Counts the PUTs so far, so the redelivery can be shown to add none.
    auto puts = keycloak.put_count();

    // The redelivered checkout names a subscription that has ended, so it leaves the row free,
    // sends no PUT and logs one info line.
    EXPECT_THAT(deliver(checkout), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak.put_count(), puts);
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
    auto events = billing_events();
    ASSERT_EQ(events.size(), 2u);  // the first delivery's warning, then
    EXPECT_EQ(events[1].level, info);
    EXPECT_EQ(events[1].message, "checkout of user sub-1 left alone: subscription sub_A has ended");
}

// The deletion arrives before the checkout it ends, and the later checkout then changes nothing:
// the row keeps no customer id and Keycloak keeps no plan attributes ("-/-").
TEST_F(WebhookTest, CheckoutArrivingAfterItsSubscriptionsDeletionChangesNothing) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1", "sub_A")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/-"});
    // The user may have been read while the statement ran; nothing was written.
    EXPECT_EQ(keycloak.put_count(), 0u);
    EXPECT_EQ(keycloak_plan("sub-1"), "-/-");
}

// The Keycloak user is read while the statement runs; what the statement says comes first, so a user
// missing in Keycloak is not reported for a delivery the statement failed or left alone.
TEST_F(WebhookTest, StatementsOutcomeComesBeforeTheKeycloakReadsFailure) {
    // The subject "gone" has no row and no Keycloak user; with the database unreachable, the
    // statement's failure is what gets reported and answered, not the missing user.
    testing::TcpRelay relay(database.server_host(), database.server_port(), false);
    use_database(database.conninfo_via("127.0.0.1", relay.port()));
    EXPECT_THAT(deliver(checkout_completed("cus_1", "gone", "sub_A")), Answers(retry_later));
    expect_one_event(err, "failed to upgrade user gone: ");

    relay.start();
    // Once the database is reachable, sub_A is ended first, so the checkout is left alone with one
    // info line, and the missing Keycloak user is not reported either.
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_THAT(deliver(checkout_completed("cus_1", "gone", "sub_A")), Answers(ok));
    auto events = billing_events();
    ASSERT_EQ(events.size(), 2u);  // the first delivery's error, then
    EXPECT_EQ(events[1].level, info);
    EXPECT_EQ(events[1].message, "checkout of user gone left alone: subscription sub_A has ended");
}

TEST_F(WebhookTest, LateDeletionOfAnEarlierSubscriptionLeavesTheNewOnesPlan) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1", "sub_A")), Answers(ok));
    // sub_A's deletion is answered 500 (say the database is down) and comes back only after the user
    // subscribed again with the same customer.
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1", "sub_B")), Answers(ok));
    // From here on sub_B is live for cus_1, so the late deletion of sub_A must neither free the
    // row nor send a PUT.
    auto puts = keycloak.put_count();
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
    EXPECT_EQ(keycloak.put_count(), puts);
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
    auto events = billing_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, info);
    EXPECT_EQ(events[0].message,
              "deletion of subscription sub_A left alone: customer cus_1 has another live subscription");

    // Deleting sub_B, the last live subscription, finally frees the user.
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_B")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
}

TEST_F(WebhookTest, ResubscribingWithTheSameCustomerMakesTheUserProAgain) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    // Each step is a delivery followed by the single row expected after it: the redelivered
    // deletion of sub_A leaves the user pro while sub_B is live, as does the redelivered checkout
    // of the ended sub_A.
    for (auto& [body, plan] : std::vector<std::pair<std::string, std::string>>{
             {checkout_completed("cus_1", "sub-1", "sub_A"), "pro/cus_1"},
             {subscription_deleted("cus_1", "sub_A"), "free/cus_1"},
             {checkout_completed("cus_1", "sub-1", "sub_B"), "pro/cus_1"},
             {subscription_deleted("cus_1", "sub_A"), "pro/cus_1"},  // redelivered
             {checkout_completed("cus_1", "sub-1", "sub_A"), "pro/cus_1"},
         }) {
        EXPECT_THAT(deliver(body), Answers(ok));
        EXPECT_EQ(rows(), std::vector<std::string>{plan});
    }
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
}

TEST_F(WebhookTest, DeletionDecidesOnACheckoutOfTheSameCustomerCommittedWhileItRan) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1", "sub_A")), Answers(ok));
    // The checkout of sub_B, same customer, is being recorded and holds the customer's row ...
    database.query("BEGIN");
    database.query("SELECT 1 FROM billing_customers WHERE customer_id = 'cus_1' FOR UPDATE");
    auto body = subscription_deleted("cus_1", "sub_A");
    // The deletion runs on another thread, which drives io there while this thread keeps the lock.
    auto deletion = std::async(std::launch::async, [&] { return deliver(body); });
    // Polls for up to 200 rounds of 10 ms until some session waits on a lock, so the deletion has
    // begun before sub_B is committed; pg_stat_clear_snapshot drops the cached statistics snapshot
    // so each round reads fresh activity. If no waiter shows up in time, the test goes on anyway.
    for (int i = 0; i < 200; ++i) {
        database.query("SELECT pg_stat_clear_snapshot()");
        if (database.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0") break;
        std::this_thread::sleep_for(10ms);
    }
    // ... and commits sub_B as live after the deletion of sub_A began.
    database.query(
        "UPDATE billing_customers SET live_subscriptions = live_subscriptions || 'sub_B'::text "
        "WHERE customer_id = 'cus_1'");
    database.query("COMMIT");
    EXPECT_THAT(deletion.get(), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"pro/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "pro/true");
}

TEST_F(WebhookTest, DeletionOfASubscriptionNeverSeenDowngradesAsBefore) {
    // There is no recorded subscription for cus_1, so the deletion of sub_old frees the user as it
    // would without any subscription records, and logs nothing.
    add_user("sub-1", "cus_1", "pro");  // subscribed before subscriptions were recorded
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_old")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    EXPECT_EQ(keycloak_plan("sub-1"), "free/true");
    EXPECT_TRUE(billing_events().empty());
}

TEST_F(WebhookTest, RedeliveredDeletionMirrorsAgain) {
    add_user("sub-1", std::nullopt);
    add_keycloak_user("sub-1");
    EXPECT_THAT(deliver(checkout_completed("cus_1", "sub-1", "sub_A")), Answers(ok));
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_THAT(deliver(subscription_deleted("cus_1", "sub_A")), Answers(ok));
    EXPECT_EQ(rows(), std::vector<std::string>{"free/cus_1"});
    // Three PUTs: one for the checkout, one for the first deletion and one for the redelivered
    // deletion.
    EXPECT_EQ(keycloak.put_count(), 3u);
    EXPECT_TRUE(billing_events().empty());
}

// ---- deliveries side by side

TEST_F(WebhookTest, ConcurrentDeliveriesForDistinctUsersAreAllApplied) {
    // The rows are inserted in one statement with generate_series, giving subjects "sub-1" to
    // "sub-200".
    constexpr int users = 200;
    database.query("INSERT INTO users (keycloak_sub) SELECT 'sub-' || n FROM generate_series(1, $1::int) AS n",
                   {std::to_string(users)});
    for (int i = 1; i <= users; ++i) add_keycloak_user("sub-" + std::to_string(i));

    std::vector<std::string> bodies;
    // Sized up front and filled with set, so each delivery gets exactly one signature header for
    // its own body.
    std::vector<boost::beast::http::fields> headers(users);
    for (int i = 1; i <= users; ++i) {
        bodies.push_back(checkout_completed("cus_" + std::to_string(i), "sub-" + std::to_string(i)));
        headers[i - 1].set("Stripe-Signature", testing::sign_stripe_body(bodies.back(), webhook_secret));
    }
    std::vector<std::future<portal::TextAnswer>> answers;
    // Each webhook is spawned with use_future and does not run until io.run is called below, so
    // all the deliveries are queued before any starts.
    for (int i = 0; i < users; ++i)
        answers.push_back(asio::co_spawn(io, webhook(state, headers[i], bodies[i]), asio::use_future));
    std::vector<std::thread> threads;
    // Four threads run the same io, so the coroutines run side by side; io.run returns on each
    // thread once no work is left, and the joins wait for that.
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io.run(); });
    for (auto& thread : threads) thread.join();

    for (auto& answer : answers) EXPECT_THAT(answer.get(), Answers(ok));
    // substr(keycloak_sub, 5) drops the four characters "sub-", so "sub-17" must have customer
    // "cus_17"; the count must equal the number of users, showing no delivery was lost or applied
    // to the wrong row.
    EXPECT_EQ(database.value("SELECT count(*) FROM users WHERE plan = 'pro' AND stripe_customer_id = "
                             "'cus_' || substr(keycloak_sub, 5)"),
              std::to_string(users));
    // One PUT per user, and no billing log line for any of them.
    EXPECT_EQ(keycloak.put_count(), static_cast<std::size_t>(users));
    EXPECT_TRUE(billing_events().empty());
}

}  // namespace
}  // namespace account_web::routes::billing
