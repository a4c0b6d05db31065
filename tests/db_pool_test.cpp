/*
 * Exercises Pool against a live test database. Each test builds a Pool from PoolOptions, which
 * hold a connection text, a size, an acquire timeout and sometimes a statement timeout. The test
 * then drives execute, query_single_text or query_first_row through the fixture's io_context,
 * using await or co_spawn. It checks both the results and the open, idle and waiting counters from
 * pool.stats(). The fixture's TestDatabase is a second, direct path to the server for seeding
 * rows, holding locks and terminating backends, so tests change server state behind the pool's
 * back. A TcpRelay sits between pool and server where a test must refuse or cut connections, and
 * pg_backend_pid tells reuse of a connection from replacement.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "db/pool.hpp"
#include "support/await.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_database.hpp"

namespace account_web::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::await;

// Each helper runs one call to completion on io and returns its Result; a Pool made in a test body
// is a local, so it ends before the fixture's io and database.
class PoolTest : public ::testing::Test {
protected:
    // Defaults to size 4 and a 2000 ms wait for a free connection; WaitingForABusyPoolTimesOut
    // shows that this second figure is the wait reported as "timed out after N ms".
    PoolOptions options(std::size_t size = 4, std::chrono::milliseconds timeout = 2000ms) const {
        return {database.conninfo(), size, timeout};
    }
    // Points the pool at the relay's local port instead of the server, so the relay decides
    // whether connections are refused, carried or cut.
    PoolOptions options_via(const testing::TcpRelay& relay, std::size_t size = 4) const {
        return {database.conninfo_via("127.0.0.1", relay.port()), size, 2000ms};
    }
    // await runs io until the coroutine completes, so each call made through this helper has
    // finished before the test's next line runs.
    Result<std::uint64_t> execute(Pool& pool, std::string sql, std::vector<std::string> params = {}) {
        return await(io, pool.execute(sql, std::move(params)));
    }
    Result<SingleValue> single(Pool& pool, std::string sql, std::vector<std::string> params = {}) {
        return await(io, pool.query_single_text(sql, std::move(params)));
    }
    // Assumes the query succeeds and yields non-null text; the pid names the server process behind
    // the connection used, which tests compare to tell reuse from replacement.
    std::string backend_pid(Pool& pool) { return *single(pool, "SELECT pg_backend_pid()::text").value().text; }

    // Separate access to the test database, independent of any Pool, used to seed, inspect and
    // disturb the server.
    testing::TestDatabase database;
    asio::io_context io;
};

TEST_F(PoolTest, ExecuteGivesTheRowsAffected) {
    // Two rows share 'b', so the update bound to 'b' must report 2 affected rows, and a key
    // matching nothing must report 0 rather than an error.
    database.query("INSERT INTO users (keycloak_sub) VALUES ('a'), ('b'), ('b')");
    Pool pool(options());
    EXPECT_EQ(execute(pool, "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1", {"b"}).value(), 2u);
    EXPECT_EQ(execute(pool, "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1", {"nobody"}).value(), 0u);
    EXPECT_EQ(database.query("SELECT keycloak_sub FROM users WHERE plan = 'pro'").size(), 2u);
}

TEST_F(PoolTest, SingleValueTellsTextNullAndNoRowApart) {
    // The second row has a NULL keycloak_sub, which gives a row whose selected value is SQL NULL:
    // row_found true, text empty.
    database.query("INSERT INTO users (keycloak_sub, stripe_customer_id) VALUES ('sub-1', 'cus_1'), (NULL, 'cus_2')");
    Pool pool(options());
    const std::string sql = "SELECT keycloak_sub FROM users WHERE stripe_customer_id = $1";

    auto text = single(pool, sql, {"cus_1"}).value();
    EXPECT_TRUE(text.row_found);
    EXPECT_EQ(text.text, "sub-1");

    auto null = single(pool, sql, {"cus_2"}).value();
    EXPECT_TRUE(null.row_found);
    EXPECT_FALSE(null.text);

    auto none = single(pool, sql, {"cus_3"}).value();
    EXPECT_FALSE(none.row_found);
    EXPECT_FALSE(none.text);

    // An empty string is text, not NULL: row_found is true and text holds "".
    auto empty = single(pool, "SELECT ''").value();
    EXPECT_TRUE(empty.row_found);
    EXPECT_EQ(empty.text, "");
}

TEST_F(PoolTest, ParametersAreBoundAsTextNeverWrittenIntoTheStatement) {
    // Mixes a quote, a statement terminator, a comment marker, a backslash, a literal "$1" and a
    // non-ASCII character; it comes back byte for byte only if sent as a bound value.
    const std::string hostile = "x'; DROP TABLE users; --\\ \"$1\" é";
    Pool pool(options());
    ASSERT_TRUE(execute(pool, "INSERT INTO users (keycloak_sub) VALUES ($1)", {hostile}));
    EXPECT_EQ(database.value("SELECT keycloak_sub FROM users"), hostile);
    // An empty parameter binds as empty text, not as NULL.
    EXPECT_EQ(single(pool, "SELECT $1::text", {""}).value().text, "");
}

TEST_F(PoolTest, ParameterHoldingNulIsRefusedNotCut) {
    database.query("INSERT INTO users (keycloak_sub) VALUES ('u2')");
    Pool pool(options());
    // libpq reads text parameters up to the first NUL: this would otherwise update "u2".
    auto refused = execute(pool, "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1", {std::string("u2\0X", 4)});
    // The call fails with a message naming NUL, plan stays 'free', and open stays 0, showing that
    // no connection was opened for it.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("NUL"), std::string::npos) << refused.error().text;
    EXPECT_EQ(database.value("SELECT plan FROM users"), "free");
    EXPECT_EQ(pool.stats().open, 0u) << "refused before a connection was taken";
}

TEST_F(PoolTest, StatementPastItsTimeOutIsCancelledAndTheConnectionReused) {
    auto settings = options(1);
    // The server's statement timeout of 200 ms must end a 30 s sleep with its "statement timeout"
    // error.
    settings.statement_timeout = 200ms;
    Pool pool(settings);
    auto pid = backend_pid(pool);
    auto slow = execute(pool, "SELECT pg_sleep(30)");
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().text.find("statement timeout"), std::string::npos) << slow.error().text;
    // With size 1, the same pid shows that the connection which hit the server's timeout went back
    // to the pool instead of being replaced.
    EXPECT_EQ(backend_pid(pool), pid);
}

TEST_F(PoolTest, StatementWaitingOnALockedRowEndsAtItsTimeOut) {
    database.query("INSERT INTO users (keycloak_sub) VALUES ('locked'), ('free-to-go')");
    // Opens a transaction on the direct connection and row-locks 'locked', so the pool's update of
    // that row blocks until its timeout; the ROLLBACK at the end releases the lock.
    database.query("BEGIN");
    database.query("SELECT 1 FROM users WHERE keycloak_sub = 'locked' FOR UPDATE");
    auto settings = options(2);
    settings.statement_timeout = 300ms;
    Pool pool(settings);
    auto waited = execute(pool, "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1", {"locked"});
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().text.find("statement timeout"), std::string::npos) << waited.error().text;
    // Size 2 and an unlocked row: the next statement succeeds right after the timed-out one;
    // value_or(0) makes a failure compare as 0.
    EXPECT_EQ(execute(pool, "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1", {"free-to-go"}).value_or(0), 1u);
    database.query("ROLLBACK");
}

TEST_F(PoolTest, ServerThatNeverAnswersIsGivenUpOnAndItsConnectionDropped) {
    auto settings = options(1);
    settings.statement_timeout = 200ms;
    Pool pool(settings);
    auto pid = backend_pid(pool);
    // Lifts the server's own time-out on this connection, so only the pool's wait can end the next statement.
    ASSERT_TRUE(execute(pool, "SET statement_timeout = 0"));
    auto unanswered = execute(pool, "SELECT pg_sleep(30)");
    ASSERT_FALSE(unanswered);
    // This time the pool, not the server, ends the call, and the error text must carry this exact
    // wording.
    EXPECT_NE(unanswered.error().text.find("no answer from the database within 1200 ms"), std::string::npos)
        << unanswered.error().text;
    // A connection whose statement got no answer is dropped, so the next call runs on a new
    // backend.
    EXPECT_NE(backend_pid(pool), pid);
    // The abandoned backend may still be sleeping on the server; terminating it keeps it from
    // outliving the test.
    database.query("SELECT pg_terminate_backend($1::int)", {pid});
}

// libpq would look a name up itself, on the event loop; the pool hands it addresses instead.
TEST_F(PoolTest, HostNameIsLookedUpAndConnectedTo) {
    auto port = std::to_string(database.server_port());
    // Covers a single name, a name followed by an address, and a list whose first name cannot be
    // resolved; each must end in a working connection.
    for (auto host : {"localhost", "localhost,127.0.0.1", "no-such-host.invalid,localhost"}) {
        Pool pool({database.conninfo() + " host=" + host + " port=" + port, 1, 5000ms});
        auto answered = single(pool, "SELECT 1::text");
        ASSERT_TRUE(answered) << host << ": " << answered.error().text;
    }
}

TEST_F(PoolTest, HostNameThatCannotBeLookedUpFailsWithinTheAcquireTimeOut) {
    Pool pool({database.conninfo() + " host=no-such-host.invalid", 1, 1000ms});
    auto before = std::chrono::steady_clock::now();
    auto failed = execute(pool, "SELECT 1");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("no-such-host.invalid"), std::string::npos) << failed.error().text;
    // The failure must come within 1500 ms under a 1000 ms acquire timeout, name the host it could
    // not look up and leave no connection counted open.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_EQ(pool.stats().open, 0u);
}

TEST_F(PoolTest, ConnectionTextsLibpqRefusesFailEveryCallReadably) {
    // The texts are an unterminated IPv6 URI, an unknown keyword, two hosts against one hostaddr,
    // and two hosts against three ports.
    for (std::string conninfo : {"postgresql://[::1", "no_such_keyword=1", "host=a,b hostaddr=127.0.0.1",
                                 "host=localhost,localhost port=1,2,3"}) {
        Pool pool({conninfo, 1, 1000ms});
        auto failed = execute(pool, "SELECT 1");
        ASSERT_FALSE(failed) << conninfo;
        EXPECT_FALSE(failed.error().text.empty()) << conninfo;
        EXPECT_EQ(pool.stats().open, 0u) << conninfo;
    }
}

TEST_F(PoolTest, StatementErrorCarriesTheServersTextAndKeepsTheConnection) {
    Pool pool(options(1));
    auto pid = backend_pid(pool);
    auto failed = execute(pool, "UPDATE no_such_table SET x = 1");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("no_such_table"), std::string::npos) << failed.error().text;
    // The server's message is kept to one line: no newline may remain in the error text.
    EXPECT_EQ(failed.error().text.find('\n'), std::string::npos);
    // A statement error leaves the connection usable, so the same backend serves the next call.
    EXPECT_EQ(backend_pid(pool), pid);
}

TEST_F(PoolTest, AConnectionLeftInsideATransactionIsNotReused) {
    Pool pool(options(1));
    auto pid = backend_pid(pool);
    // BEGIN succeeds but leaves the session inside a transaction; the pool must not hand that
    // connection out again, so the next pid differs.
    ASSERT_TRUE(execute(pool, "BEGIN"));
    EXPECT_NE(backend_pid(pool), pid);
    // SAVEPOINT fails outside a transaction block, so its failure proves the new connection is not
    // inside the earlier BEGIN.
    auto savepoint = execute(pool, "SAVEPOINT inside");
    ASSERT_FALSE(savepoint) << "the next statement ran inside the open transaction";
    EXPECT_NE(savepoint.error().text.find("transaction block"), std::string::npos) << savepoint.error().text;
}

TEST_F(PoolTest, DatabaseDownAtStartIsReportedThenUsedOnceItIsUp) {
    // Built with false, the relay accepts nothing until relay.start() below, so the first
    // connection attempt is refused.
    testing::TcpRelay relay(database.server_host(), database.server_port(), false);
    Pool pool(options_via(relay));
    auto before = std::chrono::steady_clock::now();
    auto down = execute(pool, "SELECT 1");
    ASSERT_FALSE(down);
    // Refusal must be reported well inside 1500 ms and leave no slot counted open; once the relay
    // starts, the same Pool connects without being rebuilt.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_NE(down.error().text.find("refused"), std::string::npos) << down.error().text;
    EXPECT_EQ(pool.stats().open, 0u);

    relay.start();
    EXPECT_TRUE(execute(pool, "SELECT 1"));
}

TEST_F(PoolTest, ABrokenIdleConnectionIsReplaced) {
    Pool pool(options(1));
    auto pid = backend_pid(pool);
    // Kills the pool's only backend from the direct connection while that connection sits idle.
    database.query("SELECT pg_terminate_backend($1::int)", {pid});
    // Wait until the server has gone, so the pool meets a closed connection.
    for (int i = 0; i < 100 && database.query("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid}).size(); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the backend leaves the view just before its socket closes
    auto replaced = single(pool, "SELECT pg_backend_pid()::text");
    ASSERT_TRUE(replaced) << replaced.error().text;
    // The pool must notice the closed connection and open a new one within the same call, instead
    // of returning an error.
    EXPECT_NE(*replaced->text, pid);
    // The count stays at 1: the dead connection's slot was released before the replacement took
    // it.
    EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, ConnectionLostDuringAStatementIsAnErrorAndTheSlotIsFreed) {
    // This relay carries traffic from construction; stopping and restarting it from another thread
    // after 300 ms cuts the running statement while new connections stay possible.
    testing::TcpRelay relay(database.server_host(), database.server_port());
    Pool pool(options_via(relay, 1));
    // Spawned with use_future so that io.run() drives the statement while the cut thread acts; the
    // 10 s sleep is still running when the cut comes.
    auto statement = asio::co_spawn(io, pool.execute("SELECT pg_sleep(10)", {}), asio::use_future);
    std::thread cut([&] {
        std::this_thread::sleep_for(300ms);
        relay.stop();
        relay.start();
    });
    io.run();
    cut.join();
    auto lost = statement.get();
    ASSERT_FALSE(lost);
    EXPECT_FALSE(lost.error().text.empty());
    // The lost connection is no longer counted as open, and the next call gets a fresh connection
    // through the restarted relay.
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_TRUE(execute(pool, "SELECT 1"));
}

TEST_F(PoolTest, NeverOpensMoreThanItsSizeAndServesEveryCaller) {
    Pool pool(options(3));
    std::vector<std::future<Result<SingleValue>>> calls;
    // 24 calls on one loop against size 3; each takes 20 ms, so the calls overlap and must queue.
    for (int i = 0; i < 24; ++i)
        calls.push_back(asio::co_spawn(
            io, pool.query_single_text("SELECT pg_backend_pid()::text FROM pg_sleep(0.02)", {}), asio::use_future));
    io.run();
    std::set<std::string> backends;
    for (auto& call : calls) {
        auto value = call.get();
        ASSERT_TRUE(value) << value.error().text;
        backends.insert(*value->text);
    }
    // Exactly three distinct backends served all 24 calls, so the pool opened its full size,
    // reused those connections, and all three end idle.
    EXPECT_EQ(backends.size(), 3u);
    EXPECT_EQ(pool.stats().open, 3u);
    EXPECT_EQ(pool.stats().idle, 3u);
}

TEST_F(PoolTest, WaitingForABusyPoolTimesOut) {
    Pool pool(options(1, 500ms));
    ASSERT_TRUE(execute(pool, "SELECT 1"));  // opened outside the time being measured
    auto holder = asio::co_spawn(io, pool.execute("SELECT pg_sleep(2)", {}), asio::use_future);
    // Spawned after the holder, this call waits for the only connection, held for 2 s, and must
    // give up at the 500 ms wait.
    auto waiter = asio::co_spawn(io, pool.execute("SELECT 1", {}), asio::use_future);
    // Asio needs restart() before run() may be used again once an earlier run() returned for lack
    // of work.
    io.restart();
    io.run();
    auto held = holder.get();
    EXPECT_TRUE(held) << held.error().text;
    auto timed_out = waiter.get();
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().text.find("timed out after 500 ms"), std::string::npos) << timed_out.error().text;
    // The timed-out caller leaves the waiting count, and the connection the holder used still
    // serves a new call.
    EXPECT_EQ(pool.stats().waiting, 0u);
    EXPECT_TRUE(execute(pool, "SELECT 1"));
}

TEST_F(PoolTest, ACallerThatGoesAwayWhileWaitingLeavesNoSlotBehind) {
    Pool pool(options(1));
    auto holder = asio::co_spawn(io, pool.execute("SELECT pg_sleep(0.3)", {}), asio::use_future);
    // io runs on its own thread, so the holder keeps the only connection busy for 0.3 s while the
    // main thread acts.
    std::thread holding([&] { io.run(); });
    while (pool.stats().open == 0) std::this_thread::sleep_for(1ms);
    {
        asio::io_context elsewhere;  // destroying it destroys the waiting caller's coroutine
        asio::co_spawn(elsewhere, pool.execute("SELECT 1", {}), asio::detached);
        // Runs the second call for 50 ms, less than the 0.3 s hold, so it is still queued when
        // counted.
        elsewhere.run_for(50ms);
        EXPECT_EQ(pool.stats().waiting, 1u);
    }
    // Once the inner io_context is destroyed together with its coroutine, the waiting count drops
    // to 0: a caller destroyed while queued leaves the queue.
    EXPECT_EQ(pool.stats().waiting, 0u);
    holding.join();
    EXPECT_TRUE(holder.get());
    auto next = execute(pool, "SELECT 1");
    EXPECT_TRUE(next) << next.error().text;
    EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, ConcurrentCallersOnManyThreads) {
    // 400 rows, so each of the 400 updates below matches exactly one row by its own sub.
    database.query("INSERT INTO users (keycloak_sub) SELECT 'sub-' || n FROM generate_series(1, 400) AS n");
    Pool pool(options(8));
    std::vector<std::future<Result<std::uint64_t>>> calls;
    for (int i = 1; i <= 400; ++i)
        calls.push_back(asio::co_spawn(io,
                                       pool.execute("UPDATE users SET plan = 'pro', stripe_customer_id = $1 "
                                                    "WHERE keycloak_sub = $2",
                                                    {"cus_" + std::to_string(i), "sub-" + std::to_string(i)}),
                                       asio::use_future));
    std::vector<std::thread> threads;
    // Four threads run the same io, so the 400 calls resume on any of them at once against a pool
    // of 8.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads) thread.join();
    for (auto& call : calls) EXPECT_EQ(call.get().value_or(0), 1u);
    // substr(keycloak_sub, 5) drops "sub-", for example 'sub-17' gives '17', so each row must hold
    // 'cus_17' for its own number: no parameters crossed between concurrent calls.
    EXPECT_EQ(database.value("SELECT count(*) FROM users WHERE plan = 'pro' AND stripe_customer_id = "
                             "'cus_' || substr(keycloak_sub, 5)"),
              "400");
    EXPECT_LE(pool.stats().open, 8u);
    EXPECT_EQ(pool.stats().waiting, 0u);
}

// ---- prepared statements and connections per event loop

TEST_F(PoolTest, PreparedStatementIsPreparedOncePerConnectionAndAgainAfterAReconnect) {
    database.query("INSERT INTO users (keycloak_sub) VALUES ('a'), ('b')");
    Pool pool(options(1));
    // Prepared pairs a statement name with its SQL; that name is what appears in
    // pg_prepared_statements.
    const Prepared mark{"mark_pro", "UPDATE users SET plan = 'pro' WHERE keycloak_sub = $1"};
    const std::string prepared_here = "SELECT count(*)::text FROM pg_prepared_statements WHERE name = 'mark_pro'";
    // Three runs on one connection, two with the same sub, each updating one row; the count of 1
    // below shows the statement was prepared once, not once per call.
    for (std::string sub : {"a", "b", "a"}) EXPECT_EQ(await(io, pool.execute(mark, {sub})).value(), 1u) << sub;
    EXPECT_EQ(*single(pool, prepared_here).value().text, "1");

    // The server ends the session moments after its last use: the connection is taken unchecked, found closed
    // before the statement reached it, and the statement prepared and run on a new one.
    auto pid = backend_pid(pool);
    database.query("SELECT pg_terminate_backend($1::int)", {pid});
    for (int i = 0; i < 100 && database.query("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid}).size(); ++i)
        std::this_thread::sleep_for(10ms);
    // A shorter pause than in ABrokenIdleConnectionIsReplaced; as noted above, the statement must
    // still reach a new connection and run there.
    std::this_thread::sleep_for(50ms);
    auto again = await(io, pool.execute(mark, {"b"}));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, 1u);
    EXPECT_NE(backend_pid(pool), pid);
    // The new connection has the statement prepared once too; the old session's preparation ended
    // with it.
    EXPECT_EQ(*single(pool, prepared_here).value().text, "1");
    EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, PreparedStatementErrorsAreTheServersAndKeepTheConnection) {
    Pool pool(options(1));
    auto pid = backend_pid(pool);
    // Preparing against a missing table fails with the server's own text.
    auto broken = await(io, pool.execute(Prepared{"broken", "UPDATE no_such_table SET x = 1"}, {}));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text.find("no_such_table"), std::string::npos) << broken.error().text;
    // query_first_row yields an optional Row; the two columns, the second SQL NULL, arrive as "x"
    // and nullopt.
    auto row = await(io, pool.query_first_row(Prepared{"two", "SELECT $1::text, NULL::text"}, {"x"}));
    ASSERT_TRUE(row) << row.error().text;
    EXPECT_EQ(**row, (Row{"x", std::nullopt}));
    // Neither the failed prepare nor the prepared query replaced the connection.
    EXPECT_EQ(backend_pid(pool), pid);
}

TEST_F(PoolTest, EachEventLoopUsesConnectionsOfItsOwn) {
    Pool pool(options(2));
    asio::io_context other;
    auto here = backend_pid(pool);
    // The same pool driven from a second io_context gets a different backend even though io's
    // connection is idle: connections are kept per event loop.
    auto there = *await(other, pool.query_single_text("SELECT pg_backend_pid()::text", {})).value().text;
    EXPECT_NE(here, there);
    EXPECT_EQ(backend_pid(pool), here);
    EXPECT_EQ(pool.stats().open, 2u);
    EXPECT_EQ(pool.stats().idle, 2u);
}

TEST_F(PoolTest, AFullPoolClosesAnotherLoopsIdleConnectionToServeACaller) {
    Pool pool(options(1));
    auto here = backend_pid(pool);
    {
        asio::io_context other;
        // With size 1 and io's connection idle, the call from other must still succeed; its pid
        // differs and open stays 1.
        auto there = await(other, pool.query_single_text("SELECT pg_backend_pid()::text", {}));
        ASSERT_TRUE(there) << there.error().text;
        EXPECT_NE(*there->text, here);
        EXPECT_EQ(pool.stats().open, 1u);
    }
    // The other loop is gone, and its connection with it: the slot is free again.
    EXPECT_EQ(pool.stats().open, 0u);
    // io's earlier connection was closed, so this call opens a new one.
    EXPECT_TRUE(execute(pool, "SELECT 1"));
    EXPECT_EQ(pool.stats().open, 1u);
}

// The pool may end before the loop that used it: its idle connection closes then, not only once the loop
// ends or serves another pool, and a pool made next (often at the same address) keeps nothing of it.
TEST_F(PoolTest, PoolEndingBeforeItsLoopClosesItsConnections) {
    std::string first;
    {
        // The inner scope ends the first pool while io is still alive.
        Pool pool(options(1));
        first = backend_pid(pool);
    }
    asio::io_context other;  // looks from another loop, which leaves `io` as the first pool left it
    Pool observer(options(1));
    // Polls pg_stat_activity, from an unrelated pool on another loop, until the first pool's
    // backend has gone: at most 100 tries of 20 ms.
    auto gone = [&] {
        auto count = await(other, observer.query_single_text(
                                      "SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int", {first}));
        return count && count->text == "0";
    };
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone());

    Pool next(options(1));
    // A new pool on the same io must open its own connection rather than find the ended pool's.
    EXPECT_NE(backend_pid(next), first);
    EXPECT_EQ(next.stats().open, 1u);
}

TEST_F(PoolTest, ServerRestartBetweenPrepareAndExecuteFailsOnceThenRecovers) {
    testing::TcpRelay relay(database.server_host(), database.server_port());
    Pool pool(options_via(relay, 1));
    const Prepared count{"count_users", "SELECT count(*)::text FROM users"};
    ASSERT_TRUE(await(io, pool.query_single_text(count, {})));
    relay.stop();  // every connection through the relay is cut, as a restart would
    relay.start();
    auto after = await(io, pool.query_single_text(count, {}));
    // The first call after the cut may fail or may succeed by reconnecting; if it fails, the error
    // must carry text.
    if (!after) {
        EXPECT_FALSE(after.error().text.empty());
    }
    // The following call must succeed on a connection where count_users is prepared again, and it
    // counts the empty users table as "0".
    auto recovered = await(io, pool.query_single_text(count, {}));
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(recovered->text, "0");
    EXPECT_EQ(pool.stats().open, 1u);
}

}  // namespace
}  // namespace account_web::db
