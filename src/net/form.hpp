#pragma once

#include <string>
#include <utility>
#include <vector>

namespace account_web::net {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, leaving nothing to interpretation: every byte of names and values but
// the unreserved ones is percent-escaped (brackets too, and '+', which would read back as a space).
std::string encode_form(const FormFields& fields);

}  // namespace account_web::net
