/*
 * Maps each request to a handler through a fixed table keyed by path and method. Signed-in routes
 * check the session first and redirect to the login page when there is none. Router::body_limit
 * tells the framing how large a body a head may bring. Router::handle picks the route, or answers
 * 405 with an Allow list when only the method is wrong, or serves a file under /static/, or else
 * answers 404.
 */
#include "app/router.hpp"

#include <array>

#include "portal/auth_guard.hpp"
#include "portal/conditional.hpp"
#include "portal/dev_login.hpp"
#include "portal/events.hpp"
#include "routes/billing/handlers.hpp"
#include "routes/billing/page.hpp"

namespace account_web::app {
namespace {

using portal::AppState;
using portal::AuthUser;
using portal::Redirect;
using portal::redirect_response;
using portal::StaticFile;
using portal::text_response;
namespace dev_login = portal::dev_login;
namespace events = portal::events;

namespace http = boost::beast::http;
using boost::asio::awaitable;
using verb = http::verb;

// Body limits in bytes: 1 MiB for the webhook and 4 KiB for the small forms. Routes that set no
// limit get 0.
constexpr std::uint64_t webhook_body_limit = 1024 * 1024;
constexpr std::uint64_t form_body_limit = 4 * 1024;
constexpr std::string_view static_prefix = "/static/";

Response page_response(const Request& request, std::string html) {
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // The page is built for one signed-in user, so no cache may keep it.
    response.set(http::field::cache_control, "no-store");
    // The page carries a one-click upgrade: no other site may frame it.
    response.set(http::field::x_frame_options, "DENY");
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
    response.body() = std::move(html);
    return response;
}

awaitable<Response> billing_page(const Router& router, Request& request) {
    auto user = portal::authenticate(request, router.session_key());
    if (!user) co_return redirect_response(request, "/auth/login");
    auto model = co_await routes::billing::index(router.state(), std::move(*user));
    auto html = router.page().render(model);
    // A render failure is logged as an event, and the client gets only a generic 500.
    if (!html) {
        events::billing_page_render_failed(html.error().text);
        co_return text_response(request, 500, "internal server error");
    }
    co_return page_response(request, std::move(*html));
}

// A signed-in route whose handler answers with a redirect (checkout, customer portal).
template <awaitable<Redirect> (*handler)(AppState, AuthUser)>
awaitable<Response> signed_in_redirect(const Router& router, Request& request) {
    // The handler is a template argument, so each instantiation is a plain function that fits
    // Route::handler.
    auto user = portal::authenticate(request, router.session_key());
    if (!user) co_return redirect_response(request, "/auth/login");
    auto redirect = co_await handler(router.state(), std::move(*user));
    co_return redirect_response(request, redirect.location);
}

awaitable<Response> webhook(const Router& router, Request& request) {
    // The handler gets the head and takes the body; its status and text become a plain-text
    // answer.
    auto answer = co_await routes::billing::webhook(router.state(), request.base(), std::move(request.body()));
    co_return text_response(request, answer.status, answer.body);
}

awaitable<Response> login_form(const Router& router, Request& request) {
    co_return dev_login::form(request, router.state());
}

awaitable<Response> login_submit(const Router& router, Request& request) {
    co_return dev_login::submit(request, router.state());
}

// A file with its validators; a client that already holds it gets 304 with the fields a cache refreshes.
Response static_file_response(const Request& request, const StaticFile& file) {
    // When the client's validators match, the answer is 304 with only ETag and Cache-Control: no
    // type, no date and no body.
    bool current = portal::client_copy_is_current(request.base(), file.etag, file.last_modified);
    Response response{current ? http::status::not_modified : http::status::ok, request.version()};
    response.set(http::field::etag, file.etag);
    response.set(http::field::cache_control, "public, max-age=3600");
    if (current) return response;
    response.set(http::field::content_type, file.content_type);
    response.set(http::field::last_modified, portal::http_date(file.last_modified));
    response.body() = file.bytes;
    return response;
}

struct Route {
    std::string_view path;
    verb method;
    // Borrows the router and the request: Router::handle co_awaits it at once, holding both.
    awaitable<Response> (*handler)(const Router&, Request&);
    // The largest body in bytes the framing lets through for this route; 0 lets none through.
    std::uint64_t body_limit = 0;
    // Served only when settings->loopback_only() holds; otherwise the entry is skipped and its
    // path answers 404.
    bool development_only = false;
};

// Lookup is a linear scan, and each path appears at most once per method. The order of a path's
// entries sets the order of its Allow list, so /auth/login gives "GET, HEAD, POST".
constexpr std::array routes{
    Route{"/billing", verb::get, billing_page},
    Route{"/billing/checkout", verb::post, signed_in_redirect<routes::billing::checkout>, form_body_limit},
    Route{"/billing/portal", verb::get, signed_in_redirect<routes::billing::portal>},
    Route{"/billing/webhook", verb::post, webhook, webhook_body_limit},
    Route{"/auth/login", verb::get, login_form, 0, true},
    Route{"/auth/login", verb::post, login_submit, form_body_limit, true},
};

// HEAD is answered wherever GET is; the server leaves the body out.
verb route_method(verb method) { return method == verb::head ? verb::get : method; }

std::string allowed_methods(verb method) {
    return method == verb::get ? "GET, HEAD" : std::string(http::to_string(method));
}

// Cuts at the first '?' or '#', so "/billing?x=1" matches "/billing".
std::string_view path_of(std::string_view target) {
    auto query = target.find_first_of("?#");
    return query == std::string_view::npos ? target : target.substr(0, query);
}

}  // namespace

// session_key_ is built from state_ after state_ has been moved in. This holds because state_ is
// declared before it in the class.
Router::Router(portal::AppState state, std::shared_ptr<const routes::billing::BillingPage> page,
               portal::StaticFiles statics)
    : state_(std::move(state)),
      page_(std::move(page)),
      statics_(std::move(statics)),
      session_key_(state_.settings->session_secret) {}

// Picks the limit from the head alone, before the body is read. A head that matches no route, a
// static file included, gets 0.
std::uint64_t Router::body_limit(const http::request_header<>& head) const {
    auto path = path_of(head.target());
    for (const Route& route : routes)
        if (route.path == path && route.method == route_method(head.method())) return route.body_limit;
    return 0;
}

awaitable<Response> Router::handle(Request request) const {
    auto path = path_of(request.target());
    bool development = state_.settings->loopback_only();
    std::string allowed;
    for (const Route& route : routes) {
        // A path that matches under another method adds that method to the Allow list. For
        // example, PUT /billing/checkout finds only the POST entry and gets 405 with Allow: POST.
        if (route.path != path || (route.development_only && !development)) continue;
        if (route.method == route_method(request.method())) co_return co_await route.handler(*this, request);
        allowed += (allowed.empty() ? "" : ", ") + allowed_methods(route.method);
    }
    if (!allowed.empty()) {
        auto response = text_response(request, 405, "method not allowed");
        response.set(http::field::allow, allowed);
        co_return response;
    }
    // Static files come after the table, so a path in the table never reaches them. Only GET and
    // HEAD fetch them, and an unknown name falls through to 404.
    if (path.starts_with(static_prefix)) {
        if (route_method(request.method()) != verb::get) {
            auto response = text_response(request, 405, "method not allowed");
            response.set(http::field::allow, allowed_methods(verb::get));
            co_return response;
        }
        if (const StaticFile* file = statics_.find(path.substr(static_prefix.size())))
            co_return static_file_response(request, *file);
    }
    co_return text_response(request, 404, "not found");
}

}  // namespace account_web::app
