/*
 * Checks load_settings, which reads configuration through an Environment lookup and returns either
 * Settings or an error text. valid_environment holds the required variables. Each test copies that
 * map, changes or removes entries, and wraps it with from, so no test depends on the process
 * environment. Defaults, values derived from others such as public_host and loopback_only, and a
 * table of refused values are all covered.
 */
#include "portal/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace account_web::portal {
namespace {

std::map<std::string, std::string> valid_environment() {
    return {{"PUBLIC_ORIGIN", "https://account.talvoro.example"},
            {"SESSION_SECRET", std::string(32, 's')},
            {"DATABASE_URL", "postgresql:///portal"},
            {"STRIPE_SECRET_KEY", "sk_test_x"},
            {"STRIPE_WEBHOOK_SECRET", "whsec_x"},
            {"STRIPE_PRICE_ID", "price_x"},
            {"KEYCLOAK_ISSUER_URL", "https://id.talvoro.example/realms/talvoro"},
            {"KEYCLOAK_CLIENT_ID", "account-web"},
            {"KEYCLOAK_CLIENT_SECRET", "kc-secret"}};
}

Environment from(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the returned lookup owns its copy. A name that is
    // missing gives nullopt, which load_settings treats as unset.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        return it == values.end() ? std::nullopt : std::optional(it->second);
    };
}

TEST(Settings, ValidEnvironmentLoadsWithDefaults) {
    auto settings = load_settings(from(valid_environment()));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->public_host, "account.talvoro.example");
    EXPECT_EQ(settings->listen_host, "127.0.0.1");
    EXPECT_EQ(settings->listen_port, 8080);
    EXPECT_EQ(settings->stripe_api_base, "https://api.stripe.com");
    EXPECT_EQ(settings->webhook_tolerance, std::chrono::seconds(300));
    EXPECT_EQ(settings->db_statement_timeout, std::chrono::milliseconds(5000));
    EXPECT_GE(settings->worker_threads, 1u);
    // An https origin on the default listener is not loopback-only.
    EXPECT_FALSE(settings->loopback_only());
}

TEST(Settings, LoopbackOriginOnLoopbackListenerEnablesDevelopmentSignIn) {
    auto env = valid_environment();
    env["PUBLIC_ORIGIN"] = "http://127.0.0.1:8080";
    auto settings = load_settings(from(env));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->public_host, "127.0.0.1:8080");
    EXPECT_TRUE(settings->loopback_only());
    // Listening on all interfaces turns loopback-only off, even with a loopback origin.
    env["LISTEN_ADDR"] = "0.0.0.0:8080";
    EXPECT_FALSE(load_settings(from(env))->loopback_only());
}

TEST(Settings, StatementTimeOutIsRead) {
    auto env = valid_environment();
    env["DB_STATEMENT_TIMEOUT_MS"] = "250";
    auto settings = load_settings(from(env));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->db_statement_timeout, std::chrono::milliseconds(250));
}

TEST(Settings, ConnectionCapAndBodyBudgetAreRead) {
    auto defaults = load_settings(from(valid_environment()));
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->max_connections, 2048u);
    // The default budget is 64 MiB. REQUEST_BODY_BUDGET_MB counts in mebibytes, so 8 gives 8 *
    // 1024 * 1024 bytes.
    EXPECT_EQ(defaults->request_body_budget_bytes, 64u * 1024 * 1024);
    auto env = valid_environment();
    env["MAX_CONNECTIONS"] = "100";
    env["REQUEST_BODY_BUDGET_MB"] = "8";
    auto settings = load_settings(from(env));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->max_connections, 100u);
    EXPECT_EQ(settings->request_body_budget_bytes, 8u * 1024 * 1024);
}

struct BadSetting {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
    std::string problem;               // the case's name after the setting's
};

// Lets gtest show a failing row as NAME=value instead of raw bytes.
void PrintTo(const BadSetting& bad, std::ostream* out) { *out << bad.name << "=" << bad.value.value_or("(unset)"); }

class RefusedSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(RefusedSetting, StopsStartUpNamingTheSettingButNotItsValue) {
    auto env = valid_environment();
    if (GetParam().value) {
        env[GetParam().name] = *GetParam().value;
    } else {
        env.erase(GetParam().name);
    }
    auto settings = load_settings(from(env));
    ASSERT_FALSE(settings);
    // The error must start with the variable's name followed by ": ".
    EXPECT_TRUE(settings.error().starts_with(GetParam().name + ": ")) << settings.error();
    // Values of four characters or fewer are skipped, since such short text could appear in the
    // message by chance. Longer values, secrets included, must never be echoed.
    if (GetParam().value && GetParam().value->size() > 4) {
        EXPECT_EQ(settings.error().find(*GetParam().value), std::string::npos) << settings.error();
    }
}

// Each suffix joins the variable and the problem, e.g. SESSION_SECRET_31_bytes, which shows a
// secret needs at least 32 bytes. 2147483648 is one above the int32 maximum, and 99999 is past the
// highest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSetting,
    ::testing::Values(
        BadSetting{"PUBLIC_ORIGIN", std::nullopt, "unset"},
        BadSetting{"PUBLIC_ORIGIN", "https://a.example/", "trailing_slash"},
        BadSetting{"PUBLIC_ORIGIN", "https://a.example/portal", "path"},
        BadSetting{"PUBLIC_ORIGIN", "http://a.example", "http_off_loopback"},
        BadSetting{"PUBLIC_ORIGIN", "a.example", "no_scheme"},
        BadSetting{"PUBLIC_ORIGIN", "https://a.example?x=1", "query"},
        BadSetting{"SESSION_SECRET", std::string(31, 'k'), "31_bytes"}, BadSetting{"SESSION_SECRET", "", "empty"},
        BadSetting{"DATABASE_URL", std::nullopt, "unset"}, BadSetting{"STRIPE_SECRET_KEY", std::nullopt, "unset"},
        BadSetting{"STRIPE_WEBHOOK_SECRET", "", "empty"}, BadSetting{"STRIPE_PRICE_ID", std::nullopt, "unset"},
        BadSetting{"STRIPE_API_BASE", "http://api.stripe.example", "http_off_loopback"},
        BadSetting{"KEYCLOAK_ISSUER_URL", "https://id.example/auth", "no_realm"},
        BadSetting{"KEYCLOAK_ISSUER_URL", "http://id.example/realms/x", "http_off_loopback"},
        BadSetting{"KEYCLOAK_CLIENT_SECRET", std::nullopt, "unset"}, BadSetting{"LISTEN_ADDR", "localhost", "no_port"},
        BadSetting{"LISTEN_ADDR", "127.0.0.1:99999", "port_out_of_range"}, BadSetting{"LOG_FORMAT", "xml", "unknown"},
        BadSetting{"LOG_LEVEL", "loud", "unknown"}, BadSetting{"WORKER_THREADS", "0", "zero"},
        BadSetting{"FONT_CSS_ORIGIN", "https://x.example\"><script>", "markup"},
        BadSetting{"PRODUCT_SITE_URL", "javascript:alert(1)", "javascript_url"},
        BadSetting{"OUTBOUND_TIMEOUT_MS", "-5", "negative"}, BadSetting{"DB_POOL_SIZE", "many", "not_a_number"},
        BadSetting{"DB_STATEMENT_TIMEOUT_MS", "0", "zero"},
        BadSetting{"DB_STATEMENT_TIMEOUT_MS", "2147483648", "above_int32"},
        BadSetting{"MAX_CONNECTIONS", "0", "zero"}, BadSetting{"REQUEST_BODY_BUDGET_MB", "-1", "negative"}),
    [](const auto& info) { return info.param.name + "_" + info.param.problem; });

}  // namespace
}  // namespace account_web::portal
