#include "db/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <mutex>

#include "base/loop_local.hpp"
#include "base/no_throw.hpp"
#include "base/wakeup.hpp"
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

// A libpq socket watched by Asio for one wait, while connecting: libpq may switch sockets between the
// addresses it tries. libpq owns the descriptor and closes it itself, so the watcher gives it back.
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

// The reactor reports a registered socket edge-triggered: readiness it saw while nothing of ours waited on the
// socket is not reported again. A wait is therefore queued with the reactor at once, before this thread returns
// to it (see first_of), and, for loops run by several threads, ends at least this often so the caller asks
// libpq, which reads what is there; a wake-up with nothing to read is harmless.
constexpr std::chrono::milliseconds recheck_interval{50};

template <typename Handler>
struct Race {
    explicit Race(Handler completion) : handler(std::move(completion)) {}
    // Held while the waits are started: on a loop run by several threads one may end before the others are
    // started, and cancelling them must wait until they are, or a late one would stay queued.
    std::mutex starting;
    bool decided = false;
    Handler handler;
};

// The first of: the socket ready for `wait` (and, with `also_readable`, for reading), or the timer. Every
// wait is started right here, in one operation; the first to end cancels the others, which then touch
// nothing, and gives the outcome.
template <typename Token>
auto async_first_of(asio::posix::stream_descriptor& descriptor, Wait wait, bool also_readable,
                    asio::steady_timer& timer, Readiness when_timer, Token&& token) {
    return asio::async_initiate<Token, void(Readiness)>(
        [&descriptor, &timer, wait, also_readable, when_timer](auto handler) {
            auto executor = asio::get_associated_executor(handler, descriptor.get_executor());
            auto race = std::make_shared<Race<decltype(handler)>>(std::move(handler));
            auto decide = [race, &descriptor, &timer](Readiness outcome) {
                {
                    std::lock_guard lock(race->starting);
                    if (std::exchange(race->decided, true)) return;
                    boost::system::error_code ignored;
                    timer.cancel();
                    descriptor.cancel(ignored);
                }
                std::move(race->handler)(outcome);
            };
            auto on_ready = [decide](Readiness ready) {
                return [decide, ready](const boost::system::error_code& ec) { decide(ec ? Readiness::failed : ready); };
            };
            auto ready = wait == Wait::wait_read ? Readiness::readable : Readiness::writable;
            std::lock_guard lock(race->starting);
            descriptor.async_wait(wait, asio::bind_executor(executor, on_ready(ready)));
            if (also_readable)
                descriptor.async_wait(Wait::wait_read, asio::bind_executor(executor, on_ready(Readiness::readable)));
            timer.async_wait(asio::bind_executor(
                executor, [decide, when_timer](const boost::system::error_code&) { decide(when_timer); }));
        },
        token);
}

// Waits until the socket is ready for `wait` (or, with `also_readable`, for reading too), the deadline, or the
// next re-check, which reads as ready.
awaitable<Readiness> wait_on(asio::posix::stream_descriptor& descriptor, Wait wait, Clock::time_point deadline,
                             bool also_readable = false, bool recheck = false) {
    auto now = Clock::now();
    if (now >= deadline) co_return Readiness::timed_out;
    bool recheck_first = recheck && now + recheck_interval < deadline;
    asio::steady_timer timer(descriptor.get_executor(), recheck_first ? now + recheck_interval : deadline);
    auto when_timer = !recheck_first            ? Readiness::timed_out
                      : wait == Wait::wait_read ? Readiness::readable
                                                : Readiness::writable;
    co_return co_await async_first_of(descriptor, wait, also_readable, timer, when_timer, asio::use_awaitable);
}

// Waits on libpq's current socket, registered for this one wait (while connecting).
awaitable<Readiness> wait_socket(PGconn* conn, Wait wait, Clock::time_point deadline) {
    int fd = PQsocket(conn);
    if (fd < 0) co_return Readiness::failed;
    WatchedSocket socket(co_await asio::this_coro::executor, fd);
    if (!socket.watching()) co_return Readiness::failed;
    co_return co_await wait_on(socket.descriptor(), wait, deadline);
}

