// Placeholder answer until the webhook route lands.
#include "routes/billing/handlers.hpp"

namespace account_web::routes::billing {

boost::asio::awaitable<portal::TextAnswer> webhook(portal::AppState, const boost::beast::http::fields&, std::string) {
    co_return portal::TextAnswer{503, "retry later"};
}

}  // namespace account_web::routes::billing
