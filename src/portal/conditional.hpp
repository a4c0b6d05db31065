#pragma once

#include <boost/beast/http/message.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Conditional GET for the portal's static files (RFC 9110 §13): a browser that already holds the
// current file gets 304 instead of the bytes again.
namespace account_web::portal {

// Whether the request's preconditions show that the client's copy is the current one, so the answer
// is 304 Not Modified: If-None-Match when present (weak comparison, `*` matches), otherwise
// If-Modified-Since. `etag` is the current entity tag, quotes included. Only GET and HEAD qualify.
bool client_copy_is_current(const boost::beast::http::request_header<>& request, std::string_view etag,
                            std::chrono::sys_seconds last_modified);

// The entity tags of an If-None-Match value, each with its quotes and any `W/`, or `*`; nothing when the
// value is not a list of them.
std::optional<std::vector<std::string_view>> parse_entity_tags(std::string_view list);

// A time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::sys_seconds time);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime); nothing for anything else.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace account_web::portal
