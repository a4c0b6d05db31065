/*
 * Tests how static files are tagged and served. `StaticFiles::load` is checked on a temporary
 * directory for content-derived entity tags and whole-second modification dates. A running portal
 * is then checked for ETag and Last-Modified headers and for its answers to If-None-Match and
 * If-Modified-Since.
 */
#include "portal/static_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "portal/conditional.hpp"
#include "support/running_portal.hpp"

namespace account_web::testing {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `a.css` and `b.css` hold the same bytes and `c.css` holds different bytes, so equal tags mean
// the tag follows the content, not the file name.
TEST(StaticFiles, EntityTagComesFromTheContentAndTheDateFromTheFile) {
    auto root = fs::temp_directory_path() / ("static-tags-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "a.css") << "a{}";
    std::ofstream(root / "b.css") << "a{}";
    std::ofstream(root / "c.css") << "b{}";
    // `from_sys` converts a system-clock time to the filesystem clock. The extra 250 ms checks
    // that the date is cut to whole seconds.
    auto written = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{784111777s} + 250ms);
    fs::last_write_time(root / "a.css", written);
    auto statics = portal::StaticFiles::load(root.string());
    // The directory is removed before any lookup, so later `find` calls only pass if `load` kept
    // what it read.
    fs::remove_all(root);
    ASSERT_TRUE(statics) << statics.error().text;

    const auto *a = statics->find("a.css"), *b = statics->find("b.css"), *c = statics->find("c.css");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->etag, b->etag);
    EXPECT_NE(a->etag, c->etag);
    // 34 characters are a double-quoted tag with 32 characters between the quotes.
    ASSERT_EQ(a->etag.size(), 34u);
    EXPECT_EQ(a->etag.front(), '"');
    EXPECT_EQ(a->etag.back(), '"');
    EXPECT_EQ(a->last_modified, std::chrono::sys_seconds{784111777s});
}

class StaticAnswers : public ::testing::Test {
protected:
    // Each test gets its own portal built from the test settings. `port()` is where requests are
    // sent.
    RunningPortal portal{portal::AppState{.settings = std::make_shared<const portal::Settings>(test_settings())}};

    HttpResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_call(portal.port(), {http::verb::get, std::move(target), std::move(headers)});
    }
};

// Two requests for the same file must give the same tag, and a different file must give a
// different one.
TEST_F(StaticAnswers, CarryAnEntityTagAndAModificationDate) {
    auto first = get("/static/og.png");
    ASSERT_EQ(first.result_int(), 200);
    EXPECT_FALSE(first[http::field::etag].empty());
    EXPECT_TRUE(portal::parse_http_date(first[http::field::last_modified]));
    EXPECT_EQ(get("/static/og.png")[http::field::etag], first[http::field::etag]);
    EXPECT_NE(get("/static/favicon.ico")[http::field::etag], first[http::field::etag]);
}

TEST_F(StaticAnswers, ClientHoldingTheCurrentFileGets304WithoutContent) {
    auto full = get("/static/portal.css");
    std::string etag(full[http::field::etag]);
    std::string date(full[http::field::last_modified]);
    // A strong tag, the same tag with the weak `W/` prefix, and the exact Last-Modified date must
    // each count as "unchanged".
    for (auto condition : {std::pair<std::string, std::string>{"If-None-Match", etag},
                           {"If-None-Match", "W/" + etag},
                           {"If-Modified-Since", date}}) {
        auto answer = get("/static/portal.css", {condition});
        EXPECT_EQ(answer.result_int(), 304) << condition.first << ": " << condition.second;
        // A 304 still repeats the ETag and Cache-Control of the full answer but carries no body,
        // Content-Length or Content-Type.
        EXPECT_EQ(answer[http::field::etag], etag);
        EXPECT_EQ(answer[http::field::cache_control], full[http::field::cache_control]);
        EXPECT_TRUE(answer.body().empty());
        EXPECT_EQ(answer.count(http::field::content_length), 0u);
        EXPECT_EQ(answer.count(http::field::content_type), 0u);
    }
}

TEST_F(StaticAnswers, ClientHoldingAnotherVersionGetsTheFile) {
    auto full = get("/static/portal.css");
    std::string date(full[http::field::last_modified]);
    // A non-matching If-None-Match decides even though If-Modified-Since alone would give 304, so
    // the tag takes precedence over the date.
    auto changed = get("/static/portal.css", {{"If-None-Match", R"("0123")"}, {"If-Modified-Since", date}});
    EXPECT_EQ(changed.result_int(), 200);
    EXPECT_EQ(changed.body(), full.body());
    // A date before the file's modification date also yields the full file.
    auto older = get("/static/portal.css", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(older.result_int(), 200);
    EXPECT_EQ(older.body(), full.body());
}

}  // namespace
}  // namespace account_web::testing
