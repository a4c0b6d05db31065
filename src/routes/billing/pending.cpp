// Placeholder answers until the checkout and customer portal routes land.
#include "routes/billing/handlers.hpp"

namespace account_web::routes::billing {

boost::asio::awaitable<portal::Redirect> checkout(portal::AppState, portal::AuthUser) {
    co_return portal::Redirect{"/billing"};
}
boost::asio::awaitable<portal::Redirect> portal(portal::AppState, portal::AuthUser) {
    co_return portal::Redirect{"/billing"};
}

}  // namespace account_web::routes::billing
