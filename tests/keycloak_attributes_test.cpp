/*
 * Tests update_keycloak_user_attributes against a stub Keycloak server, which records every
 * request it receives. A call first obtains a client-credentials token, then GETs the full user
 * representation, sets the plan and content_expires attributes, and PUTs the whole representation
 * back. The fixture builds an io_context, the stub and an AppState wired to it with short
 * timeouts. Tests that aim the client at another server replace state.keycloak with a client built
 * from realm and http. The cases cover token caching, sharing and renewal, one retry after a
 * refused token, whether errors are permanent, transport failures, escaping of the subject, and
 * refusing to write back an answer for a different user.
 */
#include "routes/profile/keycloak_attributes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse_query.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "keycloak/admin_client.hpp"
#include "support/await.hpp"
#include "support/keycloak_stub.hpp"

namespace account_web::routes::profile {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::beast::http::verb;
using testing::KeycloakStub;
using namespace std::chrono_literals;

// Both connect and response are limited to 300 ms so failure cases finish quickly; the timed-out
// messages checked below quote this figure.
net::HttpClientOptions short_timeouts() {
    net::HttpClientOptions options;
    options.connect_timeout = 300ms;
    options.response_timeout = 300ms;
    return options;
}

// The fixture user carries fields beyond attributes plus a multi-valued attribute, so tests can
// check that writing back keeps all of them and changes only plan and content_expires.
const json::object alice = {
    {"username", "alice"},
    {"email", "alice@example.com"},
    {"firstName", "Alice"},
    {"enabled", true},
    {"emailVerified", true},
    {"requiredActions", json::array{"CONFIGURE_TOTP"}},
    {"attributes", {{"locale", json::array{"de"}}, {"plan", json::array{"free"}}, {"nick", json::array{"al", "ali"}}}},
};

class KeycloakAttributesTest : public ::testing::Test {
protected:
    // The defaults, plan "pro" and content_expires true, are the values most expectations below
    // assume.
    UpdateResult update(const std::string& sub, const std::string& plan = "pro", bool content_expires = true) {
        auto result = testing::await(io, update_keycloak_user_attributes(state, sub, plan, content_expires));
        // Every failing update in the suite passes through this check, so no error text may
        // contain the client secret or a token issued by the stub.
        if (!result) expect_no_secret(result.error().text);
        return result;
    }

    void expect_no_secret(const std::string& text) {
        // The stub's issued tokens start with "kc-token-", so searching for that prefix catches
        // any leaked token without knowing which one was issued.
        EXPECT_EQ(text.find(keycloak.client_secret()), std::string::npos) << text;
        EXPECT_EQ(text.find("kc-token-"), std::string::npos) << text;
    }

    // Token requests are left out by target prefix, so tests can count only admin API calls (GET
    // and PUT of users).
    std::vector<testing::RecordedRequest> admin_requests() const {
        std::vector<testing::RecordedRequest> admin;
        for (auto& request : keycloak.requests())
            if (request.target.starts_with("/admin/")) admin.push_back(request);
        return admin;
    }

