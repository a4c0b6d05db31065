#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

#include "portal/settings.hpp"

namespace account_web::portal::log {

// Installs the process's one log sink on standard error: JSON lines (structured) or plain text,
// never both. Call once at start-up, before serving.
void init(LogFormat format, LogLevel level);

// The billing routes' events share one target; the frame logs under its own.
inline constexpr std::string_view billing_target = "account_web::billing";
inline constexpr std::string_view portal_target = "account_web::portal";

spdlog::logger& billing();
spdlog::logger& portal();

// Every logger of the portal, for installing a sink in all of them (init, tests).
void replace_sinks(spdlog::sink_ptr sink, LogLevel level);

// How a record is written for `format`: a JSON object per line (time, level, target, message), or text.
std::unique_ptr<spdlog::formatter> formatter(LogFormat format);

// Logs the concatenation of `parts` (texts) at `level`. The message is composed only when the level is
// enabled, and nothing is thrown: a failing log sink must never change what the caller does. The event
// modules (the frame's and the billing routes') raise their events through it.
template <typename... Parts>
void raise(spdlog::logger& logger, spdlog::level::level_enum level, const Parts&... parts) noexcept {
    try {
        if (!logger.should_log(level)) return;
        std::string message;
        (message.append(parts), ...);
        logger.log(level, std::string_view(message));
    } catch (...) {
    }
}

}  // namespace account_web::portal::log
