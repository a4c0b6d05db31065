#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "crypto/hmac.hpp"
#include "portal/app_state.hpp"
#include "portal/http.hpp"
#include "portal/static_files.hpp"

namespace account_web::routes::billing {
class BillingPage;
}

// The composition of the portal: what sits above the routes and the frame and joins them.
namespace account_web::app {

using portal::Request;
using portal::Response;

// The portal's route table: matches method and path, runs the session guard for signed-in routes, calls
// the handler and turns its result into a response.
class Router final : public portal::RequestHandler {
public:
    Router(portal::AppState state, std::shared_ptr<const routes::billing::BillingPage> page,
           portal::StaticFiles statics);

    std::uint64_t body_limit(const boost::beast::http::request_header<>& head) const override;

    boost::asio::awaitable<Response> handle(Request request) const override;

    const portal::AppState& state() const { return state_; }
    const routes::billing::BillingPage& page() const { return *page_; }
    const crypto::HmacSha256Key& session_key() const { return session_key_; }

private:
    portal::AppState state_;
    std::shared_ptr<const routes::billing::BillingPage> page_;
    portal::StaticFiles statics_;
    crypto::HmacSha256Key session_key_;  // the settings' session secret, made ready once
};

}  // namespace account_web::app
