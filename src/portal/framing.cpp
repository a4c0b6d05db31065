#include "portal/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace account_web::portal::framing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A Transfer-Encoding the parser does not end with "chunked" leaves no way to tell where the body
// ends; reading it as empty would serve the body's bytes as the next request.
bool framing_is_ambiguous(const RequestParser& parser) {
    const auto& head = parser.get();
    if (head.find(http::field::transfer_encoding) == head.end()) return false;
    return !parser.chunked() || head.version() < 11;
}

bool has_one_host(const RequestParser& parser) {
    const auto& head = parser.get();
    return head.version() < 11 || head.count(http::field::host) == 1;
}

}  // namespace

beast::flat_buffer input_buffer(std::uint32_t head_bytes) { return beast::flat_buffer(head_bytes); }

void prepare(RequestParser& parser, std::uint32_t head_bytes) { parser.header_limit(head_bytes); }

std::optional<http::status> check_head(RequestParser& parser, std::uint64_t body_limit) {
    if (framing_is_ambiguous(parser) || !has_one_host(parser)) return http::status::bad_request;
    parser.body_limit(body_limit);
    // Beast checks a declared length against the limit only while parsing the head, so check it here.
    if (parser.content_length().value_or(0) > body_limit) return http::status::payload_too_large;
    return std::nullopt;
}

std::optional<http::status> refusal_for(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
    // buffer_overflow: a chunk header or the trailers outgrew the head's budget.
    if (parse_error) return http::status::bad_request;
    return std::nullopt;
}

std::optional<Head> head_before_trailers(const RequestParser& parser) {
    if (!parser.chunked()) return std::nullopt;
    return parser.get().base();
}

void drop_trailers(RequestParser& parser, std::optional<Head> head) {
    if (head) parser.get().base() = std::move(*head);
}

bool expects_continue(const RequestParser& parser) {
    const auto& head = parser.get();
    auto expect = head.find(http::field::expect);
    return head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace account_web::portal::framing
