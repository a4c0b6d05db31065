/*
 * Checks which read failures is_parse_error counts as malformed input. Each ReadFailure row pairs
 * a Beast or Asio error code with the expected answer, and one parameterized test compares the
 * two. Bad targets, versions, chunks and oversized heads or bodies count as malformed. End of
 * stream, partial messages, EOF, resets and timeouts do not.
 */
#include "net/parse_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace account_web::net {
namespace {

namespace http = boost::beast::http;

// One table row. Its name becomes the generated test's suffix, so it must stay a valid gtest name
// made of letters, digits and underscores.
struct ReadFailure {
    std::string name;
    boost::system::error_code ec;
    bool parse_error;
};

class ParseError : public ::testing::TestWithParam<ReadFailure> {};

// The server answers 400 and the client reports a malformed answer exactly for these; a connection that
// merely ends, early or midway, is neither.
TEST_P(ParseError, TellsBadBytesFromAnEndedConnection) {
    EXPECT_EQ(is_parse_error(GetParam().ec), GetParam().parse_error);
}

// The lambda names each instance after its row, e.g.
// Failures/ParseError.TellsBadBytesFromAnEndedConnection/body_limit.
INSTANTIATE_TEST_SUITE_P(Failures, ParseError,
                         ::testing::Values(ReadFailure{"bad_target", http::error::bad_target, true},
                                           ReadFailure{"bad_version", http::error::bad_version, true},
                                           ReadFailure{"bad_chunk", http::error::bad_chunk, true},
                                           ReadFailure{"buffer_overflow", http::error::buffer_overflow, true},
                                           ReadFailure{"body_limit", http::error::body_limit, true},
                                           ReadFailure{"end_of_stream", http::error::end_of_stream, false},
                                           ReadFailure{"partial_message", http::error::partial_message, false},
                                           ReadFailure{"eof", boost::asio::error::eof, false},
                                           ReadFailure{"connection_reset", boost::asio::error::connection_reset, false},
                                           ReadFailure{"timeout", boost::beast::error::timeout, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace account_web::net
