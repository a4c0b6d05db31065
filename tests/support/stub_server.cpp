#include "support/stub_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>

namespace account_web::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Beast's field lookup ignores case, so "content-type" finds "Content-Type". A missing header
// comes back as an empty string, the same as a header that is present but empty.
std::string RecordedRequest::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

// The content type stays at the StubResponse default of application/json.
StubResponse json_response(unsigned status, const boost::json::object& body) {
    StubResponse response;
    response.status = status;
    response.body = boost::json::serialize(body);
    return response;
}

// Binding to port 0 lets the kernel pick a free port. The acceptor listens from construction, so a
// client that connects before the thread runs waits in the backlog instead of being refused.
StubServer::StubServer(Handler handler, std::optional<TlsFiles> tls)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
    // The TLS context must be ready before accept_loop is spawned, because serve() chooses between
    // plain and TLS by looking at tls_.
    if (tls) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(tls->certificate_chain);
        tls_->use_private_key_file(tls->private_key, asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // The thread starts last, so every member is set before any coroutine runs on it.
    thread_ = std::thread([this] { io_.run(); });
}

StubServer::~StubServer() {
    // Stopping makes run() return even while the accept loop is still waiting; join then ensures
    // that no coroutine runs while the members are destroyed.
    io_.stop();
    thread_.join();
}

std::string StubServer::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::size_t StubServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t StubServer::closed_connection_count() const {
    std::lock_guard lock(mutex_);
    return closed_connections_;
}

std::vector<RecordedRequest> StubServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StubServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void StubServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Records the request and copies the handler under the lock, then calls the copy unlocked. A
// handler can therefore call requests() or set_handler() itself without deadlocking, and a
// set_handler() from the test thread takes effect from the next request. The request is recorded
// even if the handler throws; the throw ends the connection in serve().
StubResponse StubServer::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    return handler(request);
}

// Each accepted connection gets its own coroutine, so a keep-alive connection waiting for its next
// request does not hold up new accepts.
asio::awaitable<void> StubServer::accept_loop() {
    for (;;) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

// Counts the connection first and the close last, whether serving ends normally or by an
// exception, so connection_count() minus closed_connection_count() is the number still being
// served.
asio::awaitable<void> StubServer::serve(tcp::socket socket) {
    {
        std::lock_guard lock(mutex_);
        ++connections_;
    }
    try {
        if (!tls_) {
            co_await serve_requests(socket);
        } else {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
            // The handshake comes before any read. A client that rejects the certificate makes it
            // throw, which counts as a closed connection with no request recorded.
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve_requests(stream);
        }
    } catch (const std::exception&) {
        // The client went away or refused the handshake; nothing to record.
    }
    boost::system::error_code ignored;
    socket.close(ignored);  // the TLS stream closed its own (moved) socket as it went out of scope
    std::lock_guard lock(mutex_);
    ++closed_connections_;
}

template <typename Stream>
asio::awaitable<void> StubServer::serve_requests(Stream& stream) {
    // The buffer outlives each request, so bytes of a following pipelined request that arrive with
    // this one stay in it for the next async_read.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // A client closing between requests makes this throw end_of_stream, which serve() catches.
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        // base() copies the parsed header fields, so the record stays valid after request goes out
        // of scope.
        RecordedRequest recorded{request.method(), std::string(request.target()), request.base(), request.body()};
        StubResponse stub = answer(recorded);
        // 11 is Beast's encoding of HTTP/1.1, and whatever number the handler chose is passed
        // through as the status.
        http::response<http::string_body> response{static_cast<http::status>(stub.status), 11};
        response.set(http::field::content_type, stub.content_type);
        // Handler headers are set after the content type, so a Content-Type among them replaces
        // stub.content_type.
        for (auto& [name, value] : stub.headers) response.set(name, value);
        response.body() = std::move(stub.body);
        // Mirrors the client's keep-alive even when close_after is set, so the response promises
        // to keep the connection and the stub then drops it.
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so on a kept connection the client knows where the
        // response ends.
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        // Leaving the loop returns to serve(), which closes the socket.
        if (!request.keep_alive() || stub.close_after) break;
    }
}

// Accepted sockets are parked in held_ and are never read, so a client's request goes out and no
// answer comes back. held_ is touched only on the io thread.
SilentServer::SilentServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            for (;;) held_.push_back(co_await acceptor_.async_accept(asio::use_awaitable));
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SilentServer::~SilentServer() {
    io_.stop();
    thread_.join();
}

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

RawAnswerServer::RawAnswerServer(std::string answer)
    : answer_(std::move(answer)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            // Each accepted socket is served by its own coroutine, and the loop goes straight back
            // to accepting.
            for (;;)
                asio::co_spawn(io_, this->answer(co_await acceptor_.async_accept(asio::use_awaitable)), asio::detached);
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

asio::awaitable<void> RawAnswerServer::answer(tcp::socket socket) {
    try {
        std::string head;
        // Reads up to the blank line that ends the request head, capped at 64 KiB; a longer head
        // or an early close throws into the catch. Any request body is left unread.
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(answer_), asio::use_awaitable);
        // Shutting the send side gives the client end of stream after the fixed answer, whatever
        // framing that answer claimed. The socket closes when the coroutine ends.
        socket.shutdown(tcp::socket::shutdown_send);
    } catch (const std::exception&) {
        // The client went away; nothing to answer.
    }
}

RawAnswerServer::~RawAnswerServer() {
    io_.stop();
    thread_.join();
}

std::string RawAnswerServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Binds a kernel-chosen port and releases it when the acceptor is destroyed on return. Nothing
// listens on the returned port, which was free at that moment.
std::uint16_t unused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace account_web::testing
