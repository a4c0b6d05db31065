#include "db/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <mutex>

#include "base/no_throw.hpp"
#include "db/connect_params.hpp"

namespace account_web::db {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

struct ConnectionClose {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultClear>;

// libpq's messages end in a newline and may span lines; a log record wants one line.
std::string one_line(const char* message) {
    std::string text;
    bool pending_space = false;
    for (const char* c = message; c && *c; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t') {
            pending_space = !text.empty();
            continue;
        }
        if (pending_space && text.back() != ' ') text.push_back(' ');
        pending_space = false;
        text.push_back(*c);
    }
    return text.empty() ? std::string("unknown database error") : text;
}

std::string connection_error(PGconn* conn) { return one_line(PQerrorMessage(conn)); }

// A libpq socket watched by Asio for one wait. libpq owns the descriptor and closes it itself, so the
// watcher gives it back instead of closing it.
class WatchedSocket {
public:
    WatchedSocket(const asio::any_io_executor& executor, int fd) : descriptor_(executor) {
        boost::system::error_code ec;
        descriptor_.assign(fd, ec);
        watching_ = !ec;
    }
    ~WatchedSocket() {
        if (watching_) descriptor_.release();
    }
    bool watching() const { return watching_; }
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;
    asio::posix::stream_descriptor& descriptor() { return descriptor_; }

private:
    asio::posix::stream_descriptor descriptor_;
    bool watching_ = false;
};

enum class Readiness { readable, writable, timed_out, failed };

using Wait = asio::posix::descriptor_base::wait_type;

// Waits until libpq's socket is ready for `wait` (or, with `also_readable`, for reading too), or the deadline.
awaitable<Readiness> wait_socket(PGconn* conn, Wait wait, Clock::time_point deadline, bool also_readable = false) {
    int fd = PQsocket(conn);
    if (fd < 0) co_return Readiness::failed;
    auto executor = co_await asio::this_coro::executor;
    WatchedSocket socket(executor, fd);
    if (!socket.watching()) co_return Readiness::failed;
    auto& descriptor = socket.descriptor();
    auto ready = wait == Wait::wait_read ? Readiness::readable : Readiness::writable;
    auto outcome = [&](const std::tuple<boost::system::error_code>& result, Readiness when_ok) {
        return std::get<0>(result) ? Readiness::failed : when_ok;
    };
    asio::steady_timer timer(executor, deadline);
    if (also_readable) {
        auto first = co_await (descriptor.async_wait(Wait::wait_write, no_throw) ||
                               descriptor.async_wait(Wait::wait_read, no_throw) || timer.async_wait(no_throw));
        if (first.index() == 2) co_return Readiness::timed_out;
        co_return first.index() == 0 ? outcome(std::get<0>(first), Readiness::writable)
                                     : outcome(std::get<1>(first), Readiness::readable);
    }
    auto first = co_await (descriptor.async_wait(wait, no_throw) || timer.async_wait(no_throw));
    if (first.index() == 1) co_return Readiness::timed_out;
    co_return outcome(std::get<0>(first), ready);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return "timed out after " + std::to_string(timeout.count()) + " ms waiting for a database connection";
}

// Server notices are not errors; libpq would print them on standard error.
void ignore_notice(void*, const char*) {}

// Beyond the statement time-out the server cancels the statement itself; this much longer without any answer
// means the server or the network is gone.
constexpr std::chrono::milliseconds unanswered_grace{1000};

std::string no_answer_text(std::chrono::milliseconds timeout) {
    return "no answer from the database within " + std::to_string((timeout + unanswered_grace).count()) + " ms";
}

bool holds_nul(const std::vector<std::string>& params) {
    return std::ranges::any_of(params, [](const std::string& param) { return param.find('\0') != std::string::npos; });
}

awaitable<Result<void>> send_statement(PGconn* conn, const std::string& sql, const std::vector<std::string>& params,
                                       Clock::time_point deadline, std::chrono::milliseconds timeout) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (auto& param : params) values.push_back(param.c_str());
    // No types, lengths or formats: every parameter goes as text and the server infers its type.
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0))
        co_return fail(connection_error(conn));
    for (;;) {
        int flushed = PQflush(conn);
        if (flushed == 0) co_return Result<void>{};
        if (flushed < 0) co_return fail(connection_error(conn));
        // libpq asks to wait for either direction: the server may be answering while we still write.
        auto readiness = co_await wait_socket(conn, Wait::wait_write, deadline, true);
        if (readiness == Readiness::timed_out) co_return fail(no_answer_text(timeout));
        if (readiness == Readiness::failed) co_return fail("lost the database connection");
        if (readiness == Readiness::readable && !PQconsumeInput(conn)) co_return fail(connection_error(conn));
    }
}

