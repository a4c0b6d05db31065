#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "portal/app_state.hpp"
#include "support/stub_server.hpp"

namespace account_web::testing {

// Form parameters by decoded name; a name sent twice shows up twice.
using FormParams = std::multimap<std::string, std::string>;

FormParams decode_form(std::string_view body);

// One request as the stand-in received it.
struct StripeCall {
    boost::beast::http::verb method;
    std::string path;
    FormParams params;
    std::string authorization;
    std::string stripe_version;
    std::string idempotency_key;
    std::string content_type;
};

// Answers as Stripe gives them.
StubResponse session_with_url(std::string_view url);
StubResponse session_without_url();
StubResponse stripe_error(unsigned status, std::string_view type, std::string_view message);
StubResponse non_stripe_answer(unsigned status, std::string body);

// A Stripe API stand-in on loopback: records every call and answers from a script. The scripted answers are used
// in order, one per call; the last one repeats. It starts out answering with a session at session_url.
class StripeStub {
public:
    static constexpr std::string_view session_url = "https://checkout.stripe.com/c/pay/cs_test_a1#fid%3D%3Dx";

    StripeStub();

    std::string base_url() const { return server_.base_url(); }
    void answer(std::vector<StubResponse> script);
    std::vector<StripeCall> calls() const;

private:
    StubResponse next_answer();

    std::mutex mutex_;
    std::vector<StubResponse> script_;
    std::size_t answered_ = 0;
    StubServer server_;
};

inline constexpr std::string_view test_public_origin = "https://portal.example.test";
inline constexpr std::string_view test_price_id = "price_pro_1";
inline constexpr std::string_view test_secret_key = "sk_test_portalKey123";

// An AppState as the portal builds it from test_settings(), with a Stripe client aimed at `stripe_api_base`
// (retrying quickly) and the origin, price and key above. Its outbound client must go before the io_context that
// ran its requests.
portal::AppState make_test_state(const std::string& stripe_api_base);

}  // namespace account_web::testing
