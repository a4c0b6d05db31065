#include "net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <variant>

#include "base/loop_local.hpp"
#include "base/no_throw.hpp"
#include "net/parse_error.hpp"
#include "net/peer_url.hpp"

namespace account_web::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t max_header_bytes = 64 * 1024;
// The largest element of an answer after its head: a chunk's size line, or the trailer fields of a chunked
// answer, which Beast reads with no limit of its own. The same budget as the portal's own request heads.
constexpr std::size_t max_trailer_bytes = 16 * 1024;
constexpr std::size_t read_chunk_bytes = 64 * 1024;

using ResponseParser = http::response_parser<http::string_body>;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Where a request goes, taken apart once.
struct Target {
    bool tls = false;
    std::string host;         // without IPv6 brackets: what is resolved, sent as SNI and verified
    std::string port;         // explicit or the scheme's default
    std::string host_header;  // as written in the URL
    std::string origin;       // pool key: scheme://host:port
    std::string peer;         // host:port, for error texts
    std::string path_and_query;
};

// An idle connection younger than this is reused without first asking whether the peer closed it meanwhile:
// should it have, an idempotent request is sent again on a new connection. A request that cannot be repeated
// once sent is given only a connection found open.
constexpr auto unchecked_idle_time = std::chrono::seconds(1);

struct Connection {
    std::variant<PlainStream, TlsStream> stream;
    beast::flat_buffer buffer;
    Clock::time_point idle_since{};

    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
    }
};

// One event loop's idle connections of one client, by origin, the most recently used last. Their sockets are
// registered with that loop's reactor, so only that loop's callers take and return them; the client's end or
// the loop's, whichever comes first, closes them.
class IdleConnections {
public:
    std::unique_ptr<Connection> take(const std::string& origin) {
        std::lock_guard lock(mutex_);
        auto it = by_origin_.find(origin);
        if (it == by_origin_.end() || it->second.empty()) return nullptr;
        auto connection = std::move(it->second.back());
        it->second.pop_back();
        return connection;
    }

    // Keeps the connection unless the origin has `limit` idle already or the connections were closed.
    void put(const std::string& origin, std::unique_ptr<Connection> connection, std::size_t limit) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto& list = by_origin_[origin];
        if (list.size() < limit) list.push_back(std::move(connection));
    }

    // Closed under the lock, so that neither end goes on (to destroy the loop's reactor, say) before the
    // other has finished closing.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        by_origin_.clear();
    }

private:
    std::mutex mutex_;  // its own loop's threads, and the two ends
    bool closed_ = false;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>, std::less<>> by_origin_;
};

std::string describe(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

Result<Target> parse_target(std::string_view url) {
    if (!is_acceptable_peer_url(url)) return fail("refused URL: must be https (http only for a loopback host)");
    auto parsed = boost::urls::parse_absolute_uri(url);
    Target t;
    t.tls = parsed->scheme() == "https";
    t.host = parsed->host_type() == boost::urls::host_type::name ? std::string(parsed->host())
                                                                 : std::string(parsed->host_address());
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(parsed->encoded_host_and_port());
    t.peer = std::string(parsed->encoded_host()) + ":" + t.port;
    t.origin = std::string(parsed->scheme()) + "://" + t.peer;
    t.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
    return t;
}

std::string transport_reason(const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
    if (ec == beast::error::timeout) return "timed out after " + describe(timeout);
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset";
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated)
        return "connection closed";
    return ec.message();
}

std::string tls_reason(TlsStream& stream, const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
    if (ec == beast::error::timeout) return transport_reason(ec, timeout);
    long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) return std::string("certificate refused: ") + X509_verify_cert_error_string(verdict);
    return ec.message();
}

// An idle keep-alive connection is usable when the peer has neither closed it nor sent anything unasked.
bool still_open(Connection& connection) {
    auto& socket = connection.tcp().socket();
    if (!socket.is_open()) return false;
    char byte;
    auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool is_idempotent(http::verb method) {
    using enum http::verb;
    return method == get || method == head || method == put || method == delete_ || method == options;
}

// A line break in a header would let a value (say, a token a peer handed out) add headers of its own.
bool headers_are_single_lines(const HttpRequest& request) {
    auto clean = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; };
    for (const auto& [name, value] : request.headers)
        if (name.empty() || !clean(name) || !clean(value)) return false;
    return true;
}

