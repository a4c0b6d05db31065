// account-web: the talvoro account portal.
//   account-web                 serve (settings from the environment, see README.md)
//   account-web session ...     print a session cookie value for the configured SESSION_SECRET

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include "app/build_state.hpp"
#include "portal/events.hpp"
#include "portal/log.hpp"
#include "portal/server.hpp"
#include "portal/session.hpp"
#include "portal/settings.hpp"

namespace {

using namespace account_web;

// Every refused setting or usage ends the process with this code; a run that ends normally returns
// 0.
constexpr int exit_bad_configuration = 2;

// The explicit length in %.*s is needed because a string_view need not end in a null byte.
int refuse(std::string_view what) {
    std::fprintf(stderr, "account-web: %.*s\n", static_cast<int>(what.size()), what.data());
    return exit_bad_configuration;
}

constexpr std::string_view session_usage =
    "usage: account-web session --sub SUB [--plan P] [--customer ID] [--email E] [--name N] [--ttl SECONDS]";

// Reads the arguments after "session" as flag/value pairs; a flag with no value, an unknown flag
// or a missing --sub prints the usage and exits with 2.
int print_session(std::span<char*> args) {
    auto secret = portal::process_environment()("SESSION_SECRET");
    if (!secret || secret->empty()) return refuse("SESSION_SECRET is not set");
    if (secret->size() < 32) return refuse("invalid setting SESSION_SECRET: must be at least 32 bytes");
    portal::UserClaims claims;
    // Eight hours unless --ttl gives another positive number of seconds.
    long ttl = 8 * 3600;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        std::string_view flag = args[i];
        if (i + 1 >= args.size()) return refuse(session_usage);
        std::string value = args[i + 1];
        if (flag == "--sub")
            claims.sub = value;
        else if (flag == "--plan")
            claims.plan = value;
        else if (flag == "--customer")
            claims.stripe_customer_id = value;
        else if (flag == "--email")
            claims.email = value;
        else if (flag == "--name")
            claims.display_name = value;
        else if (flag == "--ttl") {
            // The whole value must parse: "60s" stops at 's' and is refused, as are "0" and "-5".
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ttl);
            if (ec != std::errc{} || end != value.data() + value.size() || ttl <= 0) return refuse(session_usage);
        } else {
            return refuse(session_usage);
        }
    }
    if (claims.sub.empty()) return refuse(session_usage);
    std::printf("%s\n", portal::session::issue(claims, *secret, std::chrono::seconds(ttl)).c_str());
    return 0;
}

int serve() {
    auto loaded = portal::load_settings(portal::process_environment());
    if (!loaded) return refuse("invalid setting " + loaded.error());
    auto settings = std::make_shared<const portal::Settings>(std::move(*loaded));
    portal::log::init(settings->log_format, settings->log_level);

    auto router = app::build_router(settings);
    if (!router) return refuse(router.error().text);

    portal::ServerLimits limits;
    limits.max_connections = settings->max_connections;
    limits.body_budget_bytes = settings->request_body_budget_bytes;
    // The server listens before start(), so a port that cannot be bound ends the run with code 2
    // before any request is served.
    portal::Server server(std::move(*router), settings->worker_threads, limits);
    auto endpoint = server.listen(settings->listen_host, settings->listen_port);
    if (!endpoint) return refuse(endpoint.error().text);
    server.start();
    portal::events::listening(endpoint->address().to_string(), endpoint->port());

    // The main thread only waits for SIGTERM or SIGINT, then for the requests in flight.
    boost::asio::io_context control;
    // After the signal handler has run, nothing would be pending on `control`, so run() could
    // return before shutdown completes; the guard keeps it running until control.stop().
    auto keep_waiting = boost::asio::make_work_guard(control);
    boost::asio::signal_set signals(control, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // An error means the wait was cancelled, not that a signal arrived.
        if (ec) return;
        portal::events::shutting_down();
        // control.stop() is passed as shutdown's completion, so control.run() below returns only
        // when the server calls it.
        server.shutdown([&control] { control.stop(); });
    });
    control.run();
    // Runs only after control.run() has returned.
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips argv[0]; an argc of 0 gives an empty span instead of a negative size.
    std::span<char*> args(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    // subspan(1) drops the word "session", so print_session sees only its flags.
    if (!args.empty() && std::string_view(args.front()) == "session") return print_session(args.subspan(1));
    if (!args.empty()) return refuse("usage: account-web [session ...]");
    return serve();
}
