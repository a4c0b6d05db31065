#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portal/error.hpp"
#include "portal/framing.hpp"
#include "portal/router.hpp"

namespace account_web::portal {

struct ServerLimits {
    std::uint32_t header_bytes = 16 * 1024;              // also bounds each chunk header and the trailers
    std::size_t max_connections = 2048;                  // past it the listeners wait; the kernel queues new clients
    std::uint64_t body_budget_bytes = 64 * 1024 * 1024;  // request bodies held at once; past it 503
    std::chrono::seconds header_timeout{10};             // a client must send its request head within this
    std::chrono::seconds body_timeout{30};               // ... and its body within this
    std::chrono::seconds idle_timeout{60};  // a kept-alive connection may wait this long for its next request
    std::chrono::seconds write_timeout{30};
    std::chrono::milliseconds linger{2000};       // reading what a client still sends after the last answer
    std::chrono::milliseconds accept_pause{100};  // out of descriptors or at max_connections: wait this long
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

    // Binds the listening sockets; the endpoint tells the port when 0 was asked for. An address another
    // process listens on is refused, although the workers share theirs (SO_REUSEPORT).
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
    void run(Worker& worker);
    void spawn_accept_loop(Worker& worker);
    boost::asio::awaitable<void> accept_loop(Worker& worker);
    boost::asio::awaitable<void> serve(Worker& worker, std::shared_ptr<Connection> connection);
    boost::asio::awaitable<bool> serve_one(Connection& connection);
    boost::asio::awaitable<boost::system::error_code> read_body(Connection& connection, framing::RequestParser& parser);
    boost::asio::awaitable<bool> write(Connection& connection, Response& response, bool head_only);
    boost::asio::awaitable<void> close_gracefully(Connection& connection);
    bool is_last_answer(Connection& connection) const;
    void connection_closed();
    void report_if_drained();

    struct BodyClaim;
    std::optional<BodyClaim> claim_body(std::uint64_t bytes);

    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> open_connections_ = 0;
    std::atomic<std::uint64_t> bodies_held_ = 0;  // bytes claimed by request bodies being read or handled
    std::mutex drained_mutex_;
    std::function<void()> drained_;
};

}  // namespace account_web::portal