// An open connection: libpq's handle, its socket registered with the reactor of the event loop that opened it
// for as long as the connection lives, and the statements prepared on it.
class PooledConnection {
public:
    PooledConnection(Connection conn, const asio::any_io_executor& executor)
        : conn_(std::move(conn)), socket_(executor) {
        boost::system::error_code ec;
        socket_.assign(PQsocket(conn_.get()), ec);
        registered_ = !ec;
    }
    ~PooledConnection() {
        // libpq owns the descriptor and closes it in PQfinish, after the reactor has let go of it.
        if (registered_) socket_.release();
    }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    PGconn* get() const { return conn_.get(); }
    bool registered() const { return registered_; }
    asio::posix::stream_descriptor& socket() { return socket_; }

    const std::string* prepared(std::string_view name) const {
        auto found = std::ranges::find(prepared_, name);
        return found == prepared_.end() ? nullptr : &*found;
    }
    const std::string& mark_prepared(std::string_view name) { return prepared_.emplace_back(name); }

    void mark_idle() { idle_since_ = Clock::now(); }
    // A connection used moments ago is taken as it is; one idle for longer is checked before reuse (see
    // still_usable), since the server may have closed it meanwhile.
    bool idle_long(Clock::time_point now) const { return now - idle_since_ > check_after_idle; }

private:
    static constexpr std::chrono::seconds check_after_idle{1};

    Connection conn_;
    asio::posix::stream_descriptor socket_;
    bool registered_ = false;
    std::vector<std::string> prepared_;
    Clock::time_point idle_since_{};
};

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

// What a statement needs sent: its text with parameters, or the name it was prepared under.
struct Send {
    const std::string* prepared_name = nullptr;  // set: run the prepared statement of that name
    std::string_view sql;
};

awaitable<Result<void>> flush(PooledConnection& connection, Clock::time_point deadline,
                              std::chrono::milliseconds timeout) {
    PGconn* conn = connection.get();
    for (;;) {
        int flushed = PQflush(conn);
        if (flushed == 0) co_return Result<void>{};
        if (flushed < 0) co_return fail(connection_error(conn));
        // libpq asks to wait for either direction: the server may be answering while we still write.
        auto readiness = co_await wait_on(connection.socket(), Wait::wait_write, deadline, true, true);
        if (readiness == Readiness::timed_out) co_return fail(no_answer_text(timeout));
        if (readiness == Readiness::failed) co_return fail("lost the database connection");
        if (readiness == Readiness::readable && !PQconsumeInput(conn)) co_return fail(connection_error(conn));
    }
}

awaitable<Result<void>> send_statement(PooledConnection& connection, const Send& statement,
                                       const std::vector<std::string>& params, Clock::time_point deadline,
                                       std::chrono::milliseconds timeout) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (auto& param : params) values.push_back(param.c_str());
    // No types, lengths or formats: every parameter goes as text and the server infers its type.
    int sent = statement.prepared_name
                   ? PQsendQueryPrepared(connection.get(), statement.prepared_name->c_str(),
                                         static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)
                   : PQsendQueryParams(connection.get(), std::string(statement.sql).c_str(),
                                       static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    if (!sent) co_return fail(connection_error(connection.get()));
    co_return co_await flush(connection, deadline, timeout);
}

// How a statement's results ended, as far as a caller deciding whether to repeat it cares.
struct Received {
    Result<PgResult> result;
    // The server had ended the session before the statement took effect: its first answer was the notice of
    // an operator or server shutdown (SQLSTATE class 57P), or nothing at all came.
    bool never_applied = false;
};

bool is_shutdown_notice(PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && std::string_view(state).starts_with("57P");
}

