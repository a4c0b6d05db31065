// Placeholder answers until the checkout, customer portal and webhook routes land.
#include "routes/billing/handlers.hpp"

namespace account_web::routes::billing {

boost::asio::awaitable<portal::Redirect> checkout(portal::AppState, portal::AuthUser) {
    co_return portal::Redirect{"/billing"};
}
boost::asio::awaitable<portal::Redirect> portal(portal::AppState, portal::AuthUser) {
    co_return portal::Redirect{"/billing"};
}
boost::asio::awaitable<portal::TextAnswer> webhook(portal::AppState, const boost::beast::http::fields&, std::string) {
    co_return portal::TextAnswer{503, "retry later"};
}

}  // namespace account_web::routes::billing