    asio::io_context io;  // declared before the state, whose idle connections it serves
    KeycloakStub keycloak;
    // Built after io and keycloak, which it depends on; tests may reassign it or its keycloak
    // member.
    portal::AppState state = testing::make_keycloak_state(keycloak, short_timeouts());
    // For cases that point the Keycloak client elsewhere.
    keycloak::Realm realm{keycloak.issuer_url(), keycloak.client_id(), keycloak.client_secret()};
    // Shares the short timeouts, so clients pointed at refusing or silent servers fail within 300
    // ms.
    std::shared_ptr<net::HttpClient> http = testing::make_http_client(short_timeouts());
};

// A first update makes exactly three requests in order: the token POST, then a GET and a PUT of
// the user.
TEST_F(KeycloakAttributesTest, FetchesATokenThenReadsAndWritesBackTheWholeUser) {
    keycloak.add_user("5f0c6e1a-user", alice);
    ASSERT_TRUE(update("5f0c6e1a-user"));

    auto requests = keycloak.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto& token = requests[0];
    EXPECT_EQ(token.method, verb::post);
    EXPECT_EQ(token.target, "/realms/talvoro/protocol/openid-connect/token");
    EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
    // The form is decoded with '+' read as a space, as form encoding does, so comparing the fields
    // checks the encoding as well as the values.
    auto form = boost::urls::parse_query(token.body);
    ASSERT_TRUE(form);
    std::vector<std::pair<std::string, std::string>> fields;
    boost::urls::encoding_opts as_form;
    as_form.space_as_plus = true;
    for (auto param : *form) fields.emplace_back(param.key.decode(as_form), param.value.decode(as_form));
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"grant_type", "client_credentials"},
                                                                        {"client_id", keycloak.client_id()},
                                                                        {"client_secret", keycloak.client_secret()}}));
    EXPECT_EQ(token.body.find('+'), std::string::npos);  // '+' would read back as a space

    // The GET and the PUT both address the same user path and carry the first token the stub
    // issued.
    for (auto& [request, method] : {std::pair{&requests[1], verb::get}, {&requests[2], verb::put}}) {
        EXPECT_EQ(request->method, method);
        EXPECT_EQ(request->target, "/admin/realms/talvoro/users/5f0c6e1a-user");
        EXPECT_EQ(request->header("Authorization"), "Bearer kc-token-1");
    }
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");

    // The expected body is the fixture plus the id the stub adds, with plan replaced and
    // content_expires added as one-element string arrays; the last check shows the stub stored
    // exactly that.
    json::object expected = alice;
    expected["id"] = "5f0c6e1a-user";
    expected["attributes"].as_object()["plan"] = json::array{"pro"};
    expected["attributes"].as_object()["content_expires"] = json::array{"true"};
    EXPECT_EQ(json::parse(requests[2].body), expected);
    EXPECT_EQ(keycloak.user("5f0c6e1a-user"), expected);
}

// Whatever attributes existed, plan and content_expires end up as single-element string arrays,
// with the boolean written as "true" or "false". Absent attributes are created, multiple or odd
// old values are replaced, and unrelated attributes are kept.
TEST_F(KeycloakAttributesTest, SetsPlanAndContentExpiresWhateverTheAttributesWere) {
    struct Case {
        const char* name;
        json::value attributes;  // null: the field is absent
        std::string plan;
        bool content_expires;
        json::object expected;
    };
    const Case cases[] = {
        {"absent", nullptr, "pro", true, {{"plan", json::array{"pro"}}, {"content_expires", json::array{"true"}}}},
        {"empty",
         json::object{},
         "free",
         false,
         {{"plan", json::array{"free"}}, {"content_expires", json::array{"false"}}}},
        {"replaced",
         json::object{{"plan", json::array{"pro", "x"}}, {"content_expires", json::array{"no"}}},
         "free",
         true,
         {{"plan", json::array{"free"}}, {"content_expires", json::array{"true"}}}},
        {"others kept",
         json::object{{"team", json::array{"ops"}}},
         "pro",
         true,
         {{"team", json::array{"ops"}}, {"plan", json::array{"pro"}}, {"content_expires", json::array{"true"}}}},
    };
    for (const auto& c : cases) {
        json::object user{{"username", c.name}};
        // A null attributes value means the user is stored without that field at all.
        if (!c.attributes.is_null()) user["attributes"] = c.attributes;
        keycloak.add_user(c.name, user);
        ASSERT_TRUE(update(c.name, c.plan, c.content_expires)) << c.name;
        auto stored = keycloak.user(c.name);
        ASSERT_TRUE(stored) << c.name;
        // Checking username shows the rest of the user survived the write-back.
        EXPECT_EQ(stored->at("username"), c.name);
        EXPECT_EQ(stored->at("attributes"), c.expected) << c.name;
    }
}

// Three updates in a row need one token request but make three PUTs, so the token is cached
// between calls.
TEST_F(KeycloakAttributesTest, ReusesTheTokenAcrossCalls) {
    keycloak.add_user("u1", alice);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(update("u1"));
    EXPECT_EQ(keycloak.token_count(), 1u);
    EXPECT_EQ(keycloak.put_count(), 3u);
}

