/*
 * Simulates one Keycloak realm on a loopback StubServer whose every request reaches handle, which
 * strips the context path and routes to either the token endpoint or the admin user endpoint. All
 * mutable state (users, issued and live tokens, failure switches, delay, lifetime) sits behind one
 * mutex, so test code can change it while the server thread answers. Tokens that token_endpoint
 * issues land both in issued_ for inspection and in live_tokens_ with an expiry, which authorized
 * checks on each admin call. The free functions at the end build the real HttpClient, TokenClient
 * and AdminClient and aim them at the stub.
 */
#include "support/keycloak_stub.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <thread>

#include "keycloak/admin_client.hpp"
#include "support/running_portal.hpp"

namespace account_web::testing {

namespace http = boost::beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// The body is a one-field JSON object such as {"error":"Not found"}.
StubResponse error_answer(unsigned status, std::string_view error) { return json_response(status, {{"error", error}}); }

// The path's segments, percent-decoded; none for a target that is not a valid origin-form.
std::vector<std::string> decoded_segments(std::string_view target) {
    // A target without a leading slash fails to parse, so the empty default context path gives no
    // prefix segments, and any query string never reaches the segments.
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return {};
    return {parsed->segments().begin(), parsed->segments().end()};
}

}  // namespace

// server_ is declared last, so every other member is initialized before its thread can call handle
// through the captured this.
KeycloakStub::KeycloakStub(std::string realm, std::string context_path)
    : realm_(std::move(realm)),
      context_path_(std::move(context_path)),
      server_([this](const RecordedRequest& request) { return handle(request); }) {}

// With context path "/auth" this yields the base URL followed by "/auth/realms/talvoro".
std::string KeycloakStub::issuer_url() const { return server_.base_url() + context_path_ + "/realms/" + realm_; }

// Any "id" already in the representation is overwritten, and a user stored under the same id is
// replaced whole.
void KeycloakStub::add_user(const std::string& id, json::object representation) {
    representation["id"] = id;
    std::lock_guard lock(mutex_);
    users_[id] = std::move(representation);
}

// Returns a copy, so later PUTs do not change an object a test already holds.
std::optional<json::object> KeycloakStub::user(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

std::size_t KeycloakStub::put_count() const {
    std::lock_guard lock(mutex_);
    return puts_;
}

std::size_t KeycloakStub::token_count() const {
    std::lock_guard lock(mutex_);
    return issued_.size();
}

std::vector<std::string> KeycloakStub::tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

void KeycloakStub::fail_puts(unsigned status) {
    std::lock_guard lock(mutex_);
    put_failure_ = status;
}

void KeycloakStub::fail_token_endpoint(unsigned status) {
    std::lock_guard lock(mutex_);
    token_failure_ = status;
}

void KeycloakStub::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    token_lifetime_ = lifetime;
}

void KeycloakStub::set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
}

void KeycloakStub::revoke_tokens() {
    std::lock_guard lock(mutex_);
    live_tokens_.clear();
}

void KeycloakStub::refuse_all_tokens(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_all_ = refuse;
}

// Example: with context "/auth", the target "/auth/realms/talvoro/protocol/openid-connect/token"
// leaves the five token segments after the prefix is removed; a GET to that path matches neither
// route and gets 404.
StubResponse KeycloakStub::handle(const RecordedRequest& request) {
    auto segments = decoded_segments(request.target);
    auto prefix = decoded_segments(context_path_);
    if (segments.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), segments.begin()))
        return error_answer(404, "Not found");
    segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(prefix.size()));

    const std::vector<std::string> token_path{"realms", realm_, "protocol", "openid-connect", "token"};
    if (segments == token_path && request.method == http::verb::post) return token_endpoint(request);
    // Segments are percent-decoded, so an id sent as "a%2Fb" arrives here as the single id "a/b".
    if (segments.size() == 5 && segments[0] == "admin" && segments[1] == "realms" && segments[2] == realm_ &&
        segments[3] == "users" && !segments[4].empty())
        return admin_user(request, segments[4]);
    return error_answer(404, "Not found");
}

