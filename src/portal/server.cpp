#include "portal/server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <thread>

#include "portal/framing.hpp"
#include "portal/log.hpp"

namespace account_web::portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view retry_after_seconds = "5";

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

std::string_view refusal_text(http::status status) {
    switch (status) {
        case http::status::payload_too_large:
            return "payload too large";
        case http::status::request_header_fields_too_large:
            return "request header fields too large";
        case http::status::service_unavailable:
            return "busy, retry later";
        default:
            return "bad request";
    }
}

Response refusal(http::status status) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::service_unavailable) response.set(http::field::retry_after, retry_after_seconds);
    response.body() = std::string(refusal_text(status));
    response.keep_alive(false);
    return response;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string address_text(const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Whether another socket already listens on `endpoint`. The probe does not ask for SO_REUSEPORT, so a
// listener of another process conflicts with it, while sockets left in TIME_WAIT do not.
bool address_in_use(asio::io_context& io, const tcp::endpoint& endpoint) {
    if (endpoint.port() == 0) return false;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    return ec == asio::error::address_in_use;
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds how_long) {
    timer.expires_after(how_long);
    co_await timer.async_wait(use_tuple);
}

}  // namespace

struct Server::Connection {
    Connection(tcp::socket socket, std::uint64_t id, std::uint32_t head_bytes)
        : stream(std::move(socket)), buffer(framing::input_buffer(head_bytes)), id(id) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::uint64_t id;
    bool busy = false;  // between a request's head and the end of its response
    std::uint64_t served = 0;
    std::uint64_t consumed = 0;  // bytes of requests read so far
    // Once shutdown began: the input that had arrived by then, counted like `consumed`.
    std::optional<std::uint64_t> arrived_before_stop;
};

// One event loop and its listening socket; its connections are touched on its own thread only. The
// connections are declared first so that they outlive the event loop, whose destruction ends the
// coroutines that still refer to them.
struct Server::Worker {
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    std::uint64_t next_id = 0;
    std::thread thread;
};

// A share of the body budget, given back when the request is done.
struct Server::BodyClaim {
    BodyClaim(std::atomic<std::uint64_t>& held, std::uint64_t bytes) : held(&held), bytes(bytes) {}
    BodyClaim(BodyClaim&& other) noexcept : held(std::exchange(other.held, nullptr)), bytes(other.bytes) {}
    BodyClaim& operator=(BodyClaim&&) = delete;
    ~BodyClaim() {
        if (held) *held -= bytes;
    }
    std::atomic<std::uint64_t>* held;
    std::uint64_t bytes;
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
    // Ending the loops ends the coroutines still on them, which report to this server as they go.
    workers_.clear();
}

Result<tcp::endpoint> Server::listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("LISTEN_ADDR: not an IP address");
    tcp::endpoint endpoint(address, port);
    auto in_use = [&] { return fail("LISTEN_ADDR: " + address_text(host, port) + ": address in use"); };
    if (address_in_use(workers_.front()->io, endpoint)) return in_use();
    for (auto& worker : workers_) {
        auto& acceptor = worker->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.set_option(reuse_port(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use) return in_use();
        if (ec) return fail("LISTEN_ADDR: cannot listen on " + address_text(host, port) + ": " + ec.message());
        endpoint = acceptor.local_endpoint();  // the port chosen for 0, shared by the other workers
    }
    return endpoint;
}

void Server::start() {
    for (auto& worker : workers_) {
        spawn_accept_loop(*worker);
        worker->thread = std::thread([this, &worker = *worker] { run(worker); });
    }
}

// Runs the worker's event loop until stop(). Whatever one connection throws from inside Asio or Beast
// ends that connection only: its coroutine is destroyed, which closes and unregisters it.
void Server::run(Worker& worker) {
    auto work = asio::make_work_guard(worker.io);
    for (;;) {
        try {
            worker.io.run();
            return;
        } catch (const std::exception& error) {
            log::portal().error("connection failed: {}", error.what());
        } catch (...) {
            log::portal().error("connection failed: unknown exception");
        }
    }
}

void Server::spawn_accept_loop(Worker& worker) {
    asio::co_spawn(worker.io, accept_loop(worker), [this, &worker](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::portal().error("accept loop failed: {}", e.what());
        }
        if (!stopping_) spawn_accept_loop(worker);
    });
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
            worker.accept_pause.cancel();
            for (auto& [id, connection] : worker.connections) {
                boost::system::error_code ec;
                auto waiting = connection->buffer.size() + connection->stream.socket().available(ec);
                connection->arrived_before_stop = connection->consumed + waiting;
                // An idle connection with nothing sent is closed; one whose next request has begun to
                // arrive gets it answered first.
                if (!connection->busy && waiting == 0) connection->stream.cancel();
            }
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

std::optional<Server::BodyClaim> Server::claim_body(std::uint64_t bytes) {
    auto held = bodies_held_.load();
    do {
        if (held + bytes > limits_.body_budget_bytes) return std::nullopt;
    } while (!bodies_held_.compare_exchange_weak(held, held + bytes));
    return BodyClaim(bodies_held_, bytes);
}

