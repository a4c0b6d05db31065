#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace account_web::portal {

enum class LogFormat { json, text };
enum class LogLevel { trace, debug, info, warn, error, off };

// Everything the portal is configured with, read once at start-up (see README.md, "Settings").
struct Settings {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8080;
    std::string public_origin;  // scheme://host[:port], no trailing slash
    std::string public_host;    // host[:port] of public_origin, shown in the page head
    std::string session_secret;
    std::string database_url;
    std::string stripe_secret_key;
    std::string stripe_webhook_secret;
    std::string stripe_price_id;
    std::string stripe_api_base = "https://api.stripe.com";
    std::string keycloak_issuer_url;
    std::string keycloak_client_id;
    std::string keycloak_client_secret;
    std::string font_css_origin = "https://fonts.googleapis.com";
    std::string font_file_origin = "https://fonts.gstatic.com";
    std::string product_site_url = "https://talvoro.com";
    LogFormat log_format = LogFormat::json;
    LogLevel log_level = LogLevel::info;
    std::string static_dir;
    unsigned worker_threads = 0;  // 0: as many as cores, at most 4
    std::optional<std::string> outbound_ca_file;
    std::chrono::seconds webhook_tolerance{300};
    std::chrono::milliseconds outbound_connect_timeout{5000};
    std::chrono::milliseconds outbound_response_timeout{10000};
    std::size_t db_pool_size = 16;
    std::chrono::milliseconds db_acquire_timeout{5000};
    std::chrono::milliseconds db_statement_timeout{5000};
    std::size_t max_connections = 2048;                          // open client connections at once
    std::uint64_t request_body_budget_bytes = 64 * 1024 * 1024;  // request bodies held in memory at once

    // The development sign-in exists only when the portal is reachable on loopback alone.
    bool loopback_only() const;
};

using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, as an Environment.
Environment process_environment();

// Reads and validates every setting. The error names the setting and why it was refused, never its value.
std::expected<Settings, std::string> load_settings(const Environment& env);

}  // namespace account_web::portal
