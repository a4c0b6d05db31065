// A webhook body read as a Stripe event, then the parts each arm takes from its data object.
#include "routes/billing/stripe_event.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace account_web::routes::billing;
    auto event = read_stripe_event(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!event) return 0;
    read_checkout_completion(event->data.object);
    read_subscription_deletion(event->data.object);
    return 0;
}
