/*
 * Tells a malformed HTTP message apart from a connection that ended early by testing Beast's HTTP
 * error category, minus two end-of-input codes.
 */
#include "net/parse_error.hpp"

#include <boost/beast/http/error.hpp>

namespace account_web::net {

bool is_parse_error(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace account_web::net
