#include <cstdio>

#include "portal/settings.hpp"

int main() {
    auto settings = account_web::portal::load_settings(account_web::portal::process_environment());
    if (!settings) {
        std::fprintf(stderr, "account-web: invalid setting %s\n", settings.error().c_str());
        return 2;
    }
    return 0;
}
