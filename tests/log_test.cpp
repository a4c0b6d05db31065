/*
 * Tests the portal's log output by routing its loggers into a string stream with the production
 * formatter, raising events, and checking the written lines. lines_for installs the sink and level
 * before running the events, and TearDown restores text format at info level so later tests log
 * normally. The cases check JSON escaping and field order, the text line layout, and filtering
 * below the configured level.
 */
#include "portal/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <regex>
#include <sstream>

#include "portal/events.hpp"
#include "routes/billing/events.hpp"

namespace account_web::portal::log {
namespace {

// Returns a placeholder for a missing or non-string value, so a mismatch shows up in the failure
// message instead of throwing.
std::string field(const boost::json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string("(not a text)");
}

// The portal's loggers writing into a string with the production formatter of `format`.
class LogLines : public ::testing::Test {
protected:
    // The sink and level are installed before the events run, and the result is everything written
    // to out_ so far.
    std::string lines_for(LogFormat format, LogLevel level, auto raise_events) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_formatter(formatter(format));
        replace_sinks(sink, level);
        raise_events();
        return out_.str();
    }
    void TearDown() override { init(LogFormat::text, LogLevel::info); }

    std::ostringstream out_;
};

// JSON is the production default: one object per line with exactly time, level, target and message, in
// that order, and a message that reads back as it was raised, whatever it holds.
TEST_F(LogLines, JsonIsOneObjectPerLineThatReadsBackAsRaised) {
    // Holds a quote, a backslash, control characters and non-ASCII bytes, to show that the JSON
    // encoding reads each back unchanged.
    std::string tricky = "quote \" backslash \\ newline \n tab \t bell \x07 text \xc3\xa9";
    auto text = lines_for(LogFormat::json, LogLevel::info, [&] {
        events::connection_failed(tricky);
        routes::billing::events::invalid_webhook_signature();
    });
    std::istringstream lines(text);
    std::string first, second, rest;
    // Exactly two lines means the newline inside the message was escaped rather than splitting the
    // record.
    ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, rest));
    std::regex shape(
        R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"[A-Z]+","target":"[^"]+","message":".*"\})");
    for (const auto& line : {first, second}) EXPECT_TRUE(std::regex_match(line, shape)) << line;

    auto record = boost::json::parse(first).as_object();
    // Exactly four keys, so no extra field is added beside time, level, target and message.
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(field(record, "level"), "ERROR");
    EXPECT_EQ(field(record, "target"), portal_target);
    EXPECT_EQ(field(record, "message"), "connection failed: " + tricky);
    auto billing = boost::json::parse(second).as_object();
    EXPECT_EQ(field(billing, "level"), "WARN");
    EXPECT_EQ(field(billing, "target"), billing_target);
    EXPECT_EQ(field(billing, "message"), "invalid stripe webhook signature");
}

TEST_F(LogLines, TextIsTimeLevelTargetAndMessage) {
    auto text = lines_for(LogFormat::text, LogLevel::info, [] { events::accepting_resumed(); });
    std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO account_web::portal: accepting connections again\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(LogLines, EventsBelowTheLevelAreNotWritten) {
    // At warn level the info event is dropped while the warning is written in the text layout.
    auto text = lines_for(LogFormat::text, LogLevel::warn, [] {
        events::accepting_resumed();
        events::accepting_paused("out of descriptors");
    });
    EXPECT_EQ(text.find("accepting connections again"), std::string::npos);
    EXPECT_NE(text.find("WARN account_web::portal: cannot accept connections: out of descriptors\n"),
              std::string::npos);
}

}  // namespace
}  // namespace account_web::portal::log
