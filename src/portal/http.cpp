/*
 * Builds the plain responses the frame answers with itself, each in the request's HTTP version.
 */
#include "portal/http.hpp"

#include <string>

namespace account_web::portal {

namespace http = boost::beast::http;

Response text_response(const Request& request, unsigned status, std::string_view body) {
    // The status number is cast straight to Beast's enum, so the caller passes a valid HTTP code.
    Response response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(body);
    return response;
}

Response redirect_response(const Request& request, std::string_view location) {
    // 303 See Other makes the client fetch the location with GET; no body is set.
    Response response{http::status::see_other, request.version()};
    response.set(http::field::location, location);
    return response;
}

}  // namespace account_web::portal
