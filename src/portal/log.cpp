/*
 * Keeps two named loggers, billing and portal, and formats their records as JSON or text lines.
 * Each logger is built on first use with a text sink on standard error at INFO; init later
 * replaces the sinks of both with one shared standard-error sink that carries the chosen formatter
 * and level. Both formatters start a record with a UTC timestamp in milliseconds and print the
 * level in capitals, then the target and the message.
 */
#include "portal/log.hpp"

#include <fmt/chrono.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <string>

namespace account_web::portal::log {
namespace {

// Any level without its own case, spdlog's off included, prints as "OFF".
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "OFF";
    }
}

// Every enumerator is mapped, so the trailing INFO is reached only by a value outside the enum.
spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
            return spdlog::level::trace;
        case LogLevel::debug:
            return spdlog::level::debug;
        case LogLevel::info:
            return spdlog::level::info;
        case LogLevel::warn:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
        case LogLevel::off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

std::string timestamp(spdlog::log_clock::time_point when) {
    // Times are cut to whole milliseconds first, then to whole seconds for the date part.
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    auto seconds = std::chrono::sys_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_epoch));
    // The millisecond remainder is padded to three digits: 5 ms prints ".005Z", 123 ms ".123Z".
    return fmt::format("{:%FT%T}.{:03}Z", seconds, since_epoch.count() % 1000);
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// One JSON object per line: time, level, target, message.
class JsonFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // Serializing as a JSON string adds the quotes and escapes quotes, backslashes and control
        // characters, so a message with a newline still makes one line.
        auto quoted = [](std::string_view text) { return boost::json::serialize(boost::json::string(text)); };
        append(dest, "{\"time\":\"" + timestamp(msg.time) + "\",\"level\":\"");
        append(dest, level_name(msg.level));
        // The logger's name is the target, billing or portal.
        append(dest, "\",\"target\":" + quoted({msg.logger_name.data(), msg.logger_name.size()}));
        append(dest, ",\"message\":" + quoted({msg.payload.data(), msg.payload.size()}) + "}\n");
    }
    // The formatters hold no state, so a clone is just a new instance.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// "time LEVEL target: message", one record per line.
class TextFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append(dest, timestamp(msg.time) + " ");
        append(dest, level_name(msg.level));
        append(dest, " ");
        append(dest, {msg.logger_name.data(), msg.logger_name.size()});
        append(dest, ": ");
        append(dest, {msg.payload.data(), msg.payload.size()});
        append(dest, "\n");
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

spdlog::logger& logger_named(std::string_view target) {
    // Until init() runs (tests, tools), records go to standard error as text at INFO.
    auto make = [target] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(std::make_unique<TextFormatter>());
        auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
        logger->set_level(spdlog::level::info);
        return logger;
    };
    // Each target has its own function-local static, built once on first call even when threads
    // race, so billing and portal never share one logger.
    if (target == billing_target) {
        static auto billing_logger = make();
        return *billing_logger;
    }
    static auto portal_logger = make();
    return *portal_logger;
}

}  // namespace

spdlog::logger& billing() { return logger_named(billing_target); }
spdlog::logger& portal() { return logger_named(portal_target); }

void replace_sinks(spdlog::sink_ptr sink, LogLevel level) {
    // Both loggers get the same single sink, and assign replaces their sinks rather than adding,
    // so the first-use standard-error sink is dropped and no record is written twice.
    for (spdlog::logger* logger : {&billing(), &portal()}) {
        logger->sinks().assign(1, sink);
        logger->set_level(to_spdlog(level));
        // WARN and above are flushed at once; lower levels may wait in the sink's buffer.
        logger->flush_on(spdlog::level::warn);
    }
}

std::unique_ptr<spdlog::formatter> formatter(LogFormat format) {
    if (format == LogFormat::json) return std::make_unique<JsonFormatter>();
    return std::make_unique<TextFormatter>();
}

void init(LogFormat format, LogLevel level) {
    // The _mt sink guards its writes with a mutex, so both loggers can write to it from several
    // threads.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(formatter(format));
    replace_sinks(std::move(sink), level);
}

}  // namespace account_web::portal::log
