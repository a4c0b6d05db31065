#pragma once

#include <spdlog/logger.h>

#include <memory>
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

}  // namespace account_web::portal::log
