#pragma once

#include <string_view>

// The billing routes' log events, one function each. Every event has a fixed level and text; the message
// is composed only when the level is enabled, and raising an event never throws.
namespace account_web::routes::billing::events {

void checkout_session_creation_failed(std::string_view error);             // ERROR
void checkout_session_has_no_url();                                        // ERROR
void portal_session_creation_failed(std::string_view error);               // ERROR
void invalid_webhook_signature();                                          // WARN
void event_parse_failed(std::string_view error);                           // ERROR
void upgrade_failed(std::string_view sub, std::string_view error);         // ERROR
void downgrade_failed(std::string_view customer, std::string_view error);  // ERROR
void keycloak_sync_after_upgrade_failed(std::string_view error);           // WARN
void keycloak_sync_after_downgrade_failed(std::string_view error);         // WARN
// Keycloak refused the update in a way no redelivery can mend (user gone, subject refused, other 4xx).
void keycloak_sync_after_upgrade_refused(std::string_view sub, std::string_view error);    // ERROR
void keycloak_sync_after_downgrade_refused(std::string_view sub, std::string_view error);  // ERROR
// Events that no longer hold: the subscriptions known for the customer say otherwise.
void checkout_of_ended_subscription(std::string_view sub, std::string_view subscription);        // INFO
void deletion_with_live_subscription(std::string_view customer, std::string_view subscription);  // INFO

}  // namespace account_web::routes::billing::events
