#include "portal/conditional.hpp"

#include <ctime>
#include <iterator>

namespace account_web::portal {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view blanks = " \t";

std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_etag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

// One list member: `*`, or an entity tag `[W/]"…"`.
bool is_entity_tag(std::string_view member) {
    if (member == "*") return true;
    if (member.starts_with("W/")) member.remove_prefix(2);
    if (member.size() < 2 || member.front() != '"' || member.back() != '"') return false;
    for (unsigned char c : member.substr(1, member.size() - 2))
        if (!is_etag_char(c)) return false;
    return true;
}

// Weak comparison: the opaque tags are equal, whether or not either is marked weak.
bool weakly_equal(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Several field lines of one list-valued field read as one list (RFC 9110 §5.3).
std::string combined(const http::request_header<>& request, http::field name) {
    std::string value;
    auto [line, end] = request.equal_range(name);
    for (; line != end; ++line) {
        if (!value.empty()) value += ',';
        value += line->value();
    }
    return value;
}

bool none_match_fails(std::string_view list, std::string_view etag) {
    auto tags = parse_entity_tags(list);
    // A list that does not parse cannot show that the client holds this file: the full answer is safe.
    if (!tags) return false;
    for (std::string_view tag : *tags)
        if (tag == "*" || weakly_equal(tag, etag)) return true;
    return false;
}

bool unmodified_since(const http::request_header<>& request, std::chrono::sys_seconds last_modified) {
    auto lines = request.equal_range(http::field::if_modified_since);
    if (std::distance(lines.first, lines.second) != 1) return false;
    auto since = parse_http_date(lines.first->value());
    return since && last_modified <= *since;
}

}  // namespace

bool client_copy_is_current(const http::request_header<>& request, std::string_view etag,
                            std::chrono::sys_seconds last_modified) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) return false;
    if (request.count(http::field::if_none_match) > 0)
        return none_match_fails(combined(request, http::field::if_none_match), etag);
    return unmodified_since(request, last_modified);
}

std::optional<std::vector<std::string_view>> parse_entity_tags(std::string_view list) {
    std::vector<std::string_view> tags;
    while (!list.empty()) {
        // A comma inside the quotes belongs to the tag, so a member ends at the first comma after its quotes.
        auto open = list.find('"');
        auto comma = list.find(',');
        if (open != std::string_view::npos && open < comma) {
            auto close = list.find('"', open + 1);
            if (close == std::string_view::npos) return std::nullopt;
            comma = list.find(',', close + 1);
        }
        auto member = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (member.empty()) continue;  // empty list members are allowed and mean nothing
        if (!is_entity_tag(member)) return std::nullopt;
        tags.push_back(member);
    }
    return tags;
}

std::string http_date(std::chrono::sys_seconds time) {
    std::time_t seconds = time.time_since_epoch().count();
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    auto length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    static constexpr const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                            "%a %b %e %H:%M:%S %Y"};
    std::string value(trimmed(text));
    for (const char* form : forms) {
        std::tm parts{};
        const char* end = strptime(value.c_str(), form, &parts);
        if (end == nullptr || *end != '\0') continue;
        return std::chrono::sys_seconds(std::chrono::seconds(timegm(&parts)));
    }
    return std::nullopt;
}

}  // namespace account_web::portal