// Reads every result of the statement (libpq needs them all before the connection is free again) and
// keeps the first.
awaitable<Received> receive_results(PooledConnection& connection, Clock::time_point deadline,
                                    std::chrono::milliseconds timeout) {
    PGconn* conn = connection.get();
    PgResult first;
    std::optional<std::string> error;
    for (;;) {
        while (PQisBusy(conn)) {
            auto readiness = co_await wait_on(connection.socket(), Wait::wait_read, deadline, false, true);
            if (readiness == Readiness::timed_out) co_return Received{fail(no_answer_text(timeout))};
            if (readiness == Readiness::failed) co_return Received{fail("lost the database connection")};
            if (!PQconsumeInput(conn))
                co_return Received{fail(connection_error(conn)), first && is_shutdown_notice(first.get())};
        }
        PgResult result(PQgetResult(conn));
        if (!result) break;
        auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error)
            error = one_line(PQresultErrorMessage(result.get()));
        if (!first) first = std::move(result);
    }
    if (error) co_return Received{fail(std::move(*error)), is_shutdown_notice(first.get())};
    if (!first) co_return Received{fail(connection_error(conn))};
    co_return Received{std::move(first)};
}

awaitable<Result<PgResult>> run_on(PooledConnection& connection, const Send& statement,
                                   const std::vector<std::string>& params, Clock::time_point deadline,
                                   std::chrono::milliseconds timeout, bool* never_applied = nullptr) {
    auto sent = co_await send_statement(connection, statement, params, deadline, timeout);
    if (!sent) {
        if (never_applied) *never_applied = true;
        co_return std::unexpected(sent.error());
    }
    auto received = co_await receive_results(connection, deadline, timeout);
    if (never_applied) *never_applied = received.never_applied;
    co_return std::move(received.result);
}

// The connection's statement time-out, set once per connection, so the server ends a statement that waits
// too long (a lock held elsewhere, say) and the connection is still clean afterwards. A SET rather than the
// start-up packet's `options`, which connection poolers in front of PostgreSQL commonly refuse.
awaitable<Result<void>> set_statement_timeout(PooledConnection& connection, const PoolOptions& options,
                                              Clock::time_point deadline) {
    auto statement = "SET statement_timeout = " + std::to_string(options.statement_timeout.count());
    // Named: g++ 12 can destroy a braced temporary in a co_await expression twice.
    const Send send{nullptr, statement};
    const std::vector<std::string> no_params;
    auto done = co_await run_on(connection, send, no_params, deadline, options.statement_timeout);
    // Still part of opening the connection, so running out of time is the acquire time-out.
    if (!done && Clock::now() >= deadline) co_return fail(timeout_text(options.acquire_timeout));
    if (!done) co_return std::unexpected(done.error());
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

using Owned = std::unique_ptr<PooledConnection>;

awaitable<Result<Owned>> open_connection(const PoolOptions& options, const Result<ConnectParams>& parsed,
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
    auto connection = std::make_unique<PooledConnection>(std::move(conn), co_await asio::this_coro::executor);
    if (!connection->registered()) co_return fail("cannot watch the database connection's socket");
    auto timeout_set = co_await set_statement_timeout(*connection, options, deadline);
    if (!timeout_set) co_return std::unexpected(timeout_set.error());
    co_return std::move(connection);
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

// One event loop's idle connections. Its own loop takes and returns them; another thread takes the lock only
// to close one when the pool is full and that thread's loop has none.
struct Shard {
    std::mutex mutex;
    std::vector<Owned> idle;
    bool closed = false;   // its event loop or the pool is gone: connections given back are closed
    std::size_t open = 0;  // connections of this loop, idle, leased or being opened; under the pool's lock

    Owned take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return nullptr;
        auto connection = std::move(idle.back());
        idle.pop_back();
        return connection;
    }
    // Gives the connection back unless the shard is closed.
    Owned put(Owned connection) {
        std::lock_guard lock(mutex);
        if (closed) return connection;
        idle.push_back(std::move(connection));
        return nullptr;
    }
    // Closes the idle connections and frees their slots in the pool, and any connection given back later;
    // called when the loop shuts down and when the pool ends, whichever comes first, the other finding none.
    void close();

    std::weak_ptr<Pool::Shared> pool;  // set once, when the shard is made for the pool
};

}  // namespace

