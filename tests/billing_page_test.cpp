/*
 * Tests the billing page in two layers: the model that the `index` handler builds from a user's
 * plan claim, and the HTML that `BillingPage` renders from such a model under one fixed set of
 * deployment settings. Rendered pages are compared byte for byte with fixture files. Their sizes
 * are also checked as a fixed template length plus the length of the deployment values, so a
 * change in the template and a change in the settings show up separately. Further tests check that
 * the branch follows the `is_pro` flag rather than the plan text, that the plan is escaped, and
 * that each page keeps its own settings.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "routes/billing/handlers.hpp"
#include "routes/billing/page.hpp"

namespace account_web::routes::billing {
namespace {

// The deployment values the fixtures were written with.
const PageSettings fixture_settings{"https://fonts.example.test", "https://fontfiles.example.test",
                                    "account.talvoro.example", "https://account.talvoro.example",
                                    "https://talvoro.example"};
// The font CSS origin counts twice, so the rendered pages hold it twice and every other setting
// once; each size check adds this sum to a fixed template length, e.g. 1813 + deployment_bytes for
// the free page.
const std::size_t deployment_bytes = 2 * fixture_settings.font_css_origin.size() +
                                     fixture_settings.font_file_origin.size() + fixture_settings.public_host.size() +
                                     fixture_settings.public_origin.size() + fixture_settings.product_site_url.size();

// Reads the fixture as raw bytes from the source tree; a missing file gives an empty string, which
// then fails the comparison instead of throwing.
std::string fixture(const std::string& name) {
    std::ifstream file(std::string(ACCOUNT_WEB_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Creates a fresh page on every call; a failed creation or render is recorded as a test failure,
// and the empty string lets the caller's expectations still run.
std::string render(const BillingTemplate& model) {
    auto page = BillingPage::create(fixture_settings);
    EXPECT_TRUE(page);
    auto html = (*page)->render(model);
    EXPECT_TRUE(html);
    return html.value_or("");
}

// Runs the `index` coroutine on a private io_context; `run()` returns once the coroutine has
// finished, so `get()` does not wait.
BillingTemplate model_for(std::optional<std::string> plan) {
    boost::asio::io_context io;
    portal::AuthUser user{{.sub = "user-1", .plan = std::move(plan)}};
    auto result = boost::asio::co_spawn(io, index({}, user), boost::asio::use_future);
    io.run();
    return result.get();
}

struct PlanCase {
    std::string name;
    std::optional<std::string> claim;
    std::string shown;
    bool is_pro;
};

class IndexModel : public ::testing::TestWithParam<PlanCase> {};

// Taken together, the cases show that the plan is passed through unchanged except that an absent
// claim becomes "free", and that `is_pro` holds only for exactly "pro", with no case folding or
// trimming.
TEST_P(IndexModel, ShowsTheClaimedPlanAndFlagsOnlyExactPro) {
    auto model = model_for(GetParam().claim);
    EXPECT_EQ(model.plan, GetParam().shown);
    EXPECT_EQ(model.is_pro, GetParam().is_pro);
}

// Prints only the claim, so a failing case reports the input plan, including nullopt.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.claim); }

INSTANTIATE_TEST_SUITE_P(Plans, IndexModel,
                         ::testing::Values(PlanCase{"no_plan", std::nullopt, "free", false},
                                           PlanCase{"free", "free", "free", false}, PlanCase{"pro", "pro", "pro", true},
                                           PlanCase{"empty", "", "", false},
                                           PlanCase{"capitalised_pro", "Pro", "Pro", false},
                                           PlanCase{"upper_case_pro", "PRO", "PRO", false},
                                           PlanCase{"blank_before_pro", " pro", " pro", false},
                                           PlanCase{"blank_after_pro", "pro ", "pro ", false},
                                           PlanCase{"other_plan", "team", "team", false}),
                         [](const auto& info) { return info.param.name; });

TEST(BillingPage, FreePlanMatchesTheFixtureByteForByte) {
    std::string html = render({"free", false});
    EXPECT_EQ(html, fixture("billing_free.html"));
    EXPECT_EQ(html.size(), 1813 + deployment_bytes);
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 48);
}

TEST(BillingPage, ProPlanMatchesTheFixtureByteForByte) {
    std::string html = render({"pro", true});
    EXPECT_EQ(html, fixture("billing_pro.html"));
    EXPECT_EQ(html.size(), 1741 + deployment_bytes);
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 46);
}

TEST(BillingPage, BranchFollowsTheFlagNotThePlanText) {
    EXPECT_NE(render({"pro", false}).find(R"(action="/billing/checkout")"), std::string::npos);
    EXPECT_NE(render({"free", true}).find(R"(href="/billing/portal")"), std::string::npos);
}

TEST(BillingPage, PlanIsEscapedSoItCannotAddMarkup) {
    std::string html = render({"<b>\"a\" & 'b'</b>\nü", false});
    // Each of < > " & ' becomes a named entity, while the newline and the non-ASCII letter stay as
    // they are.
    EXPECT_NE(html.find("<p>&lt;b&gt;&quot;a&quot; &amp; &apos;b&apos;&lt;/b&gt;\nü</p>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(BillingPage, EmptyPlanLeavesTheParagraphEmpty) {
    std::string html = render({"", false});
    // The paragraph is empty and is followed by a line holding only indentation; the page is 4
    // bytes shorter than the free fixture because the word "free" is gone: 1813 − 4 = 1809.
    EXPECT_NE(html.find("\n    <p></p>\n    \n"), std::string::npos);
    EXPECT_EQ(html.size(), 1809 + deployment_bytes);
}

// The pages rendered at start-up belong to their page: another deployment's values never show through.
TEST(BillingPage, EachPageRendersWithItsOwnDeploymentValues) {
    PageSettings other = fixture_settings;
    other.public_host = "other.talvoro.example";
    auto first = BillingPage::create(fixture_settings);
    auto second = BillingPage::create(other);
    ASSERT_TRUE(first && second);
    // Both branches are rendered, since either template could carry the host.
    for (const BillingTemplate& model : {BillingTemplate{"free", false}, BillingTemplate{"pro", true}}) {
        EXPECT_NE((*second)->render(model).value_or("").find("other.talvoro.example"), std::string::npos);
        EXPECT_EQ((*first)->render(model).value_or("").find("other.talvoro.example"), std::string::npos);
    }
}

TEST(BillingPage, NeverCarriesCarriageReturnsTabsOrAFinalLineFeed) {
    for (bool pro : {false, true}) {
        std::string html = render({"x", pro});
        EXPECT_EQ(html.find_first_of("\r\t"), std::string::npos);
        // The page must end exactly at the closing tag, with no trailing line feed.
        EXPECT_TRUE(html.ends_with("</html>"));
    }
}

}  // namespace
}  // namespace account_web::routes::billing
