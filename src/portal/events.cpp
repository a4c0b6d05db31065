/*
 * Gives each frame event its fixed level and text, and routes every one to the portal logger
 * through log::raise.
 */
#include "portal/events.hpp"

#include <string>

#include "portal/log.hpp"

namespace account_web::portal::events {
namespace {

// Every event here goes to the portal logger; the parts are handed to log::raise separately, not
// joined first.
template <typename... Parts>
void raise(spdlog::level::level_enum level, const Parts&... parts) noexcept {
    log::raise(log::portal(), level, parts...);
}

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using std::string_view;

}  // namespace

void listening(string_view address, std::uint16_t port) {
    // The port is turned to text so that every part passed on is a string.
    raise(info, string_view("listening on "), address, string_view(":"), std::to_string(port));
}
void shutting_down() { raise(info, string_view("shutting down: finishing requests in flight")); }
void connection_failed(string_view error) { raise(err, string_view("connection failed: "), error); }
void accept_loop_failed(string_view error) { raise(err, string_view("accept loop failed: "), error); }
// Logged at WARN because accepting resumes later, announced by accepting_resumed at INFO.
void accepting_paused(string_view error) { raise(warn, string_view("cannot accept connections: "), error); }
void accepting_resumed() { raise(info, string_view("accepting connections again")); }
void billing_page_render_failed(string_view error) { raise(err, string_view("billing page render failed: "), error); }

}  // namespace account_web::portal::events
