/*
 * Checks peer URLs and hosts so that plain http is accepted only for loopback targets.
 */
#include "net/peer_url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace account_web::net {

std::string_view without_brackets(std::string_view host) {
    // Brackets are stripped only when both are present, so "[::1" stays as written, fails to parse
    // as an address and is not loopback.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

bool is_loopback_host(std::string_view host) {
    auto bare = without_brackets(host);
    if (bare == "localhost") return true;
    boost::system::error_code ec;
    // Only literal addresses and the exact name "localhost" count; no name lookup is made.
    auto address = boost::asio::ip::make_address(bare, ec);
    return !ec && address.is_loopback();
}

bool is_acceptable_peer_url(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || url->host().empty()) return false;
    return url->scheme() == "https" || (url->scheme() == "http" && is_loopback_host(url->host()));
}

}  // namespace account_web::net
