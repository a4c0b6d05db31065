#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace account_web::testing {

struct RecordedRequest {
    boost::beast::http::verb method;
    std::string target;
    boost::beast::http::fields headers;
    std::string body;

    std::string header(std::string_view name) const;
};

struct StubResponse {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool close_after = false;  // drop the connection after answering, without saying so (an idle peer's close)
};

// PEM files for a stub that speaks TLS.
struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
};

// A JSON answer, as the peers' REST APIs give them.
StubResponse json_response(unsigned status, const boost::json::object& body);

// A loopback HTTP/1.1 server on its own thread, standing in for a peer (Stripe, Keycloak) in tests.
// It records every request and answers with what the handler returns. Keep-alive is honoured.
class StubServer {
public:
    using Handler = std::function<StubResponse(const RecordedRequest&)>;

    explicit StubServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:PORT, or https:// when serving TLS

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;         // connections accepted so far
    std::size_t closed_connection_count() const;  // connections the stub has closed so far
    void set_handler(Handler handler);

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    template <typename Stream>
    boost::asio::awaitable<void> serve_requests(Stream& stream);
    StubResponse answer(const RecordedRequest& request);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::size_t closed_connections_ = 0;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A TCP listener on loopback that accepts connections and never answers: a peer that hangs.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    std::uint16_t port() const { return port_; }
    std::string base_url() const;

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback peer that answers every request head with `answer`, byte for byte (any framing, however broken),
// and then closes the connection: a hostile or broken peer.
class RawAnswerServer {
public:
    explicit RawAnswerServer(std::string answer);
    ~RawAnswerServer();
    std::uint16_t port() const { return port_; }
    std::string base_url() const;

private:
    boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket socket);

    std::string answer_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback port on which nothing listens.
std::uint16_t unused_port();

}  // namespace account_web::testing