// Reads every result of the statement (libpq needs them all before the connection is free again) and
// keeps the first.
awaitable<Result<PgResult>> receive_results(PGconn* conn, Clock::time_point deadline,
                                            std::chrono::milliseconds timeout) {
    PgResult first;
    std::optional<std::string> error;
    for (;;) {
        while (PQisBusy(conn)) {
            auto readiness = co_await wait_socket(conn, Wait::wait_read, deadline);
            if (readiness == Readiness::timed_out) co_return fail(no_answer_text(timeout));
            if (readiness == Readiness::failed) co_return fail("lost the database connection");
            if (!PQconsumeInput(conn)) co_return fail(connection_error(conn));
        }
        PgResult result(PQgetResult(conn));
        if (!result) break;
        auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error)
            error = one_line(PQresultErrorMessage(result.get()));
        if (!first) first = std::move(result);
    }
    if (error) co_return fail(std::move(*error));
    if (!first) co_return fail(connection_error(conn));
    co_return std::move(first);
}

// The connection's statement time-out, set once per connection, so the server ends a statement that waits
// too long (a lock held elsewhere, say) and the connection is still clean afterwards.
awaitable<Result<void>> set_statement_timeout(PGconn* conn, const PoolOptions& options, Clock::time_point deadline) {
    auto statement = "SET statement_timeout = " + std::to_string(options.statement_timeout.count());
    auto sent = co_await send_statement(conn, statement, {}, deadline, options.statement_timeout);
    std::optional<Error> error;
    if (!sent) error = sent.error();
    if (sent) {
        auto result = co_await receive_results(conn, deadline, options.statement_timeout);
        if (!result) error = result.error();
    }
    // Still part of opening the connection, so running out of time is the acquire time-out.
    if (error && Clock::now() >= deadline) co_return fail(timeout_text(options.acquire_timeout));
    if (error) co_return std::unexpected(*error);
    co_return Result<void>{};
}

struct KeywordValues {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
};

// Views of `params` in PQconnectStartParams' form (null-terminated arrays).
KeywordValues keyword_values(const ConnectParams& params) {
    KeywordValues arrays;
    for (auto& [keyword, value] : params.entries) {
        arrays.keywords.push_back(keyword.c_str());
        arrays.values.push_back(value.c_str());
    }
    arrays.keywords.push_back(nullptr);
    arrays.values.push_back(nullptr);
    return arrays;
}

awaitable<Result<Connection>> open_connection(const PoolOptions& options, const Result<ConnectParams>& parsed,
                                              Clock::time_point deadline) {
    if (!parsed) co_return std::unexpected(parsed.error());
    // libpq would look a host name up itself, blocking the event loop for as long as the resolver takes.
    auto params = co_await with_resolved_hosts(*parsed, deadline);
    if (!params) co_return std::unexpected(params.error());
    auto arrays = keyword_values(*params);
    Connection conn(PQconnectStartParams(arrays.keywords.data(), arrays.values.data(), 0));
    if (!conn) co_return fail("cannot allocate a database connection");
    if (PQstatus(conn.get()) == CONNECTION_BAD) co_return fail(connection_error(conn.get()));
    // libpq's protocol: start as if PQconnectPoll had asked to wait for writing.
    auto polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) co_return fail(connection_error(conn.get()));
        auto wait = polling == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write;
        auto readiness = co_await wait_socket(conn.get(), wait, deadline);
        if (readiness == Readiness::timed_out) co_return fail(timeout_text(options.acquire_timeout));
        if (readiness == Readiness::failed) co_return fail("lost the database connection while connecting");
        polling = PQconnectPoll(conn.get());
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) co_return fail(connection_error(conn.get()));
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    auto timeout_set = co_await set_statement_timeout(conn.get(), options, deadline);
    if (!timeout_set) co_return std::unexpected(timeout_set.error());
    co_return std::move(conn);
}

