/*
 * Relays TCP connections from a fixed loopback port to a target endpoint, all on one io_context
 * thread. start() and stop() are called from the test thread but run their work on the relay
 * thread through run_on_relay_thread(), which blocks until that work is done, so acceptor_ and
 * open_ are only touched there. Each accepted client is paired with a fresh connection to the
 * target, and two pump coroutines copy bytes each way. stop() drops the acceptor and closes every
 * paired socket still alive.
 */
#include "support/tcp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

namespace account_web::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

namespace {

// Copies one direction until a read or write fails, then closes both sockets. The opposite pump's
// pending operation then fails too, so one side ending ends the whole pair.
asio::awaitable<void> pump(Socket from, Socket to) {
    std::array<char, 16384> buffer;
    try {
        for (;;) {
            auto n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
            co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

}  // namespace

TcpRelay::TcpRelay(const std::string& target_host, std::uint16_t target_port, bool listening) {
    tcp::resolver resolver(io_);
    // Uses the first resolved address and resolves only once, so start() after stop() reaches the
    // same endpoint.
    target_ = *resolver.resolve(target_host, std::to_string(target_port)).begin();
    // Binds port 0 only to learn a free port, then releases it; start() later binds that same
    // port, so the relay's port stays the same across stop() and start().
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
    probe.close();
    // The work guard keeps io_.run() from returning while nothing is pending, such as before
    // start() or after stop() has dropped the acceptor.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    if (listening) start();
}

TcpRelay::~TcpRelay() {
    stop();
    work_.reset();
    io_.stop();
    thread_.join();
}

// The posted lambda captures work and done by reference, and the wait keeps both alive until it
// has run.
void TcpRelay::run_on_relay_thread(std::function<void()> work) {
    std::promise<void> done;
    asio::post(io_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void TcpRelay::start() {
    run_on_relay_thread([this] {
        // A second start() while already listening does nothing.
        if (acceptor_) return;
        // The true enables address reuse, so the port can be bound again soon after stop() closed
        // it.
        acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), true);
        listen();
    });
}

void TcpRelay::listen() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket accepted) {
        if (ec) return;
        auto client = std::make_shared<tcp::socket>(std::move(accepted));
        auto server = std::make_shared<tcp::socket>(io_);
        // The target is connected synchronously on the relay thread. If that fails, both shared
        // pointers are dropped at the end of this callback, which closes the client's connection.
        server->connect(target_, ec);
        if (!ec) {
            // open_ holds only weak pointers; the pumps' shared copies are what keep the sockets
            // alive.
            open_.push_back(client);
            open_.push_back(server);
            asio::co_spawn(io_, pump(client, server), asio::detached);
            asio::co_spawn(io_, pump(server, client), asio::detached);
        }
        // Listening is re-armed only while an acceptor exists; after stop() resets it, the pending
        // accept ends with an error and the chain stops.
        if (acceptor_) listen();
    });
}

void TcpRelay::stop() {
    run_on_relay_thread([this] {
        acceptor_.reset();
        // Sockets whose pumps have already finished have expired and are skipped. Closing the rest
        // makes their pumps fail, cutting every relayed connection.
        for (auto& weak : open_)
            if (auto socket = weak.lock()) {
                boost::system::error_code ignored;
                socket->close(ignored);
            }
        open_.clear();
    });
}

}  // namespace account_web::testing
