/*
 * Joins the pairs with '&' in their given order, escaping every byte outside the unreserved set;
 * an empty list gives an empty string.
 */
#include "net/form.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace account_web::net {

std::string encode_form(const FormFields& fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        if (!form.empty()) form += '&';
        form += boost::urls::encode(name, boost::urls::unreserved_chars);
        form += '=';
        form += boost::urls::encode(value, boost::urls::unreserved_chars);
    }
    return form;
}

}  // namespace account_web::net
