#pragma once

#include <cstdint>
#include <string_view>

// The frame's log events (server, router, start-up), one function each, as routes::billing::events are the
// billing routes'. Every event has a fixed level and text; raising one never throws.
namespace account_web::portal::events {

void listening(std::string_view address, std::uint16_t port);  // INFO
void shutting_down();                                          // INFO
// Whatever one connection or the accept loop threw; the portal keeps serving.
void connection_failed(std::string_view error);   // ERROR
void accept_loop_failed(std::string_view error);  // ERROR
// Out of descriptors or memory: accepting pauses until it works again.
void accepting_paused(std::string_view error);            // WARN
void accepting_resumed();                                 // INFO
void billing_page_render_failed(std::string_view error);  // ERROR

}  // namespace account_web::portal::events
