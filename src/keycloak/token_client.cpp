/*
 * Gets and caches a service-account access token through the client-credentials grant at the
 * realm's token endpoint. service_token returns the cached token while it is still usable.
 * Otherwise the first caller becomes the leader of a Flight and fetches a new token, while later
 * callers park on Wakeups until finish records the outcome and wakes them. All shared state sits
 * behind one mutex, which is never held across a co_await. invalidate drops a cached token that
 * was refused, so the next call fetches again.
 */
#include "keycloak/token_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/wakeup.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"

namespace account_web::keycloak {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A token is renewed this long before Keycloak says it expires (or halfway, for short-lived tokens), so it
// cannot lapse between being handed out and being used.
constexpr std::chrono::milliseconds renewal_margin{30'000};

// One token request in progress; callers arriving meanwhile wait for its outcome instead of asking again.
struct Flight {
    // Set once, by finish; waiters read it under the mutex.
    std::optional<Result<std::string>> outcome;
    std::vector<std::shared_ptr<Wakeup>> waiters;
};

struct Grant {
    std::string token;
    // Stays zero when the answer has no positive expires_in.
    std::chrono::milliseconds lifetime{0};
};

std::string token_failure(std::string_view why) { return "Keycloak token request failed: " + std::string(why); }

std::string token_request_body(const Realm& config) {
    return net::encode_form({{"grant_type", "client_credentials"},
                             {"client_id", config.client_id},
                             {"client_secret", config.client_secret}});
}

Result<Grant> read_grant(const net::HttpResponse& response) {
    if (response.status != 200)
        return fail(token_failure("HTTP " + std::to_string(response.status) + ": " + net::body_excerpt(response.body)));
    boost::system::error_code ec;
    auto json = boost::json::parse(response.body, ec);
    const auto* object = ec ? nullptr : json.if_object();
    const auto* token = object ? object->if_contains("access_token") : nullptr;
    if (!token || !token->is_string() || token->get_string().empty())
        return fail(token_failure("the answer holds no access_token"));
    Grant grant{std::string(token->get_string()), {}};
    // If expires_in is missing, not a number or not positive, lifetime stays zero. The token is
    // then cached already expired, so every call fetches a new one.
    if (const auto* expires_in = object->if_contains("expires_in")) {
        auto seconds = expires_in->to_number<std::int64_t>(ec);
        if (!ec && seconds > 0) grant.lifetime = std::chrono::seconds(seconds);
    }
    return grant;
}

}  // namespace

struct TokenClient::State {
    Realm config;
    std::shared_ptr<net::HttpClient> http;
    std::mutex mutex;
    std::string token;  // empty: none cached
    Clock::time_point usable_until;
    std::shared_ptr<Flight> flight;

    std::string token_endpoint() const {
        std::string issuer = config.issuer_url;
        while (issuer.ends_with('/')) issuer.pop_back();
        return issuer + "/protocol/openid-connect/token";
    }

    asio::awaitable<Result<Grant>> fetch() {
        net::HttpRequest request{
            boost::beast::http::verb::post,
            token_endpoint(),
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
            token_request_body(config)};
        auto response = co_await http->send(std::move(request));
        if (!response) co_return fail(token_failure(response.error().text));
        co_return read_grant(*response);
    }

    // Records the outcome, caches a new token and wakes every caller waiting for this flight.
    void finish(const std::shared_ptr<Flight>& done, Result<Grant> grant) {
        std::vector<std::shared_ptr<Wakeup>> waiters;
        {
            std::lock_guard lock(mutex);
            if (grant) {
                token = grant->token;
                // For example, expires_in of 300 s gives now + 270 s. Expires_in of 40 s gives now
                // + 20 s, because half the lifetime is less than the margin.
                usable_until = Clock::now() + grant->lifetime - std::min(renewal_margin, grant->lifetime / 2);
                // The flight keeps its own copy of the token, so its waiters still get it even if
                // invalidate clears the cache first.
                done->outcome = grant->token;
            } else {
                done->outcome = std::unexpected(grant.error());
            }
            // The slot is cleared only if it still points at this flight, so a newer flight is
            // left in place.
            if (flight == done) flight.reset();
            waiters.swap(done->waiters);
        }
        // Waiters are woken after the lock is released.
        for (auto& waiter : waiters) waiter->wake();
    }

    // Parks the caller until `pending` has its outcome; resumes on the caller's own executor.
    asio::awaitable<void> wait_for(std::shared_ptr<Flight> pending) {
        // Created before taking the lock, since it needs the executor, which only a co_await can
        // give.
        auto waiter = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(mutex);
            // If the outcome has already arrived, returning here avoids waiting for a wake that
            // already happened.
            if (pending->outcome) co_return;
            pending->waiters.push_back(waiter);
        }
        co_await waiter->wait();
    }
};

namespace {

// Ends a flight whose requesting coroutine is torn down before it finished, so that no waiter hangs.
struct FlightGuard {
    TokenClient::State& state;
    std::shared_ptr<Flight> flight;
    bool finished = false;
    ~FlightGuard() {
        if (!finished) state.finish(flight, fail(token_failure("abandoned")));
    }
};

}  // namespace

TokenClient::TokenClient(Realm config, std::shared_ptr<net::HttpClient> http) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->http = std::move(http);
}

TokenClient::~TokenClient() = default;

asio::awaitable<Result<std::string>> TokenClient::service_token() {
    // Copying the shared_ptr keeps the state alive for this coroutine even if the client is
    // destroyed meanwhile.
    auto state = state_;
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lock(state->mutex);
        // A cached token still inside its usable window is returned without any request.
        if (!state->token.empty() && Clock::now() < state->usable_until) co_return state->token;
        if (!state->flight) {
            state->flight = std::make_shared<Flight>();
            leader = true;
        }
        flight = state->flight;
    }
    if (leader) {
        FlightGuard guard{*state, flight};
        auto grant = co_await state->fetch();
        // finished is set before finish runs, so the guard's destructor does not end the flight a
        // second time.
        guard.finished = true;
        state->finish(flight, std::move(grant));
    } else {
        co_await state->wait_for(flight);
    }
    std::lock_guard lock(state->mutex);
    // The outcome is always set here: the leader set it through finish, and wait_for returns only
    // once an outcome exists.
    co_return *flight->outcome;
}

void TokenClient::invalidate(std::string_view token) {
    std::lock_guard lock(state_->mutex);
    // The cache is cleared only when it holds the refused token, so a newer token fetched
    // meanwhile survives; an empty token never clears it.
    if (!token.empty() && state_->token == token) state_->token.clear();
}

}  // namespace account_web::keycloak
