/*
 * Tests `client_copy_is_current`, which decides from If-None-Match and If-Modified-Since whether a
 * client's cached copy matches a given tag and modification time, together with the HTTP date
 * writer and reader. The parameterised cases pin down the rules. Tags compare exactly apart from a
 * weak prefix, and "*" matches. Lists are split only on commas outside quotes, and a malformed
 * member spoils the whole header. Whenever If-None-Match is present it decides over the date, and
 * only GET and HEAD can be current. Dates are read in all three HTTP forms, and the writer
 * produces the fixed form.
 */
#include "portal/conditional.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace account_web::portal {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::chrono::sys_seconds modified{784111777s};
// The tag includes its quotes, so a member must match the quoted text exactly.
constexpr std::string_view etag = R"("abc")";

struct ConditionCase {
    std::string name;
    std::vector<std::pair<http::field, std::string>> headers;
    bool current;
    http::verb method = http::verb::get;
};

class Conditions : public ::testing::TestWithParam<ConditionCase> {};

// Headers are inserted one by one, so a repeated field becomes separate field lines, as in the
// split-tag and two-date cases.
TEST_P(Conditions, DecideWhetherTheClientsCopyIsCurrent) {
    http::request_header<> request;
    request.method(GetParam().method);
    for (const auto& [name, value] : GetParam().headers) request.insert(name, value);
    EXPECT_EQ(client_copy_is_current(request, etag, modified), GetParam().current);
}

constexpr auto none_match = http::field::if_none_match;
constexpr auto modified_since = http::field::if_modified_since;

INSTANTIATE_TEST_SUITE_P(
    StaticFiles, Conditions,
    ::testing::Values(
        ConditionCase{"no_condition", {}, false}, ConditionCase{"same_tag", {{none_match, R"("abc")"}}, true},
        ConditionCase{"weak_form_of_the_tag", {{none_match, R"(W/"abc")"}}, true},
        ConditionCase{"other_tag", {{none_match, R"("abd")"}}, false},
        ConditionCase{"tag_in_other_case", {{none_match, R"("ABC")"}}, false},
        ConditionCase{"star", {{none_match, "*"}}, true},
        ConditionCase{"list_holding_the_tag", {{none_match, R"("x",W/"y" , "abc")"}}, true},
        ConditionCase{"list_without_the_tag", {{none_match, R"("x", "y")"}}, false},
        ConditionCase{"list_with_empty_members", {{none_match, R"(, "x",,"abc",)"}}, true},
        ConditionCase{"comma_inside_another_tag", {{none_match, R"("x,abc", "y")"}}, false},
        ConditionCase{"tag_after_a_comma_inside_quotes", {{none_match, R"("x,y", "abc")"}}, true},
        ConditionCase{"tag_split_over_field_lines", {{none_match, R"("x")"}, {none_match, R"("abc")"}}, true},
        ConditionCase{"unquoted_tag", {{none_match, "abc"}}, false},
        ConditionCase{"unclosed_quote", {{none_match, R"("abc)"}}, false},
        ConditionCase{"malformed_member_before_the_tag", {{none_match, R"(abc, "abc")"}}, false},
        ConditionCase{"empty_none_match", {{none_match, ""}}, false},
        ConditionCase{"modified_since_the_same_second", {{modified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
        ConditionCase{"modified_since_later", {{modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}}, true},
        ConditionCase{"modified_since_earlier", {{modified_since, "Sun, 06 Nov 1994 08:49:36 GMT"}}, false},
        ConditionCase{"modified_since_rfc850_date", {{modified_since, "Sunday, 06-Nov-94 08:49:37 GMT"}}, true},
        ConditionCase{"modified_since_asctime_date", {{modified_since, "Sun Nov  6 08:49:37 1994"}}, true},
        ConditionCase{"modified_since_not_a_date", {{modified_since, "yesterday"}}, false},
        ConditionCase{
            "modified_since_two_dates",
            {{modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}, {modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}},
            false},
        ConditionCase{"other_tag_wins_over_a_later_date",
                      {{none_match, R"("x")"}, {modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}},
                      false},
        ConditionCase{"malformed_none_match_still_wins_over_a_later_date",
                      {{none_match, "abc"}, {modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}},
                      false},
        ConditionCase{"same_tag_wins_over_an_earlier_date",
                      {{none_match, R"("abc")"}, {modified_since, "Sat, 05 Nov 1994 00:00:00 GMT"}},
                      true},
        ConditionCase{"head_with_the_same_tag", {{none_match, R"("abc")"}}, true, http::verb::head},
        ConditionCase{"post_with_the_same_tag", {{none_match, R"("abc")"}}, false, http::verb::post},
        ConditionCase{
            "post_modified_since_later", {{modified_since, "Mon, 07 Nov 1994 00:00:00 GMT"}}, false, http::verb::post}),
    [](const auto& info) { return info.param.name; });

TEST(HttpDate, WritesImfFixdate) {
    EXPECT_EQ(http_date(modified), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Time zero writes the Unix epoch, a Thursday.
    EXPECT_EQ(http_date(std::chrono::sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Each of the three accepted forms must read back to the same instant.
TEST(HttpDate, ReadsItsThreeFormsAndNothingElse) {
    for (std::string_view form :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(form), modified) << form;
    // Rejected: an empty string, a missing zone, trailing text, an hour of 25, an unknown month, a
    // bare number, and a list of two dates.
    for (std::string_view other :
         {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x", "Sun, 06 Nov 1994 25:49:37 GMT",
          "Sun, 06 Foo 1994 08:49:37 GMT", "784111777", "Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 00:00:00 GMT"})
        EXPECT_FALSE(parse_http_date(other)) << other;
}

}  // namespace
}  // namespace account_web::portal
