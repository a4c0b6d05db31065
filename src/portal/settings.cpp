/*
 * Turns a name-to-value lookup into a checked Settings, or into one message that names the setting
 * and gives the reason. load_settings first fills the required strings through the
 * required_settings table of member pointers. It then reads the listen address, derives
 * public_host from the origin and checks the session secret's length. Last, it runs the grouped
 * readers in a fixed order; each writes into the same Settings and may refuse. A variable that is
 * set but empty counts as unset everywhere, so the defaults in Settings stand for it.
 */
#include "portal/settings.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>

#include "net/peer_url.hpp"

namespace account_web::portal {
namespace {

using Refusal = std::unexpected<std::string>;

// Builds "NAME: reason" from the name and a fixed reason only, so a refused value never reaches
// the message or the log.
Refusal refuse(std::string_view name, std::string_view why) {
    return std::unexpected(std::string(name) + ": " + std::string(why));
}

// An empty value is reported as absent, so "VAR=" keeps the default, or is refused as missing for
// a required setting.
std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

template <typename Integer>
std::optional<Integer> parse_integer(std::string_view text) {
    Integer value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "8080" gives 8080, but "8080x", " 8080" and "+1" give
    // nothing. So does "70000" for a 16-bit port, which from_chars reports as out of range.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Parses host:port, with [v6]:port for IPv6 literals.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen_addr(std::string_view text) {
    // The last colon splits off the port, so the colons inside "[::1]:8080" stay with the host.
    // The host must then parse as an IP address, so a name such as localhost is refused. A leading
    // colon leaves no host and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto port = parse_integer<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string host(net::without_brackets(text.substr(0, colon)));
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return std::pair{host, *port};
}

// scheme://host[:port] with nothing after it; https, or http for a loopback host.
std::expected<std::string, std::string> parse_origin(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return std::unexpected("must be an absolute URL such as https://portal.example.com");
    if (url->scheme() != "https" && url->scheme() != "http") return std::unexpected("scheme must be https");
    if (url->scheme() == "http" && !net::is_loopback_host(url->host())) return std::unexpected("scheme must be https");
    if (url->host().empty()) return std::unexpected("has no host");
    if (url->has_userinfo() || url->has_query() || url->has_fragment() || !url->encoded_path().empty())
        return std::unexpected("must be scheme and host only, with no path, query or trailing slash");
    return std::string(url->encoded_host_and_port());
}

// The match is exact and case-sensitive, so "INFO" is refused.
std::optional<LogLevel> parse_log_level(std::string_view text) {
    static constexpr std::pair<std::string_view, LogLevel> names[] = {
        {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},
        {"warn", LogLevel::warn},   {"error", LogLevel::error}, {"off", LogLevel::off}};
    for (auto [name, level] : names)
        if (name == text) return level;
    return std::nullopt;
}

// Fills `target` from a whole number of `unit`s in `name`, when set.
template <typename Duration>
std::expected<void, std::string> read_duration(const Environment& env, std::string_view name, Duration& target) {
    // An unset variable leaves the target at its default. The count is taken in the Duration's own
    // unit, so 600 in a _SECONDS variable is 600 s and in an _MS variable is 600 ms. Zero and
    // negative counts are refused.
    auto text = non_empty(env, name);
    if (!text) return {};
    auto count = parse_integer<long>(*text);
    if (!count || *count <= 0) return refuse(name, "must be a positive whole number");
    target = Duration(*count);
    return {};
}

// Pairs a variable name with the Settings member it fills; load_settings assigns through
// s.*member.
struct Required {
    std::string_view name;
    std::string Settings::*member;
};

// Each listed variable must be set and non-empty. When several are missing, this order decides
// which one is reported.
constexpr Required required_settings[] = {
    {"PUBLIC_ORIGIN", &Settings::public_origin},
    {"SESSION_SECRET", &Settings::session_secret},
    {"DATABASE_URL", &Settings::database_url},
    {"STRIPE_SECRET_KEY", &Settings::stripe_secret_key},
    {"STRIPE_WEBHOOK_SECRET", &Settings::stripe_webhook_secret},
    {"STRIPE_PRICE_ID", &Settings::stripe_price_id},
    {"KEYCLOAK_ISSUER_URL", &Settings::keycloak_issuer_url},
    {"KEYCLOAK_CLIENT_ID", &Settings::keycloak_client_id},
    {"KEYCLOAK_CLIENT_SECRET", &Settings::keycloak_client_secret},
};

std::expected<void, std::string> read_peers(const Environment& env, Settings& s) {
    if (auto base = non_empty(env, "STRIPE_API_BASE")) s.stripe_api_base = *base;
    while (s.stripe_api_base.ends_with('/')) s.stripe_api_base.pop_back();
    if (!net::is_acceptable_peer_url(s.stripe_api_base))
        return refuse("STRIPE_API_BASE", "must be an https URL (http only for a loopback host)");
    if (!net::is_acceptable_peer_url(s.keycloak_issuer_url))
        return refuse("KEYCLOAK_ISSUER_URL", "must be an https URL (http only for a loopback host)");
    auto issuer = boost::urls::parse_absolute_uri(s.keycloak_issuer_url);
    auto path = std::string(issuer->path());
    while (path.ends_with('/')) path.pop_back();
    // The path, less trailing slashes, must end in /realms/NAME with NAME non-empty and no slash
    // after it. For example, "/realms/main/" trims to "/realms/main" and passes, since 0 + 8 < 12.
    // "/realms/" fails the length test, and "/realms/main/extra" fails on the later slash.
    auto realm = path.rfind("/realms/");
    if (realm == std::string::npos || realm + 8 >= path.size() || path.find('/', realm + 8) != std::string::npos)
        return refuse("KEYCLOAK_ISSUER_URL", "must name a realm: https://HOST/realms/REALM");
    while (s.keycloak_issuer_url.ends_with('/')) s.keycloak_issuer_url.pop_back();
    // Left as nullopt when unset or empty.
    if (auto ca = non_empty(env, "OUTBOUND_CA_FILE")) s.outbound_ca_file = *ca;
    return {};
}

std::expected<void, std::string> read_page_values(const Environment& env, Settings& s) {
    // The check below runs on every value, defaults included, and the first bad one is refused.
    std::pair<std::string_view, std::string*> values[] = {{"FONT_CSS_ORIGIN", &s.font_css_origin},
                                                          {"FONT_FILE_ORIGIN", &s.font_file_origin},
                                                          {"PRODUCT_SITE_URL", &s.product_site_url}};
    for (auto [name, target] : values) {
        if (auto value = non_empty(env, name)) *target = *value;
        // Written into the page unescaped, so only a plain absolute URL is taken.
        auto url = boost::urls::parse_absolute_uri(*target);
        bool plain = url && (url->scheme() == "https" || url->scheme() == "http") &&
                     target->find_first_of("\"'<>& ") == std::string::npos;
        if (!plain) return refuse(name, "must be an absolute http(s) URL without quotes, <, > or &");
    }
    return {};
}

// Each variable keeps its default when unset; otherwise it must match one of the listed words
// exactly.
std::expected<void, std::string> read_logging(const Environment& env, Settings& s) {
    if (auto format = non_empty(env, "LOG_FORMAT")) {
        if (*format == "json")
            s.log_format = LogFormat::json;
        else if (*format == "text")
            s.log_format = LogFormat::text;
        else
            return refuse("LOG_FORMAT", "must be json or text");
    }
    if (auto level = non_empty(env, "LOG_LEVEL")) {
        auto parsed = parse_log_level(*level);
        if (!parsed) return refuse("LOG_LEVEL", "must be one of trace, debug, info, warn, error, off");
        s.log_level = *parsed;
    }
    return {};
}

std::expected<void, std::string> read_capacity(const Environment& env, Settings& s) {
    // Only 1 to 1024 is accepted, so worker_threads stays 0 only when unset. In that case the next
    // step picks the count: a hardware_concurrency of 0 is raised to 1, and 16 cores gives 4.
    if (auto threads = non_empty(env, "WORKER_THREADS")) {
        auto count = parse_integer<unsigned>(*threads);
        if (!count || *count == 0 || *count > 1024) return refuse("WORKER_THREADS", "must be between 1 and 1024");
        s.worker_threads = *count;
    }
    // Four loops carried as many deliveries as eight with half the p99 on an 8-core machine that also ran
    // PostgreSQL (see README, "Scaling"); more only add switching between threads.
    if (s.worker_threads == 0) s.worker_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (auto size = non_empty(env, "DB_POOL_SIZE")) {
        auto count = parse_integer<std::size_t>(*size);
        if (!count || *count == 0 || *count > 1000) return refuse("DB_POOL_SIZE", "must be between 1 and 1000");
        s.db_pool_size = *count;
    }
    if (auto connections = non_empty(env, "MAX_CONNECTIONS")) {
        auto count = parse_integer<std::size_t>(*connections);
        if (!count || *count == 0 || *count > 1'000'000)
            return refuse("MAX_CONNECTIONS", "must be between 1 and 1000000");
        s.max_connections = *count;
    }
    // Megabytes become bytes here: 64 gives 67108864. The cap of 1048576 MB gives at most 2^40
    // bytes, well inside 64 bits.
    if (auto budget = non_empty(env, "REQUEST_BODY_BUDGET_MB")) {
        auto megabytes = parse_integer<std::uint64_t>(*budget);
        if (!megabytes || *megabytes == 0 || *megabytes > 1024 * 1024)
            return refuse("REQUEST_BODY_BUDGET_MB", "must be between 1 and 1048576");
        s.request_body_budget_bytes = *megabytes * 1024 * 1024;
    }
    // Unset or empty falls back to the static folder under ACCOUNT_WEB_SOURCE_DIR.
    s.static_dir = non_empty(env, "STATIC_DIR").value_or(std::string(ACCOUNT_WEB_SOURCE_DIR) + "/static");
    return {};
}

std::expected<void, std::string> read_time_limits(const Environment& env, Settings& s) {
    // All five reads run while the list is built. The loop then returns the first refusal in list
    // order, so an earlier name is reported ahead of a later one.
    for (auto result : {read_duration(env, "WEBHOOK_TOLERANCE_SECONDS", s.webhook_tolerance),
                        read_duration(env, "OUTBOUND_CONNECT_TIMEOUT_MS", s.outbound_connect_timeout),
                        read_duration(env, "OUTBOUND_TIMEOUT_MS", s.outbound_response_timeout),
                        read_duration(env, "DB_ACQUIRE_TIMEOUT_MS", s.db_acquire_timeout),
                        read_duration(env, "DB_STATEMENT_TIMEOUT_MS", s.db_statement_timeout)})
        if (!result) return result;
    // PostgreSQL's statement_timeout is a 32-bit count of milliseconds; a larger one would refuse every connection.
    if (s.db_statement_timeout.count() > std::numeric_limits<std::int32_t>::max())
        return refuse("DB_STATEMENT_TIMEOUT_MS", "must be at most 2147483647");
    return {};
}

}  // namespace

// False for any https origin, for an origin that does not parse, and whenever listen_host is not
// loopback. Both the public address and the bound address must be loopback.
bool Settings::loopback_only() const {
    auto origin = boost::urls::parse_absolute_uri(public_origin);
    return origin && origin->scheme() == "http" && net::is_loopback_host(origin->host()) &&
           net::is_loopback_host(listen_host);
}

// Each call reads the environment afresh through getenv; an unset variable gives nullopt.
Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::expected<Settings, std::string> load_settings(const Environment& env) {
    Settings s;
    for (auto [name, member] : required_settings) {
        auto value = non_empty(env, name);
        if (!value) return refuse(name, "is required");
        s.*member = std::move(*value);
    }
    if (auto listen = non_empty(env, "LISTEN_ADDR")) {
        auto parsed = parse_listen_addr(*listen);
        if (!parsed) return refuse("LISTEN_ADDR", "must be HOST:PORT with an IP address, e.g. 127.0.0.1:8080");
        std::tie(s.listen_host, s.listen_port) = *parsed;
    }
    auto host = parse_origin(s.public_origin);
    if (!host) return refuse("PUBLIC_ORIGIN", host.error());
    s.public_host = *host;
    // The length is counted in bytes, so 32 ASCII characters are just enough.
    if (s.session_secret.size() < 32) return refuse("SESSION_SECRET", "must be at least 32 bytes");
    // In order, stopping at the first refusal: a braced list would run every step before looking.
    for (auto step : {read_peers, read_page_values, read_logging, read_capacity, read_time_limits})
        if (auto read = step(env, s); !read) return std::unexpected(read.error());
    return s;
}

}  // namespace account_web::portal