http::request<http::string_body> build_request(HttpRequest& request, const Target& target) {
    http::request<http::string_body> message{request.method, target.path_and_query, 11};
    message.set(http::field::host, target.host_header);
    message.set(http::field::user_agent, "account-web");
    for (auto& [name, value] : request.headers) message.set(name, value);
    message.body() = std::move(request.body);
    message.keep_alive(true);
    message.prepare_payload();
    return message;
}

// How one request/answer exchange on a connection ended.
struct Exchange {
    boost::system::error_code error;
    std::string refusal;  // what is wrong with an answer that was refused, after "answer from PEER "
    bool request_sent = false;
    bool answer_started = false;
    std::optional<http::response<http::string_body>> response;
    bool reusable = false;
};

// Hands what is buffered to the parser, after the head at most the trailer budget at once: the parser takes one
// element (head, chunk size line, chunk data, trailers) per call and needs each whole, so none can be larger.
// Beast throws on some hostile input (a field value of 64 KiB or more is a std::length_error); here that ends
// this answer, not the event loop running it.
std::size_t parse_buffered(ResponseParser& parser, beast::flat_buffer& buffer, Exchange& result) {
    boost::system::error_code ec;
    std::size_t used = 0;
    auto input = buffer.data();
    if (parser.is_header_done()) input = asio::buffer(input, max_trailer_bytes);
    try {
        used = parser.put(input, ec);
    } catch (const std::exception& e) {
        result.refusal = std::string("is unreadable: ") + e.what();
        return 0;
    }
    buffer.consume(used);
    if (ec && ec != http::error::need_more) result.error = ec;
    return used;
}

// Reads one answer, feeding the parser itself (as http::async_read would) so that every parse runs here,
// and with a limit on what may wait unparsed after the head.
template <typename Stream>
asio::awaitable<void> read_answer(Stream& stream, beast::flat_buffer& buffer, ResponseParser& parser,
                                  Exchange& result) {
    for (;;) {
        if (buffer.size() > 0) {
            auto used = parse_buffered(parser, buffer, result);
            if (result.error || !result.refusal.empty() || parser.is_done()) co_return;
            if (used > 0) continue;
            if (parser.is_header_done() && buffer.size() >= max_trailer_bytes) {
                result.refusal = "has oversized trailers or chunk headers";
                co_return;
            }
        }
        auto [read_error, read] = co_await stream.async_read_some(buffer.prepare(read_chunk_bytes), no_throw);
        buffer.commit(read);
        if (read_error == asio::error::eof) {
            // A close ends an answer only when its length is "until the close"; anywhere else it is cut short.
            if (!parser.got_some()) {
                result.error = http::error::end_of_stream;
                co_return;
            }
            boost::system::error_code ec;
            parser.put_eof(ec);
            result.error = ec;
            co_return;
        }
        if (read_error) {
            result.error = read_error;
            co_return;
        }
    }
}

template <typename Stream>
asio::awaitable<Exchange> exchange(Stream& stream, beast::flat_buffer& buffer,
                                   const http::request<http::string_body>& request, const HttpClientOptions& options) {
    Exchange result;
    beast::get_lowest_layer(stream).expires_after(options.response_timeout);
    auto [write_error, written] = co_await http::async_write(stream, request, no_throw);
    if (write_error) {
        result.error = write_error;
        co_return result;
    }
    result.request_sent = true;
    ResponseParser parser;
    parser.body_limit(options.max_response_bytes);
    parser.header_limit(max_header_bytes);
    co_await read_answer(stream, buffer, parser, result);
    result.answer_started = parser.got_some() || !result.refusal.empty();
    if (result.error || !result.refusal.empty()) co_return result;
    beast::get_lowest_layer(stream).expires_never();
    result.reusable = parser.get().keep_alive() && buffer.size() == 0;
    result.response = parser.release();
    co_return result;
}

