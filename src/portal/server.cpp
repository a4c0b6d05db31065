#include "portal/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "portal/log.hpp"

namespace account_web::portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

struct Server::Connection {
    explicit Connection(tcp::socket socket, std::uint64_t id) : stream(std::move(socket)), id(id) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::uint64_t id;
    bool busy = false;  // between a request's head and the end of its response; touched on the strand only
    std::uint64_t served = 0;
};

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits)
    : io_(io), router_(std::move(router)), limits_(limits), acceptor_(io) {}

Result<tcp::endpoint> Server::listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("LISTEN_ADDR: not an IP address");
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    return acceptor_.local_endpoint();
}

void Server::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

void Server::shutdown(std::function<void()> drained) {
    std::map<std::uint64_t, std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        drained_ = std::move(drained);
        open = connections_;
    }
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    for (auto& [id, connection] : open) {
        asio::post(connection->stream.get_executor(), [connection] {
            if (!connection->busy) connection->stream.socket().close();
        });
    }
    asio::post(io_, [this] { report_if_drained(); });
}

void Server::forget(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        connections_.erase(id);
    }
    report_if_drained();
}

void Server::report_if_drained() {
    std::function<void()> drained;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ || !connections_.empty() || !drained_) return;
        drained = std::exchange(drained_, nullptr);
    }
    drained();
}

asio::awaitable<void> Server::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) continue;  // e.g. the peer reset before we accepted, or descriptors ran out for a moment
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) co_return;
            connection = std::make_shared<Connection>(std::move(socket), ++next_id_);
            connections_.emplace(connection->id, connection);
        }
        auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, serve(connection), asio::detached);
    }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
    try {
        while (co_await serve_one(*connection)) {
        }
    } catch (const std::exception& error) {
        log::portal().error("connection failed: {}", error.what());
    }
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.close();
    forget(connection->id);
}

namespace {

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

// Serves one request; false when the connection is to close.
asio::awaitable<bool> Server::serve_one(Connection& connection) {
    auto& stream = connection.stream;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.header_bytes);
    stream.expires_after(connection.served == 0 ? limits_.header_timeout : limits_.idle_timeout);
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, connection.buffer, parser, use_tuple);
    connection.busy = !head_ec;
    if (!head_ec) {
        // Beast checks a declared length against the limit only while parsing the head, so check it here too.
        auto limit = router_->body_limit(parser.get().base());
        parser.body_limit(limit);
        if (parser.content_length().value_or(0) > limit) head_ec = http::error::body_limit;
    }
    if (!head_ec) {
        stream.expires_after(limits_.body_timeout);
        auto [body_ec, body_bytes] = co_await http::async_read(stream, connection.buffer, parser, use_tuple);
        head_ec = body_ec;
    }
    if (head_ec) {
        if (auto refused = answer_to_read_error(head_ec)) {
            stream.expires_after(limits_.write_timeout);
            co_await http::async_write(stream, *refused, use_tuple);
        }
        co_return false;
    }
    Request request = parser.release();
    bool keep_alive = request.keep_alive();
    stream.expires_never();  // the handler's peers have time-outs of their own
    Response response = co_await router_->handle(std::move(request));
    {
        std::lock_guard lock(mutex_);
        keep_alive = keep_alive && !stopping_;
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    stream.expires_after(limits_.write_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
    connection.busy = false;
    ++connection.served;
    co_return !write_ec && keep_alive;
}

}  // namespace account_web::portal
