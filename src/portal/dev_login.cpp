/*
 * Serves a fixed sign-in form and turns its posted fields into a signed session cookie. submit
 * reads the form-encoded body, takes the subject, plan and Stripe customer id from it, issues a
 * token with the session secret, and answers with a redirect to /billing that sets the cookie. The
 * cookie's Max-Age and the token's lifetime are both eight hours.
 */
#include "portal/dev_login.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "portal/session.hpp"

namespace account_web::portal::dev_login {
namespace {

namespace http = boost::beast::http;

// Eight hours, the same span as the cookie's Max-Age of 28800 seconds (8 × 3600).
constexpr std::chrono::hours session_lifetime{8};

constexpr std::string_view form_page = R"(<!DOCTYPE html>
<html lang="en" data-theme="dark">
<head>
  <meta charset="UTF-8">
  <title>development sign-in - talvoro</title>
  <link rel="stylesheet" href="/static/tokens.css">
  <link rel="stylesheet" href="/static/portal.css">
</head>
<body>
  <div class="page">
    <div class="content">
      <h1>development sign-in</h1>
      <div class="card">
        <form method="post" action="/auth/login" class="dev-login">
          <label>subject <input name="sub" value="dev-user" required></label>
          <label>plan <select name="plan"><option>free</option><option>pro</option></select></label>
          <label>stripe customer id <input name="customer" placeholder="cus_..."></label>
          <button type="submit" class="btn-fill">sign in</button>
        </form>
      </div>
    </div>
  </div>
</body>
</html>)";

std::optional<std::string> field(const boost::urls::params_view& params, std::string_view name) {
    auto it = params.find(name);
    // An absent field, one written without '=' (such as "plan") and an empty value all read as
    // nothing; find takes the first match.
    if (it == params.end() || !(*it).has_value || (*it).value.empty()) return std::nullopt;
    return std::string((*it).value);
}

// The form's fields; a body that is not form-encoded reads as empty.
boost::urls::params_view form_fields(std::string_view body) {
    // On a body that does not parse, the empty view leaves every field absent, so submit falls
    // back to the "dev-user" subject.
    if (!boost::urls::parse_query(body)) return {};
    // The option turns '+' into a space, as form encoding writes spaces.
    return boost::urls::params_view(body, boost::urls::encoding_opts(true));
}

}  // namespace

Response form(const Request& request, const AppState&) {
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // no-store keeps the form out of caches.
    response.set(http::field::cache_control, "no-store");
    response.body() = std::string(form_page);
    return response;
}

Response submit(const Request& request, const AppState& state) {
    auto params = form_fields(request.body());
    UserClaims claims;
    // The subject defaults to "dev-user"; plan and customer stay empty when not sent.
    claims.sub = field(params, "sub").value_or("dev-user");
    claims.plan = field(params, "plan");
    claims.stripe_customer_id = field(params, "customer");
    std::string token = session::issue(claims, state.settings->session_secret, session_lifetime);
    // 303 makes the browser fetch /billing with GET, so reloading it does not post the form again.
    Response response = redirect_response(request, "/billing");
    // HttpOnly hides the token from page scripts; SameSite=Lax withholds it from cross-site
    // subrequests.
    response.set(http::field::set_cookie,
                 std::string(session::cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800");
    return response;
}

}  // namespace account_web::portal::dev_login
