#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// The portal's HTTP/1.1 server: keep-alive connections, each served by one coroutine on its own strand.
class Server {
public:
    Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits = {});

    // Binds the listening socket; the endpoint tells the port when 0 was asked for.
    Result<boost::asio::ip::tcp::endpoint> listen(const std::string& host, std::uint16_t port);
    void start();

    // Stops accepting, closes idle connections and lets requests in flight finish; `drained` runs once
    // the last connection has closed.
    void shutdown(std::function<void()> drained);

    struct Connection;

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<bool> serve_one(Connection& connection);
    void forget(std::uint64_t id);
    void report_if_drained();

    boost::asio::io_context& io_;
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::function<void()> drained_;
};

}  // namespace account_web::portal
