#include "crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace account_web {
namespace {

struct Vector {
    std::string name;
    std::string key;
    std::string data;
    std::string hex;  // HMAC-SHA256
};

void PrintTo(const Vector& v, std::ostream* out) { *out << v.name; }

class HmacSha256 : public ::testing::TestWithParam<Vector> {};

// The one-shot function and the key made ready once give the same, published MACs.
TEST_P(HmacSha256, MatchesThePublishedValue) {
    const auto& v = GetParam();
    auto one_shot = crypto::hmac_sha256(v.key, v.data);
    auto prepared = crypto::HmacSha256Key(v.key).sign(v.data);
    ASSERT_TRUE(one_shot && prepared);
    EXPECT_EQ(crypto::to_hex(*one_shot), v.hex);
    EXPECT_EQ(crypto::to_hex(*prepared), v.hex);
    if (v.key.empty()) {  // as a view with no bytes at all, too
        auto unset = crypto::HmacSha256Key(std::string_view()).sign(v.data);
        ASSERT_TRUE(unset);
        EXPECT_EQ(crypto::to_hex(*unset), v.hex);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crypto, HmacSha256,
    ::testing::Values(
        // RFC 4231, test cases 1, 2 and 6 (a key longer than SHA-256's block, hashed first).
        Vector{"rfc4231_case1", std::string(20, '\x0b'), "Hi There",
               "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        Vector{"rfc4231_case2", "Jefe", "what do ya want for nothing?",
               "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        Vector{"rfc4231_case6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
               "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // An empty key is a key: OpenSSL must not read it as "keep the previous one".
        Vector{"empty_key_and_data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& info) { return info.param.name; });

// Every signing copies the prepared state, so the key gives the same MAC however often and from however
// many threads it signs at once.
TEST(HmacSha256Key, SignsTheSameFromManyThreadsAtOnce) {
    crypto::HmacSha256Key key("Jefe");
    std::vector<std::jthread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                wrong[t] += key.sign("what do ya want for nothing?") !=
                            crypto::hmac_sha256("Jefe", "what do ya want for nothing?");
        });
    threads.clear();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace account_web