// One caller waiting for a connection. The releasing side hands over under the pool's lock and then
// signals the waiter, from whatever thread it runs on; the signal is kept if the waiter is not yet waiting.
struct Waiter {
    Waiter(const asio::any_io_executor& executor, std::shared_ptr<Shard> shard)
        : wake(executor), home(std::move(shard)) {}
    Wakeup wake;
    std::shared_ptr<Shard> home;  // a connection handed over must belong to the waiter's event loop
    bool granted = false;
    Owned connection;  // granted without one: a free slot in which to open a connection
};

struct Pool::Shared : std::enable_shared_from_this<Pool::Shared> {
    explicit Shared(PoolOptions pool_options)
        : options(std::move(pool_options)), connect_params(parse_conninfo(options.conninfo)) {}

    const PoolOptions options;
    const Result<ConnectParams> connect_params;  // a fault in them is reported by every acquire
    // The rest is the slow path's: opening, making room, queueing and handing over.
    mutable std::mutex mutex;
    std::size_t open = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::atomic<std::size_t> waiting{0};  // waiters.size(), readable without the lock
    std::vector<std::weak_ptr<Shard>> shards;

    // Under the lock: how many connections a loop may keep while other loops want some. Below it, a loop
    // may have another loop's idle connection closed to open one of its own; at it, its callers wait for its
    // own connections, so a busy pool does not trade connections back and forth between loops.
    std::size_t fair_share() const {
        auto loops = std::ranges::count_if(shards, [](auto& weak) { return !weak.expired(); });
        return std::max<std::size_t>(1, (options.size + loops - 1) / std::max<std::size_t>(1, loops));
    }

    // Under the lock: who gets a slot of `home`'s loop. A waiter on a loop below its share comes first while
    // `home` holds more than its share, so no loop waits out another's backlog; then a waiter on `home`'s own
    // loop; then (with `any_loop`, for a slot that is free anyway) the first of all, else one below its share.
    std::deque<std::shared_ptr<Waiter>>::iterator waiter_for(const Shard& home, bool any_loop) {
        auto share = fair_share();
        auto below_share = [&](auto& waiter) { return waiter->home.get() != &home && waiter->home->open < share; };
        auto starving = std::ranges::find_if(waiters, below_share);
        if (home.open > share && starving != waiters.end()) return starving;
        auto same = std::ranges::find_if(waiters, [&](auto& waiter) { return waiter->home.get() == &home; });
        if (same != waiters.end()) return same;
        return any_loop ? waiters.begin() : starving;
    }

    // Under the lock: hands `home`'s slot to the waiter at `at`, with `connection` when both are on one loop.
    void grant(std::deque<std::shared_ptr<Waiter>>::iterator at, Shard& home, Owned& connection) {
        auto waiter = std::move(*at);
        waiters.erase(at);
        waiting.store(waiters.size());
        waiter->granted = true;
        if (waiter->home.get() == &home) {
            waiter->connection = std::move(connection);
        } else {
            --home.open;
            ++waiter->home->open;
        }
        waiter->wake.wake();
    }

    // Takes back a leased slot whose connection was dropped: it goes to a waiter (of its own loop first), or is
    // freed.
    void release_slot(Shard& home) {
        Owned none;
        std::lock_guard lock(mutex);
        if (!waiters.empty()) return grant(waiter_for(home, true), home, none);
        --open;
        --home.open;
    }

    // After a connection went back to `home` while callers wait: a waiter on the same loop gets it; one on a
    // loop below its share gets its slot, the connection being closed.
    void serve_waiter_from(Shard& home) {
        Owned handed;  // closed outside the lock when it goes to another loop
        std::lock_guard lock(mutex);
        auto waiter = waiter_for(home, false);
        if (waiter == waiters.end()) return;
        handed = home.take();
        if (handed) grant(waiter, home, handed);  // else taken meanwhile: its taker serves itself
    }