TEST_F(KeycloakAttributesTest, ConcurrentCallersShareOneTokenRequest) {
    // The 200 ms delay keeps the first token request in flight while the other callers start and
    // look for a token.
    keycloak.set_token_delay(200ms);
    // Time enough for eight callers on a loaded machine; the 200 ms token delay is what makes them overlap.
    auto options = short_timeouts();
    options.response_timeout = 5s;
    // Rebuilding state gives all eight coroutines one shared token cache with a 5 s response
    // limit; they run on four threads, so the cache is used concurrently.
    state = testing::make_keycloak_state(keycloak, options);
    for (int i = 0; i < 8; ++i) keycloak.add_user("u" + std::to_string(i), alice);
    asio::thread_pool pool(4);
    std::vector<std::future<UpdateResult>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(asio::co_spawn(
            pool, update_keycloak_user_attributes(state, "u" + std::to_string(i), "pro", true), asio::use_future));
    for (auto& result : results) {
        auto outcome = result.get();
        EXPECT_TRUE(outcome) << outcome.error().text;
    }
    // One token request for eight callers means the callers waited on the request already in
    // flight instead of each starting their own.
    EXPECT_EQ(keycloak.token_count(), 1u);
    EXPECT_EQ(keycloak.put_count(), 8u);
    state = {};  // idle connections belong to the pool's threads
    pool.join();
}

// With a one-second lifetime and a 600 ms pause, the second update fetches a fresh token up front.
// That gives two tokens and exactly four admin calls (two GET and PUT pairs), each authorized,
// with no refusal and retry.
TEST_F(KeycloakAttributesTest, TokenIsRenewedBeforeItExpires) {
    keycloak.set_token_lifetime(1s);
    keycloak.add_user("u1", alice);
    ASSERT_TRUE(update("u1"));
    std::this_thread::sleep_for(600ms);  // past the renewal point, before Keycloak's expiry
    ASSERT_TRUE(update("u1"));
    EXPECT_EQ(keycloak.token_count(), 2u);
    for (auto& request : admin_requests()) EXPECT_NE(request.header("Authorization"), "");
    EXPECT_EQ(admin_requests().size(), 4u);  // no call was refused and repeated
}

// After the stub revokes its tokens, the cached token draws a 401 on the GET. The client fetches
// one new token, repeats the GET and then PUTs with the new token.
TEST_F(KeycloakAttributesTest, RefusedTokenIsReplacedOnceAndTheCallRepeated) {
    keycloak.add_user("u1", alice);
    ASSERT_TRUE(update("u1"));
    keycloak.revoke_tokens();
    ASSERT_TRUE(update("u1"));
    EXPECT_EQ(keycloak.token_count(), 2u);
    auto admin = admin_requests();
    ASSERT_EQ(admin.size(), 5u);  // GET PUT, then GET (401), GET PUT with the new token
    EXPECT_EQ(admin[2].header("Authorization"), "Bearer kc-token-1");
    EXPECT_EQ(admin[3].header("Authorization"), "Bearer kc-token-2");
    EXPECT_EQ(admin[4].header("Authorization"), "Bearer kc-token-2");
    EXPECT_EQ(keycloak.put_count(), 2u);
}

