/*
 * Converts between bytes and unpadded base64url. It runs OpenSSL's standard base64 block coder and
 * swaps the two differing alphabet characters and the padding on the way in or out.
 */
#include "crypto/base64url.hpp"

#include <openssl/evp.h>

namespace account_web::crypto {

// OpenSSL's block coder does standard base64, so translate.
std::string base64url_encode(std::string_view bytes) {
    // Room for 4 characters per started group of 3 bytes, plus the NUL the coder writes; 4 bytes
    // need 4*2+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A last group of one character carries fewer than 8 bits, so an input of length 4n+1 cannot
    // be valid.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
    }
    std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
    if (length < 0) return std::nullopt;
    // The coder counts each added '=' as a zero byte. For example, 6 characters get 2 '=', decode
    // to 6 bytes, and 4 of them are kept.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

}  // namespace account_web::crypto