    // Under the lock: an idle connection of a loop holding more than its share (of any loop, for a loop that
    // holds none), whose slot moves to `home`.
    Owned take_idle_for(Shard& home) {
        auto share = fair_share();
        if (home.open >= share) return nullptr;
        for (auto& weak : shards) {
            auto shard = weak.lock();
            if (!shard || shard.get() == &home || (shard->open <= share && home.open > 0)) continue;
            if (auto connection = shard->take()) {
                --shard->open;
                ++home.open;
                return connection;
            }
        }
        return nullptr;
    }
};

namespace {

void Shard::close() {
    std::vector<Owned> closing;
    {
        std::lock_guard lock(mutex);
        closed = true;
        closing.swap(idle);
    }
    auto owner = pool.lock();
    for (auto& connection : closing) {
        connection.reset();
        if (owner) owner->release_slot(*this);
    }
}

// The shard of the caller's event loop, kept by the loop (base::LoopLocal) so that its idle connections'
// sockets leave the loop's reactor while it still runs.
std::shared_ptr<Shard> shard_of(const asio::any_io_executor& executor, const std::shared_ptr<Pool::Shared>& pool) {
    return LoopLocal<Shard>::of(executor, *pool, [&](const std::shared_ptr<Shard>& shard) {
        shard->pool = pool;
        std::lock_guard lock(pool->mutex);
        std::erase_if(pool->shards, [](auto& weak) { return weak.expired(); });
        pool->shards.push_back(shard);
    });
}

// A connection (or a slot being filled) lent to one statement. Unless the statement ended cleanly,
// the connection is closed rather than reused.
class Lease {
public:
    Lease(std::shared_ptr<Pool::Shared> pool, std::shared_ptr<Shard> home)
        : pool_(std::move(pool)), home_(std::move(home)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (!pool_) return;
        if (reusable_) {
            connection_->mark_idle();
            auto refused = home_->put(std::move(connection_));
            if (!refused) {
                if (pool_->waiting.load() > 0) pool_->serve_waiter_from(*home_);
                return;
            }
        }
        connection_.reset();
        pool_->release_slot(*home_);
    }

    PooledConnection& connection() const { return *connection_; }
    PGconn* get() const { return connection_->get(); }
    void set_connection(Owned connection, bool verified) {
        connection_ = std::move(connection);
        verified_ = verified;
    }
    // Opened or checked for this statement, rather than taken as it was left moments ago.
    bool verified() const { return verified_; }
    void mark_reusable() {
        reusable_ = connection_ && PQstatus(get()) == CONNECTION_OK && PQtransactionStatus(get()) == PQTRANS_IDLE;
    }

private:
    std::shared_ptr<Pool::Shared> pool_;
    std::shared_ptr<Shard> home_;
    Owned connection_;
    bool verified_ = false;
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
        Owned unused;
        {
            std::lock_guard lock(pool_->mutex);
            if (!waiter_->granted) {
                std::erase(pool_->waiters, waiter_);
                pool_->waiting.store(pool_->waiters.size());
                return;
            }
            unused = std::move(waiter_->connection);
        }
        Lease passed_on(pool_, waiter_->home);
        if (unused) {
            passed_on.set_connection(std::move(unused), false);
            passed_on.mark_reusable();
        }
    }

    auto& signal() { return waiter_->wake; }

