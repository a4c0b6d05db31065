#pragma once

#include <boost/system/error_code.hpp>

namespace account_web::net {

// Whether a failed HTTP read is the message's fault: one of Beast's parse errors (its size limits included),
// as opposed to the connection ending before a message began (end_of_stream) or within one
// (partial_message), or any transport failure. The portal's server and its outbound client both read it so.
bool is_parse_error(const boost::system::error_code& ec);

}  // namespace account_web::net
