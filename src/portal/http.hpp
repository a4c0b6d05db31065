#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string_view>

// What the frame's server and the route table agree on: the messages, the plain answers, and the one
// interface the server hands requests to. The route table sits above the routes and implements it, so
// the frame below them never names a route.
namespace account_web::portal {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // How many body bytes a request may carry; decided from its head, before the body is read.
    virtual std::uint64_t body_limit(const boost::beast::http::request_header<>& head) const = 0;

    virtual boost::asio::awaitable<Response> handle(Request request) const = 0;
};

// Plain responses the frame answers with itself.
Response text_response(const Request& request, unsigned status, std::string_view body);
Response redirect_response(const Request& request, std::string_view location);

}  // namespace account_web::portal
