#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>

// How the server cuts one request out of a connection's bytes, apart from the sockets, so that the
// server and the framing fuzzer run the same checks.
namespace account_web::portal::framing {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The connection's input buffer. It never holds more than one head's worth of unparsed bytes, so the
// same budget bounds the head, each chunk header and the trailer section of a chunked body (Beast
// itself puts no limit on trailers).
boost::beast::flat_buffer input_buffer(std::uint32_t head_bytes);

// A parser for the next request on a connection.
void prepare(RequestParser& parser, std::uint32_t head_bytes);

// Checks a received head against the framing rules and sets the body limit the route allows; the
// status to refuse it with, or nothing when its body may be read.
std::optional<boost::beast::http::status> check_head(RequestParser& parser, std::uint64_t body_limit);

// The status a failed read is answered with, or nothing when the peer is simply gone or too slow.
std::optional<boost::beast::http::status> refusal_for(const boost::beast::error_code& ec);

// Beast adds the trailer fields of a chunked body to the head's fields, where the routes would take them
// for header fields (a Host, a Cookie, a Stripe-Signature). The portal reads no trailers: the head is
// kept before a chunked body is read and put back after it.
using Head = boost::beast::http::request_header<>;
std::optional<Head> head_before_trailers(const RequestParser& parser);
void drop_trailers(RequestParser& parser, std::optional<Head> head);

// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const RequestParser& parser);

}  // namespace account_web::portal::framing
