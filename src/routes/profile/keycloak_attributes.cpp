#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::profile {

boost::asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires) {
    auto user = co_await state.keycloak->read_user(std::move(sub));
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return co_await state.keycloak->update_user_attributes(std::move(*user), std::move(plan), content_expires);
}

}  // namespace account_web::routes::profile
