#pragma once

#include "portal/app_state.hpp"
#include "portal/http.hpp"

// A stand-in for the portal's sign-in, mounted only when the portal is reachable on loopback alone
// (local runs): it sets the `session` cookie for a subject and plan chosen on a small form.
namespace account_web::portal::dev_login {

Response form(const Request& request, const AppState& state);
Response submit(const Request& request, const AppState& state);

}  // namespace account_web::portal::dev_login