HttpResponse to_response(http::response<http::string_body>&& message) {
    HttpResponse response;
    response.status = message.result_int();
    for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(message.body());
    return response;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    HttpClientOptions options;
    ssl::context tls{ssl::context::tls_client};
    std::mutex loops_mutex;  // taken when a loop calls for the first time, and at the end
    std::vector<std::weak_ptr<IdleConnections>> loops;

    ~Impl();
    std::shared_ptr<IdleConnections> idle_of(const asio::any_io_executor& executor);
    std::unique_ptr<Connection> take_idle(IdleConnections& idle, const std::string& origin, bool idempotent) const;
    asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Target& target);
    asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& target);
    asio::awaitable<Result<TlsStream>> secure(PlainStream plain, const Target& target);
    Error exchange_failure(const Target& target, const Exchange& exchange) const;
    asio::awaitable<Result<HttpResponse>> send(const Target& target, HttpRequest request);
};

// Idle connections of loops that are still running close here; those of loops gone closed with them.
HttpClient::Impl::~Impl() {
    std::lock_guard lock(loops_mutex);
    for (auto& weak : loops)
        if (auto idle = weak.lock()) idle->close();
}

std::shared_ptr<IdleConnections> HttpClient::Impl::idle_of(const asio::any_io_executor& executor) {
    return LoopLocal<IdleConnections>::of(executor, *this, [this](const std::shared_ptr<IdleConnections>& idle) {
        std::lock_guard lock(loops_mutex);
        std::erase_if(loops, [](auto& weak) { return weak.expired(); });
        loops.push_back(idle);
    });
}

// The most recently used connection of the caller's loop that is still fit for the request.
std::unique_ptr<Connection> HttpClient::Impl::take_idle(IdleConnections& idle, const std::string& origin,
                                                        bool idempotent) const {
    while (auto candidate = idle.take(origin)) {
        auto idle_for = Clock::now() - candidate->idle_since;
        if (idle_for >= options.max_idle_time) continue;
        if ((idempotent && idle_for < unchecked_idle_time) || still_open(*candidate)) return candidate;
    }
    return nullptr;
}

