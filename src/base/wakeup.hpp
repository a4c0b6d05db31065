#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/no_throw.hpp"

namespace account_web {

// How a coroutine parks until another party, on any thread, tells it to go on: the database pool's
// callers waiting for a connection, the token client's callers waiting for a token request in flight.
// A wake-up given before the wait is kept, so the waker needs no care for timing; the waiter resumes
// on its own executor. Waking more than once is harmless.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    void wake() { channel_.try_send(boost::system::error_code{}); }

    // An awaitable that completes once woken; it can be raced against a timer with `||`.
    auto wait() { return channel_.async_receive(no_throw); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace account_web
