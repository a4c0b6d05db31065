#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portal/error.hpp"
#include "portal/router.hpp"

namespace account_web::portal {

struct ServerLimits {
    std::uint32_t header_bytes = 16 * 1024;
    std::chrono::seconds header_timeout{10};  // a client must send its request head within this
    std::chrono::seconds body_timeout{30};    // ... and its body within this
    std::chrono::seconds idle_timeout{60};    // a kept-alive connection may wait this long for its next request
    std::chrono::seconds write_timeout{30};
};

// The portal's HTTP/1.1 server. Each worker thread runs an event loop of its own with its own listening
// socket on the shared port (SO_REUSEPORT), so connections spread over the threads without a shared
// queue; each keep-alive connection is served by one coroutine on its thread.
class Server {
public:
    Server(std::shared_ptr<const Router> router, unsigned threads, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening sockets; the endpoint tells the port when 0 was asked for.
    Result<boost::asio::ip::tcp::endpoint> listen(const std::string& host, std::uint16_t port);
    void start();

    // Stops accepting, closes idle connections and lets requests in flight finish; `drained` runs (on a
    // worker thread) once the last connection has closed. Callable from any thread.
    void shutdown(std::function<void()> drained);

    // Stops the event loops and joins the workers.
    void stop();

    struct Connection;
    struct Worker;

private:
    boost::asio::awaitable<void> accept_loop(Worker& worker);
    boost::asio::awaitable<void> serve(Worker& worker, std::shared_ptr<Connection> connection);
    boost::asio::awaitable<bool> serve_one(Connection& connection);
    void connection_closed();
    void report_if_drained();

    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> open_connections_ = 0;
    std::mutex drained_mutex_;
    std::function<void()> drained_;
};

}  // namespace account_web::portal
