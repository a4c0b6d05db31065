#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "portal/app_state.hpp"
#include "portal/server.hpp"

namespace account_web::testing {

// Settings that pass validation, pointing at nothing; tests replace what they exercise.
portal::Settings test_settings();

// The real portal server on a loopback port, serving `state` on its own threads.
class RunningPortal {
public:
    explicit RunningPortal(portal::AppState state, portal::ServerLimits limits = {});
    ~RunningPortal();
    RunningPortal(const RunningPortal&) = delete;
    RunningPortal& operator=(const RunningPortal&) = delete;

    std::uint16_t port() const { return port_; }
    // Graceful shutdown as on SIGTERM; returns once the last connection has closed.
    void shutdown();

private:
    std::unique_ptr<portal::Server> server_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpCall {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One request on a fresh loopback connection.
HttpResponse http_call(std::uint16_t port, const HttpCall& call);

// Cookie header value for a session of `claims` under the settings' secret.
std::string session_cookie(const portal::UserClaims& claims, const portal::Settings& settings);

}  // namespace account_web::testing
