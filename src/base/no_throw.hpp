#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace account_web {

// The completion token for awaiting an Asio operation whose failure is an outcome to look at, not an
// exception: `auto [ec, n] = co_await stream.async_read_some(buffer, no_throw);`.
inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace account_web
