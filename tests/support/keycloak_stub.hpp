#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keycloak/token_client.hpp"
#include "net/http_client.hpp"
#include "portal/app_state.hpp"
#include "support/stub_server.hpp"

namespace account_web::testing {

// A loopback stand-in for one Keycloak realm, speaking the parts of Keycloak's protocol the portal uses:
//   POST {context}/realms/R/protocol/openid-connect/token   client-credentials grant, form-encoded client id and
//                                                           secret; issues bearer tokens that expire
//   GET  {context}/admin/realms/R/users/{id}                the stored representation, 404 for an unknown id
//   PUT  {context}/admin/realms/R/users/{id}                replaces the stored representation (204)
// Admin calls need a current bearer token (401 otherwise). Failures can be switched on to test error roads.
class KeycloakStub {
public:
    explicit KeycloakStub(std::string realm = "talvoro", std::string context_path = "");
    KeycloakStub(const KeycloakStub&) = delete;
    KeycloakStub& operator=(const KeycloakStub&) = delete;

    std::string issuer_url() const;  // http://127.0.0.1:PORT{context}/realms/R
    const std::string& client_id() const { return client_id_; }
    const std::string& client_secret() const { return client_secret_; }

    // Stores a user; its "id" field is set to `id`.
    void add_user(const std::string& id, boost::json::object representation = {});
    std::optional<boost::json::object> user(const std::string& id) const;

    std::size_t put_count() const;    // PUTs that changed a user
    std::size_t token_count() const;  // tokens issued
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<std::string> tokens() const;  // issued so far, oldest first

    void fail_puts(unsigned status);            // every PUT answers `status`; 0 answers them normally again
    void fail_token_endpoint(unsigned status);  // the token endpoint answers `status`; 0: normally
    void set_token_lifetime(std::chrono::seconds lifetime);  // "expires_in" of tokens issued from now on
    void set_token_delay(std::chrono::milliseconds delay);   // the token endpoint answers this much later
    void revoke_tokens();                                    // tokens issued so far get 401 from now on
    void refuse_all_tokens(bool refuse);                     // every admin call answers 401

private:
    StubResponse handle(const RecordedRequest& request);
    StubResponse token_endpoint(const RecordedRequest& request);
    StubResponse admin_user(const RecordedRequest& request, const std::string& id);
    bool authorized(const RecordedRequest& request) const;

    std::string realm_;
    std::string context_path_;
    std::string client_id_ = "account-web";
    std::string client_secret_ = "s3cr+et/&=% value";  // characters that need form encoding
    mutable std::mutex mutex_;
    std::map<std::string, boost::json::object> users_;
    std::map<std::string, std::chrono::steady_clock::time_point> live_tokens_;
    std::vector<std::string> issued_;
    std::size_t puts_ = 0;
    unsigned put_failure_ = 0;
    unsigned token_failure_ = 0;
    std::chrono::seconds token_lifetime_{300};
    std::chrono::milliseconds token_delay_{0};
    bool refuse_all_ = false;
    StubServer server_;  // last: its thread stops before the state above goes away
};

// Shared state wired to `keycloak` as the portal wires it at start-up: settings naming its realm, a real HttpClient and
// Keycloak client. Declare the io_context that runs the calls before the state: idle connections belong to it.
portal::AppState make_keycloak_state(const KeycloakStub& keycloak, net::HttpClientOptions options = {});

// The Keycloak client the portal builds at start-up, for `realm`.
std::shared_ptr<keycloak::AdminClient> make_keycloak_client(const keycloak::Realm& realm,
                                                            std::shared_ptr<net::HttpClient> http);

// An outbound client with `options`; throws when it cannot be built.
std::shared_ptr<net::HttpClient> make_http_client(net::HttpClientOptions options = {});

}  // namespace account_web::testing