// When every token is refused, the client refreshes once and then reports the second 401. That
// gives two tokens and two GETs, and the error is not permanent.
TEST_F(KeycloakAttributesTest, PersistentUnauthorizedIsReportedAfterOneRefresh) {
    keycloak.add_user("u1", alice);
    keycloak.refuse_all_tokens(true);
    auto result = update("u1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, R"(reading the Keycloak user failed: HTTP 401: {"error":"HTTP 401 Unauthorized"})");
    EXPECT_FALSE(result.error().permanent) << "a token may be accepted again once the client is mended";
    EXPECT_EQ(keycloak.token_count(), 2u);
    EXPECT_EQ(admin_requests().size(), 2u);
}

// Errors are classed by status: 404 on GET or PUT, 400, 403 and 409 are permanent, while 5xx, 429,
// 408 and token endpoint failures are not. An empty text means the case checks only that class.
TEST_F(KeycloakAttributesTest, FailuresSayWhatFailed) {
    keycloak.add_user("u1", alice);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sub;
        std::string text;
        bool permanent;  // no repetition of the same update can succeed
    };
    // The token cases come first because later cases succeed in fetching a token, and once one is
    // cached the token endpoint is not asked again.
    const Case cases[] = {
        // First, while no token is cached.
        {"token endpoint down", [&] { keycloak.fail_token_endpoint(503); }, "u1",
         R"(Keycloak token request failed: HTTP 503: {"error":"temporarily_unavailable"})", false},
        {"token endpoint refuses the client", [&] { keycloak.fail_token_endpoint(401); }, "u1", "", false},
        {"unknown user", [] {}, "nobody", "Keycloak user not found (404)", true},
        {"put failing", [&] { keycloak.fail_puts(500); }, "u1",
         R"(updating the Keycloak user failed: HTTP 500: {"errorMessage":"internal failure"})", false},
        {"put unavailable", [&] { keycloak.fail_puts(503); }, "u1", "", false},
        {"put throttled", [&] { keycloak.fail_puts(429); }, "u1", "", false},
        {"put timed out", [&] { keycloak.fail_puts(408); }, "u1", "", false},
        {"put refused as invalid", [&] { keycloak.fail_puts(400); }, "u1", "", true},
        {"put forbidden", [&] { keycloak.fail_puts(403); }, "u1", "", true},
        {"put in conflict", [&] { keycloak.fail_puts(409); }, "u1", "", true},
        {"user gone before the put", [&] { keycloak.fail_puts(404); }, "u1", "Keycloak user not found (404)", true},
    };
    for (const auto& c : cases) {
        // Each case clears the failure switches left by the previous one before arranging its own.
        keycloak.fail_puts(0);
        keycloak.fail_token_endpoint(0);
        c.arrange();
        auto result = update(c.sub);
        ASSERT_FALSE(result) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text, c.text) << c.name;
        }
        EXPECT_EQ(result.error().permanent, c.permanent) << c.name;
    }
    // No PUT succeeded through all the failing cases, and the stored user is still the fixture
    // plus the id the stub added.
    EXPECT_EQ(keycloak.put_count(), 0u);
    EXPECT_EQ(keycloak.user("u1"), [] {
        auto unchanged = alice;
        unchanged["id"] = "u1";
        return unchanged;
    }());
}

// A client with the wrong secret gets a 401 from the token endpoint. The error names that step
// without repeating the secret, and no admin call is made.
TEST_F(KeycloakAttributesTest, WrongClientSecretIsATokenFailureWithoutTheSecret) {
    realm.client_secret = "not-the-secret";
    state.keycloak = testing::make_keycloak_client(realm, http);
    keycloak.add_user("u1", alice);
    auto result = update("u1");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("Keycloak token request failed: HTTP 401: ")) << result.error().text;
    EXPECT_EQ(result.error().text.find("not-the-secret"), std::string::npos);
    EXPECT_TRUE(admin_requests().empty());
}

