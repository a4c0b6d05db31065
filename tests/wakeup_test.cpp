/*
 * Tests Wakeup by awaiting it inside io_context coroutines against a steady_timer deadline. The
 * awaitable || operator finishes when either side does and cancels the other. The three cases
 * check that a wake given before the wait is kept, that a wake from another thread resumes the
 * waiter on the thread running io.run(), and that without a wake the deadline wins.
 */
#include "base/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

namespace account_web {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Waits for `wakeup` against a deadline; true when woken first.
asio::awaitable<bool> woken_within(Wakeup& wakeup, std::chrono::milliseconds deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (wakeup.wait() || timer.async_wait(no_throw));
    // Index 0 of the result variant is the first operand, wakeup.wait().
    co_return first.index() == 0;
}

TEST(Wakeup, AWakeUpGivenBeforeTheWaitIsKept) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    wakeup.wake();
    wakeup.wake();  // a second one is harmless
    bool woken = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await woken_within(wakeup, 5s); }, asio::detached);
    // run() returns once the coroutine finishes; with a kept wake that happens at once rather than
    // after 5 s.
    io.run();
    EXPECT_TRUE(woken);
}

TEST(Wakeup, AnotherThreadResumesTheWaiterOnItsOwnThread) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    bool woken = false;
    std::thread::id resumed_on;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            woken = co_await woken_within(wakeup, 5s);
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    std::thread waker([&] {
        // The delay lets the coroutine suspend first, so this checks a wake that reaches a waiter
        // already waiting.
        std::this_thread::sleep_for(20ms);
        wakeup.wake();
    });
    io.run();
    waker.join();
    EXPECT_TRUE(woken);
    // io.run() ran on the test thread, so equality shows that the waiter resumed there and not on
    // the waker thread.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Wakeup, WithoutAWakeUpTheDeadlineWins) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    // Starts as true, so only a real false from the deadline makes the test pass.
    bool woken = true;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await woken_within(wakeup, 20ms); }, asio::detached);
    io.run();
    EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace account_web
