#include "routes/billing/stripe_event.hpp"

#include <boost/json/parser.hpp>

namespace account_web::routes::billing {
namespace json = boost::json;

namespace {

// Key lookup that gives nothing when `value` is not an object or lacks the key.
const json::value* member(const json::value& value, std::string_view key) {
    const json::object* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// The text of a JSON string; nothing for every other kind of value (and for an absent one).
std::optional<std::string_view> text_of(const json::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const json::string& text = value->get_string();
    return std::string_view(text.data(), text.size());
}

// The text of a JSON string that can be an id: nothing when it holds a NUL byte.
std::optional<std::string_view> id_of(const json::value* value) {
    auto text = text_of(value);
    if (text && text->find('\0') != std::string_view::npos) return std::nullopt;
    return text;
}

}  // namespace

Result<StripeEvent> read_stripe_event(std::string_view body) {
    json::parser parser;
    boost::system::error_code ec;
    auto consumed = parser.write(body.data(), body.size(), ec);
    if (ec) return fail(ec.message() + " at byte " + std::to_string(consumed));
    json::value event = parser.release();
    if (!event.is_object()) return fail("the event is not a JSON object");
    auto type = text_of(member(event, "type"));
    if (!type) return fail("the event has no \"type\" text");
    json::value* data = event.get_object().if_contains("data");
    if (!data || !data->is_object()) return fail("the event has no \"data\" object");
    json::value* object = data->get_object().if_contains("object");
    if (!object) return fail("the event's \"data\" has no \"object\"");
    return StripeEvent{std::string(*type), StripeEventData{std::move(*object)}};
}

std::optional<CheckoutCompletion> read_checkout_completion(const json::value& session) {
    auto customer = id_of(member(session, "customer"));
    const json::value* metadata = member(session, "metadata");
    auto sub = metadata ? id_of(member(*metadata, "keycloak_sub")) : std::nullopt;
    if (!customer || !sub) return std::nullopt;
    return CheckoutCompletion{*customer, *sub, id_of(member(session, "subscription"))};
}

std::optional<SubscriptionDeletion> read_subscription_deletion(const json::value& subscription) {
    auto customer = id_of(member(subscription, "customer"));
    if (!customer) return std::nullopt;
    return SubscriptionDeletion{*customer, id_of(member(subscription, "id"))};
}

}  // namespace account_web::routes::billing
