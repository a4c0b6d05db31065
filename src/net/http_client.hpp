#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace account_web::net {

struct HttpRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;  // absolute: https://host[:port]/path?query (http only for loopback hosts)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // first match, case-insensitive
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{5000};    // TCP connect and TLS handshake together
    std::chrono::milliseconds response_timeout{10000};  // sending the request and reading the whole answer
    std::size_t max_response_bytes = 4 * 1024 * 1024;   // body of one answer
    std::size_t max_idle_per_origin = 16;               // on each event loop
    std::chrono::milliseconds max_idle_time{30000};     // older idle connections are closed instead of reused
    std::optional<std::string> extra_ca_file;           // PEM, trusted besides the system store
};

// Outbound HTTP/1.1 client for the portal's peers (Stripe, Keycloak): TLS 1.2+ with certificate and host-name
// verification, keep-alive connections reused per origin, time-outs. Safe for concurrent callers on any executor;
// a request runs on the executor of the coroutine that awaits send(), and the client must outlive the requests
// it runs.
//
// Idle connections are kept per event loop (the execution context of the caller's executor): a caller reuses
// only those its own loop opened, whose sockets are registered with its loop's reactor, and opens a new one
// when there is none, so its completions stay on its thread and callers on different loops share no lock.
// They are closed when the client is destroyed or when their loop's execution context shuts down, whichever
// comes first; the two may go in either order, on different threads.
class HttpClient {
public:
    // Fails when the extra CA file cannot be loaded.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

    // Any status is a response; transport failures (refused, timed out, TLS, oversized answer) are errors whose
    // text names the peer's host and port and never the request's headers or body.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // shared only so that the loops can tell a destroyed client from a new one
};

// The start of a peer's answer body for an error text: at most `limit` bytes, anything but printable ASCII
// shown as '?', so a log line stays one line.
std::string body_excerpt(std::string_view body, std::size_t limit = 200);

}  // namespace account_web::net
