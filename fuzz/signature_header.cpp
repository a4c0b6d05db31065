// The "stripe-signature" header and the body it signs, as a stranger can send them.
// Input: the header, a newline, then the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stripe/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    auto header = input.substr(0, newline);
    auto body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    account_web::stripe_util::verify_webhook_signature(body, header, "whsec_fuzz", std::chrono::seconds(300), now);
    return 0;
}
