// What the webhook reads from a delivery: the signature header, the event, and what its data object says.
#include "routes/billing/stripe_event.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <boost/json/parse.hpp>

#include "routes/billing/webhook.hpp"
#include "support/named_text.hpp"

namespace account_web::routes::billing {
namespace {

namespace json = boost::json;

// `expected` is the header text `stripe_signature` should return, and the empty string means none.
struct HeaderCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class SignatureHeader : public ::testing::TestWithParam<HeaderCase> {};

// The header name is matched in any letter case. Only the first occurrence counts. Its value is
// kept exactly when every byte is visible ASCII, a space or a tab; otherwise the result is empty.
TEST_P(SignatureHeader, IsTheFirstHeaderWhenItsTextIsVisibleAsciiOrTab) {
    boost::beast::http::fields fields;
    // Beast `fields` keeps duplicate names in insertion order, which the "first of several" cases
    // rely on.
    for (auto& [name, value] : GetParam().headers) fields.insert(name, value);
    EXPECT_EQ(stripe_signature(fields), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Webhook, SignatureHeader,
    ::testing::Values(HeaderCase{"missing", {{"Content-Type", "application/json"}}, ""},
                      HeaderCase{"lower_case_name", {{"stripe-signature", "t=1,v1=ab"}}, "t=1,v1=ab"},
                      HeaderCase{"capitalised_name", {{"Stripe-Signature", "t=1,v1=ab"}}, "t=1,v1=ab"},
                      HeaderCase{"upper_case_name", {{"STRIPE-SIGNATURE", "t=1,v1=ab"}}, "t=1,v1=ab"},
                      HeaderCase{"first_of_several",
                                 {{"Stripe-Signature", "t=1,v1=ab"}, {"stripe-signature", "t=2,v1=cd"}},
                                 "t=1,v1=ab"},
                      HeaderCase{"unreadable_first_hides_a_good_second",
                                 {{"stripe-signature", "t=1,v1=\xe9"}, {"stripe-signature", "t=2,v1=cd"}},
                                 ""},
                      HeaderCase{"space_tab_and_tilde_kept", {{"stripe-signature", "t=1, v1=a\tb~"}}, "t=1, v1=a\tb~"},
                      HeaderCase{"latin1_letter", {{"stripe-signature", "t=1,v1=caf\xe9"}}, ""},
                      HeaderCase{"utf8_letter", {{"stripe-signature", "t=1,v1=caf\xc3\xa9"}}, ""},
                      HeaderCase{"control_character", {{"stripe-signature", "t=1,\x01v1=ab"}}, ""},
                      HeaderCase{"delete_character", {{"stripe-signature", "t=1,v1=ab\x7f"}}, ""},
                      HeaderCase{"empty_value", {{"stripe-signature", ""}}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(StripeEventReading, TakesTheTypeAndTheDataObjectOfAnyKind) {
    auto event =
        read_stripe_event(R"({"id":"evt_1","object":"event","type":"checkout.session.completed","livemode":false,)"
                          R"("data":{"object":{"id":"cs_1","customer":"cus_1"},"previous_attributes":{}}})");
    ASSERT_TRUE(event) << event.error().text;
    EXPECT_EQ(event->event_type, "checkout.session.completed");
    // `data.object` is kept as the JSON value it was, here a whole object, while the other members
    // of `data` are ignored.
    EXPECT_EQ(event->data.object, json::parse(R"({"id":"cs_1","customer":"cus_1"})"));

    for (auto object : {"null", "\"cus_1\"", "[1,2]", "7"}) {
        // The event type is taken verbatim, spaces and capitals included, and the data object may
        // be null, a string, an array or a number.
        auto other = read_stripe_event(std::string(R"({"type":" Odd.Type ","data":{"object":)") + object + "}}");
        ASSERT_TRUE(other) << object << ": " << other.error().text;
        EXPECT_EQ(other->event_type, " Odd.Type ");
        EXPECT_EQ(other->data.object, json::parse(object));
    }
}

class UnreadableEvent : public ::testing::TestWithParam<testing::NamedText> {};

// Every rejection must explain itself with a non-empty text.
TEST_P(UnreadableEvent, FailsWithAText) {
    auto event = read_stripe_event(GetParam().text);
    ASSERT_FALSE(event);
    EXPECT_FALSE(event.error().text.empty());
}

// The input must be exactly one JSON object with nothing after it. `type` must be a string of
// valid UTF-8, `data` must be an object, and `data.object` must be present.
INSTANTIATE_TEST_SUITE_P(
    Webhook, UnreadableEvent,
    ::testing::Values(testing::NamedText{"empty", ""}, testing::NamedText{"not_json", "not json"},
                      testing::NamedText{"unclosed_object", R"({"type":"x","data":{"object":{}})"},
                      testing::NamedText{"trailing_text", R"({"type":"x","data":{"object":{}}} trailing)"},
                      testing::NamedText{"array", "[]"}, testing::NamedText{"string", "\"event\""},
                      testing::NamedText{"no_type", R"({"data":{"object":{}}})"},
                      testing::NamedText{"null_type", R"({"type":null,"data":{"object":{}}})"},
                      testing::NamedText{"number_type", R"({"type":7,"data":{"object":{}}})"},
                      testing::NamedText{"no_data", R"({"type":"x"})"},
                      testing::NamedText{"data_not_an_object", R"({"type":"x","data":[]})"},
                      testing::NamedText{"data_without_object", R"({"type":"x","data":{}})"},
                      testing::NamedText{"type_not_utf8", "{\"type\":\"\xff\",\"data\":{\"object\":{}}}"}),
    [](const auto& info) { return info.param.name; });

TEST(StripeEventReading, SyntaxErrorSaysWhere) {
    auto event = read_stripe_event(R"({"type": oops})");
    ASSERT_FALSE(event);
    // In `{"type": oops}`, bytes 0 to 8 are `{"type": ` and byte 9 is the `o` where the value
    // should start, so the offset is counted from zero.
    EXPECT_NE(event.error().text.find("at byte 9"), std::string::npos) << event.error().text;
}

struct SessionCase {
    std::string name;
    std::string session;
    std::optional<std::pair<std::string, std::string>> expected;  // customer, sub
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class CheckoutCompletionReading : public ::testing::TestWithParam<SessionCase> {};

// A completion needs `customer` and `metadata.keycloak_sub` as strings. Empty strings are
// accepted, and a NUL inside either is refused.
TEST_P(CheckoutCompletionReading, NeedsCustomerAndSubjectAsStrings) {
    auto session = json::parse(GetParam().session);
    auto completion = read_checkout_completion(session);
    ASSERT_EQ(completion.has_value(), GetParam().expected.has_value());
    if (!completion) return;
    EXPECT_EQ(completion->customer, GetParam().expected->first);
    EXPECT_EQ(completion->sub, GetParam().expected->second);
}

INSTANTIATE_TEST_SUITE_P(
    Webhook, CheckoutCompletionReading,
    ::testing::Values(
        SessionCase{"both", R"({"customer":"cus_1","metadata":{"keycloak_sub":"sub-1","other":"x"}})",
                    std::pair{"cus_1", "sub-1"}},
        SessionCase{"empty_texts_count", R"({"customer":"","metadata":{"keycloak_sub":""}})", std::pair{"", ""}},
        SessionCase{"customer_null", R"({"customer":null,"metadata":{"keycloak_sub":"sub-1"}})", std::nullopt},
        SessionCase{"customer_missing", R"({"metadata":{"keycloak_sub":"sub-1"}})", std::nullopt},
        SessionCase{"customer_number", R"({"customer":42,"metadata":{"keycloak_sub":"sub-1"}})", std::nullopt},
        SessionCase{"customer_object", R"({"customer":{"id":"cus_1"},"metadata":{"keycloak_sub":"sub-1"}})",
                    std::nullopt},
        SessionCase{"metadata_missing", R"({"customer":"cus_1"})", std::nullopt},
        SessionCase{"metadata_null", R"({"customer":"cus_1","metadata":null})", std::nullopt},
        SessionCase{"metadata_not_an_object", R"({"customer":"cus_1","metadata":"sub-1"})", std::nullopt},
        SessionCase{"subject_missing", R"({"customer":"cus_1","metadata":{}})", std::nullopt},
        SessionCase{"subject_number", R"({"customer":"cus_1","metadata":{"keycloak_sub":7}})", std::nullopt},
        SessionCase{"subject_array", R"({"customer":"cus_1","metadata":{"keycloak_sub":["sub-1"]}})", std::nullopt},
        SessionCase{"subject_at_the_top_only", R"({"customer":"cus_1","keycloak_sub":"sub-1"})", std::nullopt},
        SessionCase{"session_is_an_array", R"([{"customer":"cus_1"}])", std::nullopt},
        SessionCase{"session_is_null", "null", std::nullopt},
        // PostgreSQL text cannot hold NUL, so such an id can name no user or customer.
        SessionCase{"customer_holding_nul", R"({"customer":"cus_1\u0000X","metadata":{"keycloak_sub":"sub-1"}})",
                    std::nullopt},
        SessionCase{"subject_holding_nul", R"({"customer":"cus_1","metadata":{"keycloak_sub":"u2\u0000X"}})",
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SubscriptionReading, CustomerOnlyWhenAString) {
    auto subscription = json::parse(R"({"customer":"cus_1","id":"sub_1"})");
    auto deletion = read_subscription_deletion(subscription);
    // A deletion needs `customer` as a string without NUL. `id` becomes the optional subscription.
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->customer, "cus_1");
    EXPECT_EQ(deletion->subscription, "sub_1");
    auto empty = json::parse(R"({"customer":""})");
    // An empty customer still counts as present.
    EXPECT_EQ(read_subscription_deletion(empty)->customer, "");
    for (auto absent : {R"({})", R"({"customer":null})", R"({"customer":3})", R"({"customer":{"id":"cus_1"}})",
                        R"("cus_1")", "[]", "null", R"({"customer":"cus_1\u0000X","id":"sub_1"})"})
        EXPECT_FALSE(read_subscription_deletion(json::parse(absent))) << absent;
}

TEST(SubscriptionReading, SubscriptionIdOnlyWhenAStringWithoutNul) {
    for (auto no_id : {R"({"customer":"cus_1"})", R"({"customer":"cus_1","id":null})", R"({"customer":"cus_1","id":7})",
                       R"({"customer":"cus_1","id":"sub_1\u0000"})"})
        EXPECT_FALSE(read_subscription_deletion(json::parse(no_id))->subscription) << no_id;
}

TEST(CheckoutCompletionReading, SubscriptionOnlyWhenAStringWithoutNul) {
    // The completion views into the session, so the text is copied out while the session lives.
    auto read = [](std::string_view subscription) -> std::optional<std::string> {
        auto session =
            json::parse(R"({"customer":"cus_1","metadata":{"keycloak_sub":"s"})" + std::string(subscription) + "}");
        // Every session built here has a string customer and subject, so the completion is present
        // and is dereferenced directly.
        auto read = read_checkout_completion(session)->subscription;
        return read ? std::optional<std::string>(*read) : std::nullopt;
    };
    EXPECT_EQ(read(R"(,"subscription":"sub_1")"), "sub_1");
    EXPECT_FALSE(read(""));
    EXPECT_FALSE(read(R"(,"subscription":null)"));
    EXPECT_FALSE(read(R"(,"subscription":{"id":"sub_1"})"));
    EXPECT_FALSE(read(R"(,"subscription":"sub_1\u0000")"));
}

}  // namespace
}  // namespace account_web::routes::billing
