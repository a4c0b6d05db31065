/*
 * Stands in for the Stripe API in tests: the answer builders make canned responses, StripeStub
 * serves them on loopback in scripted order while the StubServer records each request, and calls()
 * turns those recordings into StripeCall values with decoded form fields. make_test_state builds
 * an AppState whose Stripe client talks to such a stub.
 */
#include "support/stripe_stub.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/params_view.hpp>
#include <stdexcept>

#include "net/http_client.hpp"
#include "stripe/client.hpp"
#include "support/running_portal.hpp"

namespace account_web::testing {

namespace json = boost::json;

// Names and values are percent-decoded with '+' as space, so "line_items%5B0%5D" appears as
// "line_items[0]"; the multimap keeps repeated names.
FormParams decode_form(std::string_view body) {
    FormParams params;
    if (body.empty()) return params;
    boost::urls::encoding_opts form_encoding;
    form_encoding.space_as_plus = true;
    for (auto param : boost::urls::params_view(body, form_encoding)) params.emplace(param.key, param.value);
    return params;
}

StubResponse session_with_url(std::string_view url) {
    json::object session{{"id", "cs_test_a1"}, {"object", "checkout.session"}, {"url", url}};
    return json_response(200, session);
}

StubResponse session_without_url() {
    json::object session{{"id", "cs_test_a1"}, {"object", "checkout.session"}, {"url", nullptr}};
    return json_response(200, session);
}

StubResponse stripe_error(unsigned status, std::string_view type, std::string_view message) {
    json::object error{{"type", type}, {"message", message}};
    return json_response(status, json::object{{"error", error}});
}

StubResponse non_stripe_answer(unsigned status, std::string body) {
    StubResponse response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = "text/html";
    return response;
}

// script_ is initialized before server_, so the first call already finds the default session
// answer.
StripeStub::StripeStub()
    : script_{session_with_url(session_url)}, server_([this](const RecordedRequest&) { return next_answer(); }) {}

void StripeStub::answer(std::vector<StubResponse> script) {
    // An empty script is refused because next_answer indexes size() - 1.
    if (script.empty()) throw std::invalid_argument("a script needs at least one answer");
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    // Resetting the counter makes a new script start at its first answer.
    answered_ = 0;
}

StubResponse StripeStub::next_answer() {
    std::lock_guard lock(mutex_);
    // With a two-answer script, calls 0, 1, 2 and 3 get answers 0, 1, 1 and 1.
    auto index = std::min(answered_++, script_.size() - 1);
    return script_[index];
}

// Built from the server's record rather than under mutex_; path is the raw request target, so a
// query string stays in it.
std::vector<StripeCall> StripeStub::calls() const {
    std::vector<StripeCall> calls;
    for (const auto& request : server_.requests())
        calls.push_back({request.method, request.target, decode_form(request.body), request.header("Authorization"),
                         request.header("Stripe-Version"), request.header("Idempotency-Key"),
                         request.header("Content-Type")});
    return calls;
}

portal::AppState make_test_state(const std::string& stripe_api_base) {
    auto settings = std::make_shared<portal::Settings>(test_settings());
    settings->public_origin = test_public_origin;
    settings->public_host = "portal.example.test";
    settings->stripe_api_base = stripe_api_base;
    settings->stripe_secret_key = test_secret_key;
    settings->stripe_price_id = test_price_id;

    // Short timeouts keep a test that hits an unresponsive stub from hanging long.
    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.response_timeout = std::chrono::milliseconds(2000);
    auto http = net::HttpClient::create(options);
    if (!http) throw std::runtime_error("no HTTP client: " + http.error().text);

    portal::AppState state;
    // Three attempts with a 5 ms first delay let retry tests finish quickly.
    state.stripe_client = std::make_shared<stripe_util::Client>(
        settings->stripe_api_base, settings->stripe_secret_key, *http,
        stripe_util::RetryPolicy{.max_attempts = 3, .first_delay = std::chrono::milliseconds(5)});
    state.settings = std::move(settings);
    return state;
}

}  // namespace account_web::testing