// An idle connection may have been closed by the server (restart, terminated backend, idle time-out) since
// its last use: the server then sends a last error and closes, both waiting to be read.
bool still_usable(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
    for (int reads = 0; reads < 8; ++reads) {
        pollfd watch{PQsocket(conn), POLLIN, 0};
        int ready = ::poll(&watch, 1, 0);
        if (ready == 0) return PQstatus(conn) == CONNECTION_OK && !PQisBusy(conn);
        if (ready < 0 || (watch.revents & (POLLERR | POLLNVAL))) return false;
        if (!PQconsumeInput(conn) || (watch.revents & POLLHUP)) return false;
        while (PGnotify* notice = PQnotifies(conn)) PQfreemem(notice);
    }
    return false;
}

}  // namespace

// One caller waiting for a connection. The releasing side hands over under the pool's lock and then
// signals the waiter, from whatever thread it runs on; the signal is kept if the waiter is not yet waiting.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;
    Connection connection;  // granted without one: a free slot in which to open a connection
};

struct Pool::Shared {
    explicit Shared(PoolOptions pool_options)
        : options(std::move(pool_options)), connect_params(parse_conninfo(options.conninfo)) {}

    const PoolOptions options;
    const Result<ConnectParams> connect_params;  // a fault in them is reported by every acquire
    mutable std::mutex mutex;
    std::vector<Connection> idle;
    std::size_t open = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;

    // Takes back a leased slot: a reusable connection goes to the first waiter or the idle list; otherwise
    // the slot itself goes to the first waiter, or is freed.
    void give_back(Connection connection) {
        std::lock_guard lock(mutex);
        if (!waiters.empty()) {
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            waiter->granted = true;
            waiter->connection = std::move(connection);
            waiter->wake.try_send(boost::system::error_code{});
            return;
        }
        if (connection)
            idle.push_back(std::move(connection));
        else
            --open;
    }
};

namespace {

// A connection (or a slot being filled) lent to one statement. Unless the statement ended cleanly,
// the connection is closed rather than reused.
class Lease {
public:
    Lease(std::shared_ptr<Pool::Shared> pool, Connection connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (!pool_) return;
        if (!reusable_) connection_.reset();
        pool_->give_back(std::move(connection_));
    }

    PGconn* get() const { return connection_.get(); }
    void set_connection(Connection connection) { connection_ = std::move(connection); }
    void mark_reusable() {
        reusable_ = connection_ && PQstatus(get()) == CONNECTION_OK && PQtransactionStatus(get()) == PQTRANS_IDLE;
    }

private:
    std::shared_ptr<Pool::Shared> pool_;
    Connection connection_;
    bool reusable_ = false;
};

// A caller's place in the queue for a connection. Leaving it without taking what was handed over (time-out,
// or the caller's coroutine destroyed while waiting) withdraws the place or passes the slot on.
class QueuedWaiter {
public:
    QueuedWaiter(std::shared_ptr<Pool::Shared> pool, std::shared_ptr<Waiter> waiter)
        : pool_(std::move(pool)), waiter_(std::move(waiter)) {}
    QueuedWaiter(const QueuedWaiter&) = delete;
    QueuedWaiter& operator=(const QueuedWaiter&) = delete;
    ~QueuedWaiter() {
        if (!waiter_) return;
        Connection unused;
        {
            std::lock_guard lock(pool_->mutex);
            if (!waiter_->granted) {
                std::erase(pool_->waiters, waiter_);
                return;
            }
            unused = std::move(waiter_->connection);
        }
        pool_->give_back(std::move(unused));
    }

    auto& signal() { return waiter_->wake; }

