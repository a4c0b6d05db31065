/*
 * Captures the portal's log events in memory: Sink stores each message as a LogEvent, the
 * constructor swaps the portal's sinks for it at trace level, and the destructor resets logging to
 * text output at info level rather than to what was set before.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "portal/log.hpp"

namespace account_web::testing {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogEvent> events;

    // base_sink calls sink_it_ while holding this same mutex_, so the copy never sees a
    // half-appended vector.
    std::vector<LogEvent> snapshot() {
        std::lock_guard lock(mutex_);
        return events;
    }

protected:
    // Logger name and payload are views into the message, so they are copied into owned strings
    // before the call returns.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    portal::log::replace_sinks(sink_, portal::LogLevel::trace);
}

LogCapture::~LogCapture() { portal::log::init(portal::LogFormat::text, portal::LogLevel::info); }

std::vector<LogEvent> LogCapture::events() const { return sink_->snapshot(); }

std::vector<LogEvent> LogCapture::events(std::string_view target) const {
    std::vector<LogEvent> selected;
    for (auto& event : sink_->snapshot())
        if (event.target == target) selected.push_back(event);
    return selected;
}

}  // namespace account_web::testing
