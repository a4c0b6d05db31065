#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace account_web::db {

// libpq connection parameters as keyword/value pairs, in the order PQconnectStartParams takes them.
struct ConnectParams {
    std::vector<std::pair<std::string, std::string>> entries;

    const std::string* find(std::string_view keyword) const;
    void set(std::string_view keyword, std::string value);
};

// Reads a connection string (URI or key=value text). The host, host address and port that libpq would take
// from the environment when the text names none are filled in here, so nothing is left for libpq to look up.
Result<ConnectParams> parse_conninfo(const std::string& conninfo);

// The parameters with every host name replaced by its addresses: each address becomes a host entry of its own
// with `hostaddr` set and `host` kept (libpq still uses the name for TLS verification and the password file),
// so libpq never resolves a name itself. IP literals and socket directories stay as they are. Names that
// cannot be looked up by `deadline` are left out; the error names them when none is left.
boost::asio::awaitable<Result<ConnectParams>> with_resolved_hosts(ConnectParams params,
                                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace account_web::db
