#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "portal/app_state.hpp"
#include "portal/static_files.hpp"

namespace account_web::routes::billing {
class BillingPage;
}

namespace account_web::portal {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The portal's route table: matches method and path, runs the session guard for signed-in routes, calls
// the handler and turns its result into a response.
class Router {
public:
    Router(AppState state, std::shared_ptr<const routes::billing::BillingPage> page, StaticFiles statics);

    // How many body bytes a request may carry; decided from its head, before the body is read.
    std::uint64_t body_limit(const boost::beast::http::request_header<>& head) const;

    boost::asio::awaitable<Response> handle(Request request) const;

    const AppState& state() const { return state_; }
    const routes::billing::BillingPage& page() const { return *page_; }

private:
    AppState state_;
    std::shared_ptr<const routes::billing::BillingPage> page_;
    StaticFiles statics_;
};

// Plain responses the frame answers with itself.
Response text_response(const Request& request, unsigned status, std::string_view body);
Response redirect_response(const Request& request, std::string_view location);

}  // namespace account_web::portal
