/*
 * Reads a Keycloak user through the admin REST API and writes it back with two attributes changed.
 * read_user refuses empty or dot-segment subjects, builds the user's admin URL from the issuer,
 * sends a GET and checks that the answer's id equals the subject. update_user_attributes edits
 * that representation and sends all of it back with a PUT. Both go through call, which shares one
 * token refresh between them through User::token_refreshed, so a read that already refreshed
 * leaves the write no refresh. Each failure is marked as passing or permanent, judged mostly by
 * the HTTP status.
 */
#include "keycloak/admin_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http_client.hpp"

namespace account_web::keycloak {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

// A passing failure may succeed when the same call is tried again; permanent marks one that
// cannot.
std::unexpected<Failure> passing(std::string text) { return std::unexpected(Failure{std::move(text)}); }
std::unexpected<Failure> passing(const Error& error) { return passing(error.text); }
std::unexpected<Failure> permanent(std::string text) { return std::unexpected(Failure{std::move(text), true}); }

// Dot segments are resolved by servers and proxies even when escaped, so they could name another resource.
bool is_refused_subject(const std::string& sub) { return sub.empty() || sub == "." || sub == ".."; }

// Statuses that say the request itself is wrong, so sending it again cannot help.
bool is_permanent_status(unsigned status) {
    // For example, 400, 403 and 409 are permanent, while 401 (the token may be stale), 408, 429
    // and every 5xx are not.
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// The admin API's address of one user: the issuer's ".../realms/REALM" becomes ".../admin/realms/REALM/users/SUB",
// with the subject escaped as a single path segment.
Result<std::string> user_url(std::string_view issuer, const std::string& sub) {
    auto parsed = boost::urls::parse_absolute_uri(issuer);
    if (!parsed) return fail("the Keycloak issuer URL is not an absolute URL");
    boost::urls::url url(*parsed);
    // Query and fragment are removed so the segments added below end the URL.
    url.remove_query().remove_fragment();
    // Trailing empty segments left by a final slash are dropped first, so ".../realms/demo/" still
    // ends in the realm name.
    auto segments = url.segments();
    while (!segments.empty() && segments.back().empty()) segments.pop_back();
    if (segments.size() < 2 || *std::prev(segments.end(), 2) != "realms")
        return fail("the Keycloak issuer URL does not name a realm");
    segments.insert(std::prev(segments.end(), 2), "admin");
    segments.push_back("users");
    segments.push_back(sub);
    return std::string(url.buffer());
}

std::unexpected<Failure> status_failure(std::string_view step, const net::HttpResponse& response) {
    // A 404 is checked before the general rule so that its text names the missing user rather than
    // the step.
    if (response.status == 404) return permanent("Keycloak user not found (404)");
    auto text = std::string(step) + " failed: HTTP " + std::to_string(response.status) + ": " +
                net::body_excerpt(response.body);
    return is_permanent_status(response.status) ? permanent(std::move(text)) : passing(std::move(text));
}

// The answer must be that very user's representation before anything is written back to it.
Result<boost::json::value> user_representation(std::string_view body, const std::string& sub) {
    // A parse error, an answer that is not an object, a missing or non-string id and another
    // user's id all end in the same failure, which read_user reports as passing.
    boost::system::error_code ec;
    auto user = boost::json::parse(body, ec);
    auto* object = ec ? nullptr : user.if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string() != sub)
        return fail("reading the Keycloak user failed: the answer is not that user's representation");
    return user;
}

std::string with_plan(boost::json::value user, const std::string& plan, bool content_expires) {
    // user is an object here, as user_representation checked. operator[] inserts a null
    // "attributes" member when none exists, and that or any non-object value is replaced by an
    // empty object. Other attributes stay as they were, and each value is written as a one-element
    // array of strings.
    auto& attributes = user.as_object()["attributes"];
    if (!attributes.is_object()) attributes = boost::json::object();
    attributes.as_object()["plan"] = boost::json::array{boost::json::string(plan)};
    attributes.as_object()["content_expires"] = boost::json::array{content_expires ? "true" : "false"};
    return boost::json::serialize(user);
}

// One admin API call with the service-account token; a 401 replaces the token and repeats the call, unless
// the update already did so once.
asio::awaitable<Result<net::HttpResponse>> call(TokenClient& tokens, net::HttpClient& http, verb method,
                                                const std::string& url, std::string body, std::string_view step,
                                                bool& refreshed) {
    // Runs at most twice: a second pass happens only after a 401 while refreshed is still false,
    // and that pass sets it.
    for (;;) {
        auto token = co_await tokens.service_token();
        if (!token) co_return std::unexpected(token.error());
        net::HttpRequest request{
            method, url, {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}}, body};
        if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
        auto response = co_await http.send(std::move(request));
        // A transport failure carries no status, so it is reported as passing, with the step's
        // name.
        if (!response) co_return fail(std::string(step) + " failed: " + response.error().text);
        if (response->status != 401 || refreshed) co_return response;
        // Only this token is invalidated, so a newer token another caller has already cached is
        // kept.
        tokens.invalidate(*token);
        refreshed = true;
    }
}

constexpr std::string_view reading = "reading the Keycloak user";
constexpr std::string_view updating = "updating the Keycloak user";

}  // namespace

AdminClient::AdminClient(std::string issuer_url, std::shared_ptr<TokenClient> tokens,
                         std::shared_ptr<net::HttpClient> http)
    : issuer_url_(std::move(issuer_url)), tokens_(std::move(tokens)), http_(std::move(http)) {}

asio::awaitable<Outcome<User>> AdminClient::read_user(std::string sub) {
    // Checked before the URL is built, since these subjects could reach a path other than the
    // user's.
    if (is_refused_subject(sub)) co_return permanent("refused Keycloak user id: empty or a dot segment");
    auto url = user_url(issuer_url_, sub);
    if (!url) co_return passing(url.error());
    // token_refreshed starts false. This read may spend it, and the same User passed on to
    // update_user_attributes carries that state.
    User user{std::move(sub), std::move(*url), {}, false};
    std::string no_body;  // named: g++ 12 can destroy a braced temporary in a co_await twice
    auto current =
        co_await call(*tokens_, *http_, verb::get, user.url, std::move(no_body), reading, user.token_refreshed);
    if (!current) co_return passing(current.error());
    // Any status other than 200, including other 2xx, goes to status_failure.
    if (current->status != 200) co_return status_failure(reading, *current);
    auto representation = user_representation(current->body, user.sub);
    if (!representation) co_return passing(representation.error());
    user.representation = std::move(*representation);
    co_return user;
}

asio::awaitable<Outcome<void>> AdminClient::update_user_attributes(User user, std::string plan, bool content_expires) {
    // The representation is moved into the body, so user keeps only its sub, url and refresh flag.
    auto body = with_plan(std::move(user.representation), plan, content_expires);
    auto stored = co_await call(*tokens_, *http_, verb::put, user.url, std::move(body), updating, user.token_refreshed);
    if (!stored) co_return passing(stored.error());
    // Any 2xx status counts as stored.
    if (stored->status / 100 != 2) co_return status_failure(updating, *stored);
    co_return Outcome<void>{};
}

}  // namespace account_web::keycloak