    // The slot handed over (holding a connection, or empty for one to be opened); nothing if none came.
    std::optional<Owned> take() {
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

// A slot from the slow path: a free one, or one made by closing another loop's idle connection; otherwise a
// place in the queue. Counted as waiting before looking at the loops' idle lists, so a connection given back
// meanwhile is either seen here or handed to the queue by its giver.
struct SlowPath {
    bool slot = false;
    Owned own_idle;  // an idle connection of the caller's loop after all
    std::shared_ptr<Waiter> waiter;
};

SlowPath claim_or_queue(Pool::Shared& pool, const asio::any_io_executor& executor, const std::shared_ptr<Shard>& home) {
    Owned closing;  // another loop's connection, closed outside the lock
    std::lock_guard lock(pool.mutex);
    if (pool.open < pool.options.size) {
        ++pool.open;
        ++home->open;
        return {.slot = true};
    }
    pool.waiting.store(pool.waiters.size() + 1);
    if (auto mine = home->take()) {
        pool.waiting.store(pool.waiters.size());
        return {.own_idle = std::move(mine)};
    }
    if ((closing = pool.take_idle_for(*home))) {
        pool.waiting.store(pool.waiters.size());
        return {.slot = true};
    }
    auto waiter = std::make_shared<Waiter>(executor, home);
    pool.waiters.push_back(waiter);
    return {.waiter = std::move(waiter)};
}

awaitable<Result<Lease>> acquire(std::shared_ptr<Pool::Shared> pool, bool check_idle) {
    auto deadline = Clock::now() + pool->options.acquire_timeout;
    auto executor = co_await asio::this_coro::executor;
    auto home = shard_of(executor, pool);
    Owned connection = home->take();
    if (!connection) {
        auto slow = claim_or_queue(*pool, executor, home);
        connection = std::move(slow.own_idle);
        if (slow.waiter) {
            QueuedWaiter place(pool, std::move(slow.waiter));
            asio::steady_timer timer(executor, deadline);
            co_await (place.signal().wait() || timer.async_wait(no_throw));
            auto granted = place.take();
            if (!granted) co_return fail(timeout_text(pool->options.acquire_timeout));
            connection = std::move(*granted);
        }
    }
    // From here the lease owns a slot, so every road out returns it.
    Lease lease(pool, home);
    if (connection) {
        bool check = check_idle || connection->idle_long(Clock::now());
        if (!check || still_usable(connection->get())) {
            lease.set_connection(std::move(connection), check);
            co_return std::move(lease);
        }
        connection.reset();
    }
    auto opened = co_await open_connection(pool->options, pool->connect_params, deadline);
    if (!opened) co_return std::unexpected(opened.error());
    lease.set_connection(std::move(*opened), true);
    co_return std::move(lease);
}

// Prepares the statement on this connection unless it already is; gives the name to run it by.
awaitable<Result<const std::string*>> prepared_name(PooledConnection& connection, Prepared statement,
                                                    Clock::time_point deadline, std::chrono::milliseconds timeout) {
    if (auto* name = connection.prepared(statement.name)) co_return name;
    std::string name(statement.name), sql(statement.sql);
    if (!PQsendPrepare(connection.get(), name.c_str(), sql.c_str(), 0, nullptr))
        co_return fail(connection_error(connection.get()));
    auto flushed = co_await flush(connection, deadline, timeout);
    if (!flushed) co_return std::unexpected(flushed.error());
    auto received = co_await receive_results(connection, deadline, timeout);
    if (!received.result) co_return std::unexpected(received.result.error());
    co_return &connection.mark_prepared(name);
}

awaitable<Result<PgResult>> run_statement(std::shared_ptr<Pool::Shared> pool, std::optional<Prepared> prepared,
                                          std::string_view sql, std::vector<std::string> params) {
    if (holds_nul(params)) co_return fail("a statement parameter holds a NUL byte, which text cannot hold");
    auto timeout = pool->options.statement_timeout;
    // A connection taken unchecked may turn out closed by the server before the statement reached it; then,
    // and only then, the statement is sent once more, on a connection that is checked or new.
    for (bool check_idle : {false, true}) {
        auto lease = co_await acquire(pool, check_idle);
        if (!lease) co_return std::unexpected(lease.error());
        auto deadline = Clock::now() + timeout + unanswered_grace;
        Send send{nullptr, sql};
        if (prepared) {
            auto name = co_await prepared_name(lease->connection(), *prepared, deadline, timeout);
            lease->mark_reusable();
            // Preparing has no effect of its own, so it is repeated whenever the connection was found closed.
            if (!name && !lease->verified() && PQstatus(lease->get()) != CONNECTION_OK) continue;
            if (!name) co_return std::unexpected(name.error());
            send.prepared_name = *name;
        }
        bool never_applied = false;
        auto result = co_await run_on(lease->connection(), send, params, deadline, timeout, &never_applied);
        // A statement given up on is still running on that connection, so it is not clean and is dropped.
        lease->mark_reusable();
        if (!result && never_applied && !lease->verified() && PQstatus(lease->get()) != CONNECTION_OK) continue;
        co_return std::move(result);
    }
    co_return fail("lost the database connection");
}

std::uint64_t affected_rows(PGresult* result) {
    std::string_view text = PQcmdTuples(result);
    std::uint64_t count = 0;
    std::from_chars(text.data(), text.data() + text.size(), count);
    return count;
}

Result<SingleValue> single_value(PGresult* rows) {
    if (PQntuples(rows) == 0) return SingleValue{};
    if (PQnfields(rows) < 1) return fail("the statement returned no column");
    if (PQgetisnull(rows, 0, 0)) return SingleValue{.row_found = true, .text = std::nullopt};
    return SingleValue{.row_found = true, .text = std::string(PQgetvalue(rows, 0, 0), PQgetlength(rows, 0, 0))};
}

std::optional<Row> first_row(PGresult* rows) {
    if (PQntuples(rows) == 0) return std::nullopt;
    Row row;
    for (int column = 0; column < PQnfields(rows); ++column) {
        if (PQgetisnull(rows, 0, column))
            row.emplace_back();
        else
            row.emplace_back(std::string(PQgetvalue(rows, 0, column), PQgetlength(rows, 0, column)));
    }
    return row;
}

template <typename T, typename Read>
awaitable<Result<T>> read_result(awaitable<Result<PgResult>> statement, Read read) {
    auto result = co_await std::move(statement);
    if (!result) co_return std::unexpected(result.error());
    co_return Result<T>(read(result->get()));
}

}  // namespace

Pool::Pool(PoolOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

// Idle connections close with the pool; leased ones as their statements end.
Pool::~Pool() {
    std::vector<std::shared_ptr<Shard>> shards;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& weak : shared_->shards)
            if (auto shard = weak.lock()) shards.push_back(std::move(shard));
    }
    for (auto& shard : shards) shard->close();
}