asio::awaitable<Result<TlsStream>> HttpClient::Impl::secure(PlainStream plain, const Target& target) {
    TlsStream stream(std::move(plain), tls);
    SSL* handle = stream.native_handle();
    if (is_ip_address(target.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(handle, target.host.c_str());  // SNI carries names only, never addresses
        SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(handle, target.host.c_str());
    }
    auto [error] = co_await stream.async_handshake(ssl::stream_base::client, no_throw);
    if (error)
        co_return fail("cannot reach " + target.peer +
                       ": TLS handshake failed: " + tls_reason(stream, error, options.connect_timeout));
    co_return std::move(stream);
}

// Asio looks a name up with getaddrinfo on a thread of its own, which nothing can stop once it runs; the wait
// for it still ends at the connect time-out. The look-up and the deadline both report to one channel and the
// first report counts; a later one stays unread.
asio::awaitable<Result<tcp::resolver::results_type>> HttpClient::Impl::resolve(const Target& target) {
    using Lookup = asio::experimental::concurrent_channel<void(boost::system::error_code, tcp::resolver::results_type)>;
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor, 2);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    resolver->async_resolve(target.host, target.port, [lookup, resolver](auto error, auto endpoints) {
        lookup->try_send(error, std::move(endpoints));
    });
    asio::steady_timer deadline(executor, options.connect_timeout);
    deadline.async_wait([lookup](boost::system::error_code error) {
        if (!error) lookup->try_send(asio::error::timed_out, tcp::resolver::results_type());
    });
    auto [error, endpoints] = co_await lookup->async_receive(no_throw);
    if (error == asio::error::timed_out)
        co_return fail("cannot resolve " + target.host + ": timed out after " + describe(options.connect_timeout));
    if (error) co_return fail("cannot resolve " + target.host + ": " + error.message());
    co_return std::move(endpoints);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> HttpClient::Impl::open(const Target& target) {
    auto executor = co_await asio::this_coro::executor;
    auto endpoints = co_await resolve(target);
    if (!endpoints) co_return std::unexpected(endpoints.error());

    // Every operation on a connection is awaited, so it and Beast's time-out handler complete on the awaiting
    // coroutine's executor, not on the stream's; the strand orders only what would run on the stream's own
    // executor (a handler with no executor of its own), and costs nothing that shows under load.
    PlainStream plain(asio::make_strand(executor));
    plain.expires_after(options.connect_timeout);  // covers the TLS handshake too
    auto [connect_error, endpoint] = co_await plain.async_connect(*endpoints, no_throw);
    if (connect_error)
        co_return fail("cannot reach " + target.peer + ": " + transport_reason(connect_error, options.connect_timeout));
    boost::system::error_code ignored;
    plain.socket().set_option(tcp::no_delay(true), ignored);

    if (!target.tls) co_return std::make_unique<Connection>(Connection{std::move(plain), {}, {}});
    auto secured = co_await secure(std::move(plain), target);
    if (!secured) co_return std::unexpected(secured.error());
    co_return std::make_unique<Connection>(
        Connection{std::variant<PlainStream, TlsStream>(std::in_place_type<TlsStream>, std::move(*secured)), {}, {}});
}

Error HttpClient::Impl::exchange_failure(const Target& target, const Exchange& exchange) const {
    if (!exchange.refusal.empty()) return Error{"answer from " + target.peer + " " + exchange.refusal};
    if (exchange.error == http::error::body_limit)
        return Error{"answer from " + target.peer + " is larger than " + std::to_string(options.max_response_bytes) +
                     " bytes"};
    if (exchange.error == http::error::header_limit)
        return Error{"answer from " + target.peer + " has oversized headers"};
    if (is_parse_error(exchange.error))
        return Error{"malformed answer from " + target.peer + ": " + exchange.error.message()};
    std::string stage = exchange.request_sent ? "no answer from " : "cannot send to ";
    return Error{stage + target.peer + ": " + transport_reason(exchange.error, options.response_timeout)};
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    auto& tls = impl->tls;
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system's CA certificates: " + ec.message());
    if (impl->options.extra_ca_file) {
        tls.load_verify_file(*impl->options.extra_ca_file, ec);
        if (ec) return fail("cannot load CA certificates from " + *impl->options.extra_ca_file + ": " + ec.message());
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(target.error());
    // Whatever one exchange throws ends that exchange as an error; it must not reach the caller's event loop.
    try {
        co_return co_await impl_->send(*target, std::move(request));
    } catch (const std::exception& e) {
        co_return fail("exchange with " + target->peer + " failed: " + e.what());
    }
}

asio::awaitable<Result<HttpResponse>> HttpClient::Impl::send(const Target& target, HttpRequest request) {
    if (!headers_are_single_lines(request)) co_return fail("refused request: a header holds a line break");
    auto message = build_request(request, target);

    auto idle = idle_of(co_await asio::this_coro::executor);
    auto connection = take_idle(*idle, target.origin, is_idempotent(message.method()));
    bool reused = connection != nullptr;
    for (;;) {
        if (!connection) {
            auto opened = co_await open(target);
            if (!opened) co_return std::unexpected(opened.error());
            connection = std::move(*opened);
        }
        auto result = co_await std::visit(
            [&](auto& stream) { return exchange(stream, connection->buffer, message, options); }, connection->stream);
        if (result.response) {
            if (result.reusable) {
                connection->idle_since = Clock::now();
                idle->put(target.origin, std::move(connection), options.max_idle_per_origin);
            }
            co_return to_response(std::move(*result.response));
        }
        // A kept-alive connection the peer closed meanwhile: the request did not reach it, or reached it and got
        // no answer at all; only then is it safe to send again, and for the latter only when repeating is harmless.
        bool peer_closed = !result.answer_started && result.error != beast::error::timeout;
        bool safe_to_repeat = !result.request_sent || is_idempotent(message.method());
        if (!(reused && peer_closed && safe_to_repeat)) co_return std::unexpected(exchange_failure(target, result));
        connection.reset();
        reused = false;
    }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

std::string body_excerpt(std::string_view body, std::size_t limit) {
    std::string text(body.substr(0, limit));
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    if (body.size() > limit) text += "...";
    return text;
}

}  // namespace account_web::net
