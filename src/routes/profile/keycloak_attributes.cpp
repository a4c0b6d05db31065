#include "routes/profile/keycloak_attributes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http_client.hpp"
#include "portal/oidc_client.hpp"

namespace account_web::routes::profile {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

std::unexpected<UpdateFailure> passing(std::string text) { return std::unexpected(UpdateFailure{std::move(text)}); }
std::unexpected<UpdateFailure> passing(const Error& error) { return passing(error.text); }
std::unexpected<UpdateFailure> permanent(std::string text) {
    return std::unexpected(UpdateFailure{std::move(text), true});
}

// Dot segments are resolved by servers and proxies even when escaped, so they could name another resource.
bool is_refused_subject(const std::string& sub) { return sub.empty() || sub == "." || sub == ".."; }

// Statuses that say the request itself is wrong, so sending it again cannot help.
bool is_permanent_status(unsigned status) {
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// The admin API's address of one user: the issuer's ".../realms/REALM" becomes ".../admin/realms/REALM/users/SUB",
// with the subject escaped as a single path segment.
Result<std::string> user_url(std::string_view issuer, const std::string& sub) {
    auto parsed = boost::urls::parse_absolute_uri(issuer);
    if (!parsed) return fail("the Keycloak issuer URL is not an absolute URL");
    boost::urls::url url(*parsed);
    url.remove_query().remove_fragment();
    auto segments = url.segments();
    while (!segments.empty() && segments.back().empty()) segments.pop_back();
    if (segments.size() < 2 || *std::prev(segments.end(), 2) != "realms")
        return fail("the Keycloak issuer URL does not name a realm");
    segments.insert(std::prev(segments.end(), 2), "admin");
    segments.push_back("users");
    segments.push_back(sub);
    return std::string(url.buffer());
}

std::unexpected<UpdateFailure> status_failure(std::string_view step, const net::HttpResponse& response) {
    if (response.status == 404) return permanent("Keycloak user not found (404)");
    auto text = std::string(step) + " failed: HTTP " + std::to_string(response.status) + ": " +
                net::body_excerpt(response.body);
    return is_permanent_status(response.status) ? permanent(std::move(text)) : passing(std::move(text));
}

// The user as Keycloak gave it, with `plan` and `content_expires` set and every other field and attribute kept
// (the PUT replaces the whole representation).
Result<std::string> with_plan(std::string_view user_json, const std::string& sub, const std::string& plan,
                              bool content_expires) {
    boost::system::error_code ec;
    auto user = boost::json::parse(user_json, ec);
    auto* object = ec ? nullptr : user.if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string() != sub)
        return fail("reading the Keycloak user failed: the answer is not that user's representation");
    auto& attributes = (*object)["attributes"];
    if (!attributes.is_object()) attributes = boost::json::object();
    attributes.as_object()["plan"] = boost::json::array{boost::json::string(plan)};
    attributes.as_object()["content_expires"] = boost::json::array{content_expires ? "true" : "false"};
    return boost::json::serialize(user);
}

// Calls to the admin API with the service-account token; a token refused with 401 is replaced once per update.
class AdminSession {
public:
    AdminSession(portal::OidcClient& oidc, net::HttpClient& http) : oidc_(oidc), http_(http) {}

    asio::awaitable<Result<net::HttpResponse>> call(verb method, const std::string& url, std::string body,
                                                    std::string_view step) {
        for (;;) {
            if (token_.empty()) {
                auto token = co_await oidc_.service_token();
                if (!token) co_return std::unexpected(token.error());
                token_ = std::move(*token);
            }
            net::HttpRequest request{
                method, url, {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}}, body};
            if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
            auto response = co_await http_.send(std::move(request));
            if (!response) co_return fail(std::string(step) + " failed: " + response.error().text);
            if (response->status != 401 || refreshed_) co_return response;
            oidc_.invalidate(token_);
            token_.clear();
            refreshed_ = true;
        }
    }

private:
    portal::OidcClient& oidc_;
    net::HttpClient& http_;
    std::string token_;
    bool refreshed_ = false;
};

constexpr std::string_view reading = "reading the Keycloak user";
constexpr std::string_view updating = "updating the Keycloak user";

}  // namespace

asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                              std::string plan, bool content_expires) {
    if (is_refused_subject(sub)) co_return permanent("refused Keycloak user id: empty or a dot segment");
    if (!state.oidc_client || !state.http_client) co_return passing("the Keycloak admin client is not configured");
    auto url = user_url(state.oidc.issuer_url, sub);
    if (!url) co_return passing(url.error());
    AdminSession admin(*state.oidc_client, *state.http_client);

    auto current = co_await admin.call(verb::get, *url, {}, reading);
    if (!current) co_return passing(current.error());
    if (current->status != 200) co_return status_failure(reading, *current);

    auto updated = with_plan(current->body, sub, plan, content_expires);
    if (!updated) co_return passing(updated.error());
    auto stored = co_await admin.call(verb::put, *url, std::move(*updated), updating);
    if (!stored) co_return passing(stored.error());
    if (stored->status / 100 != 2) co_return status_failure(updating, *stored);
    co_return UpdateResult{};
}

}  // namespace account_web::routes::profile
