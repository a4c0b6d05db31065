/*
 * Records plan and content_expires on a Keycloak user through the admin client. This is done
 * either in one call or as a read followed by a write. A caller can read while doing other work
 * and hand the read result over unchecked.
 */
#include "routes/profile/keycloak_attributes.hpp"

namespace account_web::routes::profile {

boost::asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires) {
    auto user = co_await read_keycloak_user(state, std::move(sub));
    co_return co_await write_keycloak_user_attributes(state, std::move(user), std::move(plan), content_expires);
}

boost::asio::awaitable<ReadUser> read_keycloak_user(const portal::AppState& state, std::string sub) {
    co_return co_await state.keycloak->read_user(std::move(sub));
}

boost::asio::awaitable<UpdateResult> write_keycloak_user_attributes(const portal::AppState& state, ReadUser user,
                                                                    std::string plan, bool content_expires) {
    // A failed read passes its failure on without contacting Keycloak, so the caller sees one
    // UpdateResult either way.
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return co_await state.keycloak->update_user_attributes(std::move(*user), std::move(plan), content_expires);
}

}  // namespace account_web::routes::profile