    // The slot handed over (holding a connection, or empty for one to be opened); nothing if none came.
    std::optional<Connection> take() {
        std::lock_guard lock(pool_->mutex);
        if (!waiter_->granted) return std::nullopt;
        auto connection = std::move(waiter_->connection);
        waiter_.reset();
        return connection;
    }

private:
    std::shared_ptr<Pool::Shared> pool_;
    std::shared_ptr<Waiter> waiter_;
};

awaitable<Result<Lease>> acquire(std::shared_ptr<Pool::Shared> pool) {
    auto deadline = Clock::now() + pool->options.acquire_timeout;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    Connection connection;
    {
        std::lock_guard lock(pool->mutex);
        if (!pool->idle.empty()) {
            connection = std::move(pool->idle.back());
            pool->idle.pop_back();
        } else if (pool->open < pool->options.size) {
            ++pool->open;
        } else {
            waiter = std::make_shared<Waiter>(executor);
            pool->waiters.push_back(waiter);
        }
    }
    if (waiter) {
        QueuedWaiter place(pool, std::move(waiter));
        asio::steady_timer timer(executor, deadline);
        co_await (place.signal().async_receive(no_throw) || timer.async_wait(no_throw));
        auto granted = place.take();
        if (!granted) co_return fail(timeout_text(pool->options.acquire_timeout));
        connection = std::move(*granted);
    }
    // From here the lease owns a slot, so every road out returns it.
    Lease lease(pool, nullptr);
    if (connection && still_usable(connection.get())) {
        lease.set_connection(std::move(connection));
    } else {
        connection.reset();
        auto opened = co_await open_connection(pool->options, pool->connect_params, deadline);
        if (!opened) co_return std::unexpected(opened.error());
        lease.set_connection(std::move(*opened));
    }
    co_return std::move(lease);
}

awaitable<Result<PgResult>> run_statement(std::shared_ptr<Pool::Shared> pool, std::string_view sql,
                                          std::vector<std::string> params) {
    if (holds_nul(params)) co_return fail("a statement parameter holds a NUL byte, which text cannot hold");
    auto lease = co_await acquire(pool);
    if (!lease) co_return std::unexpected(lease.error());
    auto timeout = pool->options.statement_timeout;
    auto deadline = Clock::now() + timeout + unanswered_grace;
    auto sent = co_await send_statement(lease->get(), std::string(sql), params, deadline, timeout);
    if (!sent) co_return std::unexpected(sent.error());
    auto result = co_await receive_results(lease->get(), deadline, timeout);
    // A statement given up on is still running on that connection, so it is not clean and is dropped.
    lease->mark_reusable();
    co_return std::move(result);
}

std::uint64_t affected_rows(PGresult* result) {
    std::string_view text = PQcmdTuples(result);
    std::uint64_t count = 0;
    std::from_chars(text.data(), text.data() + text.size(), count);
    return count;
}

}  // namespace

Pool::Pool(PoolOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

Pool::~Pool() = default;

awaitable<Result<std::uint64_t>> Pool::execute(std::string_view sql, std::vector<std::string> params) {
    auto result = co_await run_statement(shared_, sql, std::move(params));
    if (!result) co_return std::unexpected(result.error());
    co_return affected_rows(result->get());
}

awaitable<Result<SingleValue>> Pool::query_single_text(std::string_view sql, std::vector<std::string> params) {
    auto result = co_await run_statement(shared_, sql, std::move(params));
    if (!result) co_return std::unexpected(result.error());
    PGresult* rows = result->get();
    if (PQntuples(rows) == 0) co_return SingleValue{};
    if (PQnfields(rows) < 1) co_return fail("the statement returned no column");
    if (PQgetisnull(rows, 0, 0)) co_return SingleValue{.row_found = true, .text = std::nullopt};
    co_return SingleValue{.row_found = true, .text = std::string(PQgetvalue(rows, 0, 0), PQgetlength(rows, 0, 0))};
}

awaitable<Result<std::optional<Row>>> Pool::query_first_row(std::string_view sql, std::vector<std::string> params) {
    auto result = co_await run_statement(shared_, sql, std::move(params));
    if (!result) co_return std::unexpected(result.error());
    PGresult* rows = result->get();
    if (PQntuples(rows) == 0) co_return std::optional<Row>{};
    Row row;
    for (int column = 0; column < PQnfields(rows); ++column) {
        if (PQgetisnull(rows, 0, column))
            row.emplace_back();
        else
            row.emplace_back(std::string(PQgetvalue(rows, 0, column), PQgetlength(rows, 0, column)));
    }
    co_return std::optional<Row>(std::move(row));
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(shared_->mutex);
    return {shared_->open, shared_->idle.size(), shared_->waiters.size()};
}

}  // namespace account_web::db
