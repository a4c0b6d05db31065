#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <vector>

namespace account_web::testing {

struct LogEvent {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Routes the portal's log events into memory for the life of the object (all levels enabled).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEvent> events() const;
    std::vector<LogEvent> events(std::string_view target) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace account_web::testing
