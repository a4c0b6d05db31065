/*
 * Each fallback answers with the same redirect to billing_page. Checkout and portal request
 * failures, and a checkout session without an address, log an event first; the two customer-id
 * cases redirect without logging.
 */
#include "routes/billing/fallbacks.hpp"

#include "routes/billing/events.hpp"

namespace account_web::routes::billing::fallbacks {
namespace {

// Copies billing_page into a new Redirect on each call.
portal::Redirect back_to_billing() { return portal::Redirect{std::string(billing_page)}; }

}  // namespace

portal::Redirect checkout_request_failure(const Error& error) {
    events::checkout_session_creation_failed(error.text);
    return back_to_billing();
}

portal::Redirect checkout_without_address() {
    events::checkout_session_has_no_url();
    return back_to_billing();
}

portal::Redirect portal_without_customer_id() { return back_to_billing(); }

portal::Redirect portal_with_malformed_customer_id() { return back_to_billing(); }

portal::Redirect portal_request_failure(const Error& error) {
    events::portal_session_creation_failed(error.text);
    return back_to_billing();
}

}  // namespace account_web::routes::billing::fallbacks