asio::awaitable<void> Server::accept_loop(Worker& worker) {
    bool paused = false;
    for (;;) {
        auto [ec, socket] = co_await worker.acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !worker.acceptor.is_open() || stopping_) co_return;
        if (out_of_descriptors(ec)) {
            if (!std::exchange(paused, true)) log::portal().warn("cannot accept connections: {}", ec.message());
            co_await pause(worker.accept_pause, limits_.accept_pause);
            continue;
        }
        if (ec) continue;  // e.g. the peer reset before we accepted
        if (std::exchange(paused, false)) log::portal().info("accepting connections again");
        // At the cap the accepted client waits, unread, and this listener accepts no other. A connection
        // closing on this worker ends the pause early; one on another worker does not.
        while (open_connections_ >= limits_.max_connections && !stopping_)
            co_await pause(worker.accept_pause, limits_.accept_pause);
        if (stopping_) co_return;
        auto connection = std::make_shared<Connection>(std::move(socket), ++worker.next_id, limits_.header_bytes);
        worker.connections.emplace(connection->id, connection);
        ++open_connections_;
        asio::co_spawn(worker.io, serve(worker, std::move(connection)), asio::detached);
    }
}

asio::awaitable<void> Server::serve(Worker& worker, std::shared_ptr<Connection> connection) {
    // Runs also when the coroutine is destroyed without finishing (an exception inside Asio or Beast).
    struct Registration {
        Server& server;
        Worker& worker;
        std::uint64_t id;
        ~Registration() {
            worker.connections.erase(id);
            server.connection_closed();
        }
    } registration{*this, worker, connection->id};
    try {
        while (co_await serve_one(*connection)) {
        }
        co_await close_gracefully(*connection);
    } catch (const std::exception& error) {
        log::portal().error("connection failed: {}", error.what());
    }
    worker.accept_pause.cancel();
}

// Closes without resetting: reading what the client still sends for a moment keeps the kernel from
// answering it with a reset, which would destroy an answer the client has not read yet.
asio::awaitable<void> Server::close_gracefully(Connection& connection) {
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.stream.expires_after(limits_.linger);
    std::array<char, 4096> discarded;
    for (;;) {
        auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(discarded), use_tuple);
        if (ec) break;
    }
    connection.stream.close();
}

// While shutting down, an answer is the last unless more input had arrived before shutdown began.
bool Server::is_last_answer(Connection& connection) const {
    if (!stopping_) return false;
    return !connection.arrived_before_stop || connection.consumed >= *connection.arrived_before_stop;
}

asio::awaitable<bool> Server::write(Connection& connection, Response& response, bool head_only) {
    response.set("X-Content-Type-Options", "nosniff");
    // A 304 has no content, and Content-Length: 0 would misstate the file's length (RFC 9110 §8.6).
    if (response.result() != http::status::not_modified) response.prepare_payload();
    connection.stream.expires_after(limits_.write_timeout);
    if (head_only) {
        // Same status and headers as for GET, Content-Length included, and no body.
        http::response_serializer<http::string_body> serializer{response};
        auto [ec, n] = co_await http::async_write_header(connection.stream, serializer, use_tuple);
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(connection.stream, response, use_tuple);
    co_return !ec;
}

// Reads the body of a request whose head was admitted, first telling a client that waits for it to go on.
asio::awaitable<boost::system::error_code> Server::read_body(Connection& connection, framing::RequestParser& parser) {
    auto& stream = connection.stream;
    if (framing::expects_continue(parser)) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        stream.expires_after(limits_.write_timeout);
        co_await http::async_write(stream, go_on, use_tuple);
    }
    stream.expires_after(limits_.body_timeout);
    auto head = framing::head_before_trailers(parser);
    auto [ec, body_bytes] = co_await http::async_read(stream, connection.buffer, parser, use_tuple);
    connection.consumed += body_bytes;
    framing::drop_trailers(parser, std::move(head));
    co_return ec;
}

// Serves one request; false when the connection is to close.
asio::awaitable<bool> Server::serve_one(Connection& connection) {
    auto& stream = connection.stream;
    framing::RequestParser parser;
    framing::prepare(parser, limits_.header_bytes);
    stream.expires_after(connection.served == 0 ? limits_.header_timeout : limits_.idle_timeout);
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, connection.buffer, parser, use_tuple);
    connection.consumed += head_bytes;
    if (head_ec) {
        if (auto status = framing::refusal_for(head_ec)) {
            auto response = refusal(*status);
            co_await write(connection, response, false);
        }
        co_return false;
    }
    connection.busy = true;
    bool head_only = parser.get().method() == http::verb::head;
    auto body_limit = router_->body_limit(parser.get().base());
    auto status = framing::check_head(parser, body_limit);
    // A body is taken in only when the budget can spare its declared length (a chunked one: the route's
    // limit); otherwise the client is asked to come back later.
    auto claim =
        status ? std::nullopt : claim_body(parser.chunked() ? body_limit : parser.content_length().value_or(0));
    if (!status && !claim) status = http::status::service_unavailable;
    if (!status && !parser.is_done()) {
        auto body_ec = co_await read_body(connection, parser);
        if (body_ec) status = framing::refusal_for(body_ec);
        if (body_ec && !status) co_return false;
    }
    if (status) {
        auto response = refusal(*status);
        co_await write(connection, response, head_only);
        co_return false;
    }
    Request request = parser.release();
    bool keep_alive = request.keep_alive();
    stream.expires_never();  // the handler's peers have time-outs of their own
    Response response = co_await router_->handle(std::move(request));
    keep_alive = keep_alive && !is_last_answer(connection);
    response.keep_alive(keep_alive);
    bool written = co_await write(connection, response, head_only);
    connection.busy = false;
    ++connection.served;
    if (!written) co_return false;
    co_return keep_alive;
}

}  // namespace account_web::portal