// First a port with no listener gives connection refused; then a server that accepts but never
// answers gives a timeout after the 300 ms response limit. The 5 s bound shows the wait stops at
// the limit.
TEST_F(KeycloakAttributesTest, UnreachableOrSilentKeycloakIsATransportFailure) {
    auto port = testing::unused_port();
    realm.issuer_url = "http://127.0.0.1:" + std::to_string(port) + "/realms/talvoro";
    state.keycloak = testing::make_keycloak_client(realm, http);
    auto refused = update("u1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Keycloak token request failed: cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused");

    testing::SilentServer silent;
    realm.issuer_url = silent.base_url() + "/realms/talvoro";
    state.keycloak = testing::make_keycloak_client(realm, http);
    auto started = std::chrono::steady_clock::now();
    auto hung = update("u1");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text, "Keycloak token request failed: no answer from 127.0.0.1:" +
                                     std::to_string(silent.port()) + ": timed out after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The token is fetched from the stub first and the new AdminClient reuses that token source, so
// only the user GET goes to the silent server and the error names that step.
TEST_F(KeycloakAttributesTest, SilentAdminApiIsReportedWithTheStep) {
    testing::SilentServer silent;
    // Tokens come from the stub; the admin API sits on a peer that never answers.
    ASSERT_TRUE(testing::await(io, state.keycloak->tokens()->service_token()));
    realm.issuer_url = silent.base_url() + "/realms/talvoro";
    state.keycloak = std::make_shared<keycloak::AdminClient>(realm.issuer_url, state.keycloak->tokens(), http);
    auto result = update("u1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "reading the Keycloak user failed: no answer from 127.0.0.1:" +
                                       std::to_string(silent.port()) + ": timed out after 300 ms");
}

// Each subject becomes exactly one percent-encoded path segment: '/', '?', '#', '%' and space are
// escaped. "..." is not a dot segment, so it passes unchanged.
TEST_F(KeycloakAttributesTest, SubjectIsAlwaysOneEscapedPathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b", "a%2Fb"},       {"../../realms/master", "..%2F..%2Frealms%2Fmaster"},
        {"x?y#z", "x%3Fy%23z"}, {"%2F", "%252F"},
        {"a b", "a%20b"},       {"...", "..."},
    };
    for (const auto& [sub, escaped] : cases) {
        keycloak.add_user(sub, alice);
        ASSERT_TRUE(update(sub)) << sub;
        auto stored = keycloak.user(sub);
        ASSERT_TRUE(stored) << sub;
        EXPECT_EQ(stored->at("attributes").at("plan"), json::array{"pro"}) << sub;
        // The last admin request is the PUT, so its target shows the escaped path that was
        // written.
        EXPECT_EQ(admin_requests().back().target, "/admin/realms/talvoro/users/" + escaped);
    }
}

// An empty subject, "." or ".." could not name a user through one path segment. Each is refused as
// permanent before any request, including a token request.
TEST_F(KeycloakAttributesTest, SubjectThatCannotBeAUserIdIsRefusedWithoutACall) {
    for (std::string sub : {"", ".", ".."}) {
        auto result = update(sub);
        ASSERT_FALSE(result) << sub;
        EXPECT_EQ(result.error().text, "refused Keycloak user id: empty or a dot segment");
        EXPECT_TRUE(result.error().permanent);
    }
    EXPECT_TRUE(keycloak.requests().empty());
}

TEST_F(KeycloakAttributesTest, AnswerForAnotherUserIsNotWrittenBack) {
    keycloak.add_user("u1", alice);
    // A proxy or server that maps the address elsewhere: what comes back is not the user asked for.
    auto other = alice;
    other["id"] = "someone-else";
    testing::StubServer proxy([&](const testing::RecordedRequest& request) {
        testing::StubResponse response;
        response.body =
            request.method == verb::post ? R"({"access_token":"t","expires_in":60})" : json::serialize(other);
        return response;
    });
    realm.issuer_url = proxy.base_url() + "/realms/talvoro";
    state.keycloak = testing::make_keycloak_client(realm, http);
    auto result = update("u1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "reading the Keycloak user failed: the answer is not that user's representation");
    EXPECT_EQ(proxy.request_count(), 2u);  // token and GET, no PUT
}

// With the stub served under the "/auth" context path, both the token endpoint and the admin API
// are addressed under that same prefix.
TEST(KeycloakAttributesContextPath, AdminApiLivesBesideTheRealmsUnderTheSameContextPath) {
    asio::io_context io;
    KeycloakStub keycloak("talvoro", "/auth");
    auto state = testing::make_keycloak_state(keycloak);
    keycloak.add_user("u1", alice);
    auto result = testing::await(io, update_keycloak_user_attributes(state, "u1", "pro", true));
    ASSERT_TRUE(result) << result.error().text;
    auto requests = keycloak.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/auth/realms/talvoro/protocol/openid-connect/token");
    EXPECT_EQ(requests[1].target, "/auth/admin/realms/talvoro/users/u1");
}

}  // namespace
}  // namespace account_web::routes::profile
