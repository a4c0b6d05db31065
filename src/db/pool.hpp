#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace account_web::db {

struct PoolOptions {
    std::string conninfo;  // libpq connection string or URI
    std::size_t size = 16;
    std::chrono::milliseconds acquire_timeout{5000};  // waiting for a free connection and opening it
    // The server cancels a statement that runs longer (a lock wait included); the connection stays usable.
    std::chrono::milliseconds statement_timeout{5000};
};

// What a single-value query read: the first column of the first row the server returned.
struct SingleValue {
    bool row_found = false;
    std::optional<std::string> text;  // nullopt when no row came back or the value is SQL NULL
};

// One row as text, a column each; nullopt for SQL NULL.
using Row = std::vector<std::optional<std::string>>;

// A statement run often: prepared once on each pooled connection under `name` (again on a new connection),
// then run by name, so the server parses and plans it once per connection. Both views must outlive the
// call; the routes use constants.
struct Prepared {
    std::string_view name;
    std::string_view sql;
};

// A bounded pool of PostgreSQL connections driven by the caller's event loop (libpq's non-blocking API).
// Connections open lazily, on first use, so a database that is down at start-up stops nothing. Each call
// runs one statement, outside any explicit transaction, on a connection leased for that statement alone;
// parameters are always bound as text, never written into the statement, and a parameter holding a NUL byte
// (which PostgreSQL text cannot hold) is refused rather than cut short. Every statement ends: the server
// cancels it after `statement_timeout`, and a server that does not answer at all is given up on shortly after.
// A connection that breaks or is left mid-statement is dropped and a new one opened by a later call. Host
// names are looked up off the event loop, within the acquire time-out. Safe for concurrent callers on any
// number of threads.
//
// Connections belong to the event loop (execution context) that opened them: their socket is registered
// with that loop's reactor once, and a caller takes an idle connection of its own loop without touching
// any other thread. Only when its loop has none idle does a caller take the pool-wide lock, to open one
// within `size`, close another loop's idle one to make room, or queue. An idle connection is checked
// before reuse only when the server sent something while it sat idle, or it sat idle for over a second.
// The pool must be destroyed before the io_contexts it served, or with them.
class Pool {
public:
    explicit Pool(PoolOptions options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The statement calls borrow their text (a view, or a Prepared's views): callers co_await each call at
    // once, and the routes pass constants.

    // Runs a statement for its effect; gives the number of rows it affected.
    boost::asio::awaitable<Result<std::uint64_t>> execute(std::string_view sql, std::vector<std::string> params);
    boost::asio::awaitable<Result<std::uint64_t>> execute(Prepared statement, std::vector<std::string> params);

    // Runs a statement and reads the first column of the first row it returns, as text.
    boost::asio::awaitable<Result<SingleValue>> query_single_text(std::string_view sql,
                                                                  std::vector<std::string> params);
    boost::asio::awaitable<Result<SingleValue>> query_single_text(Prepared statement, std::vector<std::string> params);

    // Runs a statement and reads the first row it returns (nullopt when it returns none).
    boost::asio::awaitable<Result<std::optional<Row>>> query_first_row(std::string_view sql,
                                                                       std::vector<std::string> params);
    boost::asio::awaitable<Result<std::optional<Row>>> query_first_row(Prepared statement,
                                                                       std::vector<std::string> params);

    struct Stats {
        std::size_t open = 0;  // connections open or being opened
        std::size_t idle = 0;
        std::size_t waiting = 0;  // callers waiting for a connection
    };
    Stats stats() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace account_web::db