awaitable<Result<std::uint64_t>> Pool::execute(std::string_view sql, std::vector<std::string> params) {
    return read_result<std::uint64_t>(run_statement(shared_, std::nullopt, sql, std::move(params)), affected_rows);
}

awaitable<Result<std::uint64_t>> Pool::execute(Prepared statement, std::vector<std::string> params) {
    return read_result<std::uint64_t>(run_statement(shared_, statement, statement.sql, std::move(params)),
                                      affected_rows);
}

awaitable<Result<SingleValue>> Pool::query_single_text(std::string_view sql, std::vector<std::string> params) {
    return read_result<SingleValue>(run_statement(shared_, std::nullopt, sql, std::move(params)), single_value);
}

awaitable<Result<SingleValue>> Pool::query_single_text(Prepared statement, std::vector<std::string> params) {
    return read_result<SingleValue>(run_statement(shared_, statement, statement.sql, std::move(params)), single_value);
}

awaitable<Result<std::optional<Row>>> Pool::query_first_row(std::string_view sql, std::vector<std::string> params) {
    return read_result<std::optional<Row>>(run_statement(shared_, std::nullopt, sql, std::move(params)), first_row);
}

awaitable<Result<std::optional<Row>>> Pool::query_first_row(Prepared statement, std::vector<std::string> params) {
    return read_result<std::optional<Row>>(run_statement(shared_, statement, statement.sql, std::move(params)),
                                           first_row);
}

Pool::Stats Pool::stats() const {
    Stats stats;
    std::vector<std::shared_ptr<Shard>> shards;
    {
        std::lock_guard lock(shared_->mutex);
        stats.open = shared_->open;
        stats.waiting = shared_->waiters.size();
        for (auto& weak : shared_->shards)
            if (auto shard = weak.lock()) shards.push_back(std::move(shard));
    }
    for (auto& shard : shards) {
        std::lock_guard lock(shard->mutex);
        stats.idle += shard->idle.size();
    }
    return stats;
}

}  // namespace account_web::db
