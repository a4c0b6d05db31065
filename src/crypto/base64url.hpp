#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace account_web::crypto {

// Unpadded base64url (RFC 4648 §5), as JSON Web Tokens use it (RFC 7515).
std::string base64url_encode(std::string_view bytes);

// The bytes of unpadded base64url text; nothing for text that is not (padding, '+' or '/', a bad length).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace account_web::crypto