StubResponse KeycloakStub::token_endpoint(const RecordedRequest& request) {
    // The delay is copied under the lock and slept outside it, so setters and admin calls are not
    // held up while the token answer waits.
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = token_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // This check runs before the failure switch, so a wrong content type still gets 400 while
    // fail_token_endpoint is on.
    if (!request.header("Content-Type").starts_with("application/x-www-form-urlencoded"))
        return error_answer(400, "invalid_request");
    // With space_as_plus a raw '+' decodes to a space; the client secret contains '+', so it must
    // arrive as %2B or the credentials mismatch and the answer is 401.
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    auto query = boost::urls::parse_query(request.body);
    if (!query) return error_answer(400, "invalid_request");
    std::map<std::string, std::string> fields;
    // A field sent twice keeps its last value.
    for (auto param : *query) fields[param.key.decode(form)] = param.value.decode(form);

    std::lock_guard lock(mutex_);
    if (token_failure_) return error_answer(token_failure_, "temporarily_unavailable");
    // operator[] yields an empty string for an absent field, so a request without grant_type gets
    // unsupported_grant_type.
    if (fields["grant_type"] != "client_credentials") return error_answer(400, "unsupported_grant_type");
    if (fields["client_id"] != client_id_ || fields["client_secret"] != client_secret_)
        return json_response(401, {{"error", "unauthorized_client"},
                                   {"error_description", "Invalid client or Invalid client credentials"}});
    // Numbering follows issued_, which revoke_tokens never clears: the first token is "kc-token-1"
    // and numbers keep rising after a revocation.
    std::string token = "kc-token-" + std::to_string(issued_.size() + 1);
    issued_.push_back(token);
    // The expiry is fixed at issue time, so set_token_lifetime only affects later tokens; a zero
    // lifetime makes the token fail authorized right away.
    live_tokens_[token] = Clock::now() + token_lifetime_;
    return json_response(200, {{"access_token", token},
                               {"expires_in", token_lifetime_.count()},
                               {"token_type", "Bearer"},
                               {"scope", "profile email"}});
}

// Reads live_tokens_ and refuse_all_ without locking, so callers must already hold mutex_; the
// scheme match is case-sensitive and substr(7) drops "Bearer ".
bool KeycloakStub::authorized(const RecordedRequest& request) const {
    auto header = request.header("Authorization");
    if (refuse_all_ || !header.starts_with("Bearer ")) return false;
    auto it = live_tokens_.find(header.substr(7));
    return it != live_tokens_.end() && Clock::now() < it->second;
}

// The checks run in a fixed order: authorization, GET lookup, method, PUT failure switch, unknown
// user, content type, body; so a switched-on PUT failure answers even for an unknown id, and
// put_count only counts PUTs that passed all checks.
StubResponse KeycloakStub::admin_user(const RecordedRequest& request, const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!authorized(request)) return error_answer(401, "HTTP 401 Unauthorized");
    auto user = users_.find(id);
    if (request.method == http::verb::get) {
        if (user == users_.end()) return error_answer(404, "User not found");
        return json_response(200, user->second);
    }
    if (request.method != http::verb::put) return error_answer(405, "Method not allowed");
    if (put_failure_) return json_response(put_failure_, {{"errorMessage", "internal failure"}});
    if (user == users_.end()) return error_answer(404, "User not found");
    if (!request.header("Content-Type").starts_with("application/json")) return error_answer(415, "Unsupported");
    boost::system::error_code ec;
    auto body = json::parse(request.body, ec);
    if (ec || !body.is_object()) return error_answer(400, "unknown_error");
    // The stored object is replaced, not merged: fields missing from the body are dropped.
    user->second = std::move(body.as_object());
    user->second["id"] = id;  // the id is the path's, as in Keycloak
    ++puts_;
    StubResponse response;
    response.status = 204;
    return response;
}

// The token client and the admin client share one HttpClient.
std::shared_ptr<keycloak::AdminClient> make_keycloak_client(const keycloak::Realm& realm,
                                                            std::shared_ptr<net::HttpClient> http) {
    auto tokens = std::make_shared<keycloak::TokenClient>(realm, http);
    return std::make_shared<keycloak::AdminClient>(realm.issuer_url, std::move(tokens), std::move(http));
}

std::shared_ptr<net::HttpClient> make_http_client(net::HttpClientOptions options) {
    auto client = net::HttpClient::create(std::move(options));
    // Turns the factory's error result into an exception carrying its text.
    if (!client) throw std::runtime_error(client.error().text);
    return *client;
}

portal::AppState make_keycloak_state(const KeycloakStub& keycloak, net::HttpClientOptions options) {
    auto settings = std::make_shared<portal::Settings>(test_settings());
    settings->keycloak_issuer_url = keycloak.issuer_url();
    settings->keycloak_client_id = keycloak.client_id();
    settings->keycloak_client_secret = keycloak.client_secret();
    portal::AppState state;
    // The realm is read through settings before settings is moved into state below; moving first
    // would leave the pointer null here.
    state.keycloak = make_keycloak_client(
        {settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret},
        make_http_client(std::move(options)));
    state.settings = std::move(settings);
    return state;
}

}  // namespace account_web::testing
