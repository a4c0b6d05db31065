#pragma once

#include <string_view>

// Which addresses the portal may talk to: peers over https, and over plain http only on loopback (local
// stand-ins of peers), so no secret crosses a network in the clear.
namespace account_web::net {

// A host as written in a URL or an address setting, without the brackets around an IPv6 literal.
std::string_view without_brackets(std::string_view host);

// True for loopback hosts: 127.0.0.0/8, ::1 (bracketed or not) and "localhost".
bool is_loopback_host(std::string_view host);

// Accepts https URLs, and http URLs only for a loopback host.
bool is_acceptable_peer_url(std::string_view url);

}  // namespace account_web::net
