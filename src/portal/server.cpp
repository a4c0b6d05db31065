#include "portal/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <thread>

#include "portal/log.hpp"

namespace account_web::portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Response refusal(http::status status, std::string_view body) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(body);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// What a malformed or oversized request gets, or nothing when the connection is simply gone.
std::optional<Response> answer_to_read_error(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return refusal(http::status::payload_too_large, "payload too large");
    if (ec == http::error::header_limit)
        return refusal(http::status::request_header_fields_too_large, "request header fields too large");
    bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return refusal(http::status::bad_request, "bad request");
    return std::nullopt;
}

}  // namespace

struct Server::Connection {
    Connection(tcp::socket socket, std::uint64_t id) : stream(std::move(socket)), id(id) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::uint64_t id;
    bool busy = false;  // between a request's head and the end of its response
    std::uint64_t served = 0;
};

// One event loop and its listening socket; its connections are touched on its own thread only.
struct Server::Worker {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t next_id = 0;
    std::thread thread;
};

Server::Server(std::shared_ptr<const Router> router, unsigned threads, ServerLimits limits)
    : router_(std::move(router)), limits_(limits) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() {
    stop();
    // The shared state may hold sockets of these event loops (kept-alive peer and database connections):
    // let go of it while the loops still exist.
    router_.reset();
}

Result<tcp::endpoint> Server::listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("LISTEN_ADDR: not an IP address");
    tcp::endpoint endpoint(address, port);
    for (auto& worker : workers_) {
        auto& acceptor = worker->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.set_option(reuse_port(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
        endpoint = acceptor.local_endpoint();  // the port chosen for 0, shared by the other workers
    }
    return endpoint;
}

void Server::start() {
    for (auto& worker : workers_) {
        asio::co_spawn(worker->io, accept_loop(*worker), asio::detached);
        worker->thread = std::thread([&io = worker->io] {
            auto work = asio::make_work_guard(io);
            io.run();
        });
    }
}

void Server::shutdown(std::function<void()> drained) {
    {
        std::lock_guard lock(drained_mutex_);
        drained_ = std::move(drained);
    }
    stopping_ = true;
    for (auto& worker : workers_) {
        asio::post(worker->io, [this, &worker = *worker] {
            worker.acceptor.close();
            for (auto& [id, connection] : worker.connections)
                if (!connection->busy) connection->stream.socket().close();
            report_if_drained();
        });
    }
}

void Server::stop() {
    for (auto& worker : workers_) worker->io.stop();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
}

void Server::connection_closed() {
    --open_connections_;
    report_if_drained();
}

void Server::report_if_drained() {
    if (!stopping_ || open_connections_ != 0) return;
    std::function<void()> drained;
    {
        std::lock_guard lock(drained_mutex_);
        drained = std::exchange(drained_, nullptr);
    }
    if (drained) drained();
}

asio::awaitable<void> Server::accept_loop(Worker& worker) {
    for (;;) {
        auto [ec, socket] = co_await worker.acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !worker.acceptor.is_open() || stopping_) co_return;
        if (ec) continue;  // e.g. the peer reset before we accepted, or descriptors ran out for a moment
        auto connection = std::make_shared<Connection>(std::move(socket), ++worker.next_id);
        worker.connections.emplace(connection->id, connection);
        ++open_connections_;
        asio::co_spawn(worker.io, serve(worker, std::move(connection)), asio::detached);
    }
}

asio::awaitable<void> Server::serve(Worker& worker, std::shared_ptr<Connection> connection) {
    try {
        while (co_await serve_one(*connection)) {
        }
    } catch (const std::exception& error) {
        log::portal().error("connection failed: {}", error.what());
    }
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.close();
    worker.connections.erase(connection->id);
    connection_closed();
}

// Serves one request; false when the connection is to close.
asio::awaitable<bool> Server::serve_one(Connection& connection) {
    auto& stream = connection.stream;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.header_bytes);
    stream.expires_after(connection.served == 0 ? limits_.header_timeout : limits_.idle_timeout);
    auto [read_ec, head_bytes] = co_await http::async_read_header(stream, connection.buffer, parser, use_tuple);
    connection.busy = !read_ec;
    if (!read_ec) {
        // Beast checks a declared length against the limit only while parsing the head, so check it here too.
        auto limit = router_->body_limit(parser.get().base());
        parser.body_limit(limit);
        if (parser.content_length().value_or(0) > limit) read_ec = http::error::body_limit;
    }
    if (!read_ec) {
        stream.expires_after(limits_.body_timeout);
        auto [body_ec, body_bytes] = co_await http::async_read(stream, connection.buffer, parser, use_tuple);
        read_ec = body_ec;
    }
    if (read_ec) {
        if (auto refused = answer_to_read_error(read_ec)) {
            stream.expires_after(limits_.write_timeout);
            co_await http::async_write(stream, *refused, use_tuple);
        }
        co_return false;
    }
    Request request = parser.release();
    bool keep_alive = request.keep_alive();
    stream.expires_never();  // the handler's peers have time-outs of their own
    Response response = co_await router_->handle(std::move(request));
    keep_alive = keep_alive && !stopping_;
    response.keep_alive(keep_alive);
    // A 304 has no content, and Content-Length: 0 would misstate the file's length (RFC 9110 §8.6).
    if (response.result() != http::status::not_modified) response.prepare_payload();
    stream.expires_after(limits_.write_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
    connection.busy = false;
    ++connection.served;
    co_return !write_ec && keep_alive;
}

}  // namespace account_web::portal
