#include "db/connect_params.hpp"

#include <libpq-fe.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace account_web::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using Addresses = std::vector<std::string>;

struct OptionsFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

std::vector<std::string> split_list(const std::string* text) {
    std::vector<std::string> items;
    if (!text) return items;
    std::size_t start = 0;
    for (;;) {
        auto comma = text->find(',', start);
        items.push_back(text->substr(start, comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

std::string join_list(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += ',';
        text += items[i];
    }
    return text;
}

// Entries libpq connects to without a name look-up: a given address, a socket directory, the default socket,
// an IP literal.
bool needs_lookup(const std::string& host, const std::string& hostaddr) {
    if (!hostaddr.empty() || host.empty() || host.front() == '/' || host.front() == '@') return false;
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return static_cast<bool>(ec);
}

Result<Addresses> lookup_blocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) return fail("cannot look up database host " + host + ": " + ::gai_strerror(status));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    Addresses addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    if (addresses.empty()) return fail("cannot look up database host " + host + ": no address");
    return addresses;
}

// The system resolver blocks and cannot be stopped, so each look-up runs on a thread of its own and the caller
// stops waiting at the deadline. The caller polls instead of being woken: the thread may outlive the caller's
// event loop, so it must never touch it.
struct PendingLookup {
    std::mutex mutex;
    std::optional<Result<Addresses>> outcome;
};

std::shared_ptr<PendingLookup> start_lookup(const std::string& host) {
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, host] {
            Result<Addresses> outcome = fail("cannot look up database host " + host + ": out of memory");
            try {
                outcome = lookup_blocking(host);
            } catch (...) {
                // Nothing may escape a detached thread; the caller reads the failure.
            }
            std::lock_guard lock(pending->mutex);
            pending->outcome = std::move(outcome);
        }).detach();
    } catch (const std::system_error& e) {
        pending->outcome = fail("cannot look up database host " + host + ": " + e.what());
    }
    return pending;
}

asio::awaitable<Result<Addresses>> finish_lookup(PendingLookup& pending, const std::string& host,
                                                 Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(pending.mutex);
            if (pending.outcome) co_return *pending.outcome;
        }
        auto now = Clock::now();
        if (now >= deadline) co_return fail("timed out looking up database host " + host);
        timer.expires_at(std::min(deadline, now + step));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

// The servers libpq tries, as its parallel host, hostaddr and port lists.
struct Servers {
    std::vector<std::string> hosts;
    std::vector<std::string> hostaddrs;
    std::vector<std::string> ports;   // empty, one for all, or one per server
    std::optional<Error> last_error;  // of a name left out because its look-up failed

    void add(std::string host, std::string hostaddr, std::string port) {
        hosts.push_back(std::move(host));
        hostaddrs.push_back(std::move(hostaddr));
        ports.push_back(std::move(port));
    }
};

// `given` with every looked-up name replaced by one server per address it has; a name whose look-up failed
// is left out.
Servers with_addresses(const Servers& given, const std::map<std::string, Result<Addresses>>& looked_up) {
    Servers out;
    const auto& ports = given.ports;
    for (std::size_t i = 0; i < given.hosts.size(); ++i) {
        std::string port = ports.empty() ? std::string() : ports[ports.size() == 1 ? 0 : i];
        if (!needs_lookup(given.hosts[i], given.hostaddrs[i])) {
            out.add(given.hosts[i], given.hostaddrs[i], port);
            continue;
        }
        const auto& known = looked_up.at(given.hosts[i]);
        if (!known) out.last_error = known.error();
        if (known)
            for (const auto& address : *known) out.add(given.hosts[i], address, port);
    }
    return out;
}

}  // namespace

const std::string* ConnectParams::find(std::string_view keyword) const {
    for (auto& [key, value] : entries)
        if (key == keyword) return &value;
    return nullptr;
}

void ConnectParams::set(std::string_view keyword, std::string value) {
    for (auto& [key, current] : entries)
        if (key == keyword) {
            current = std::move(value);
            return;
        }
    entries.emplace_back(std::string(keyword), std::move(value));
}

Result<ConnectParams> parse_conninfo(const std::string& conninfo) {
    char* error = nullptr;
    Options parsed(PQconninfoParse(conninfo.c_str(), &error));
    if (!parsed) {
        std::string text = error ? error : "out of memory";
        PQfreemem(error);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return fail("DATABASE_URL cannot be read: " + text);
    }
    ConnectParams params;
    for (auto* option = parsed.get(); option->keyword; ++option)
        if (option->val) params.entries.emplace_back(option->keyword, option->val);
    if (!params.find("host") && !params.find("hostaddr")) {
        // libpq's own defaults: PGHOST, PGHOSTADDR and PGPORT from the environment.
        Options defaults(PQconndefaults());
        for (auto* option = defaults.get(); option && option->keyword; ++option) {
            std::string_view keyword = option->keyword;
            bool wanted = keyword == "host" || keyword == "hostaddr" || (keyword == "port" && !params.find("port"));
            if (wanted && option->val && *option->val) params.set(keyword, option->val);
        }
    }
    return params;
}

asio::awaitable<Result<ConnectParams>> with_resolved_hosts(ConnectParams params, Clock::time_point deadline) {
    auto hosts = split_list(params.find("host"));
    auto hostaddrs = split_list(params.find("hostaddr"));
    auto ports = split_list(params.find("port"));
    auto count = std::max(hosts.size(), hostaddrs.size());
    // Lists libpq would refuse are handed on unchanged, for libpq to name the fault.
    bool consistent = (hosts.empty() || hostaddrs.empty() || hosts.size() == hostaddrs.size()) &&
                      (ports.size() <= 1 || ports.size() == count);
    if (!consistent) co_return params;
    hosts.resize(count);
    hostaddrs.resize(count);
    bool any_lookup = false;
    for (std::size_t i = 0; i < count; ++i) any_lookup = any_lookup || needs_lookup(hosts[i], hostaddrs[i]);
    if (!any_lookup) co_return params;

    // Every name is looked up at once, so one slow name does not eat the others' time.
    std::map<std::string, std::shared_ptr<PendingLookup>> pending;
    for (std::size_t i = 0; i < count; ++i)
        if (needs_lookup(hosts[i], hostaddrs[i]) && !pending.contains(hosts[i]))
            pending.emplace(hosts[i], start_lookup(hosts[i]));
    std::map<std::string, Result<Addresses>> looked_up;
    for (auto& [host, lookup] : pending) looked_up.emplace(host, co_await finish_lookup(*lookup, host, deadline));

    auto servers = with_addresses({hosts, hostaddrs, ports}, looked_up);
    if (servers.hosts.empty()) co_return std::unexpected(*servers.last_error);
    params.set("host", join_list(servers.hosts));
    params.set("hostaddr", join_list(servers.hostaddrs));
    if (!ports.empty()) params.set("port", join_list(servers.ports));
    co_return params;
}

}  // namespace account_web::db
