#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace account_web::testing {

// A loopback TCP relay to a server (the test database), on its own thread: stopping it makes the server
// unreachable and cuts every open connection; starting it again makes the server reachable on the same port.
class TcpRelay {
public:
    TcpRelay(const std::string& target_host, std::uint16_t target_port, bool listening = true);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }
    void start();
    void stop();

private:
    void run_on_relay_thread(std::function<void()> work);
    void listen();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::endpoint target_;
    std::uint16_t port_ = 0;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> open_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace account_web::testing
