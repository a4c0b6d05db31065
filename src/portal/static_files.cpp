/*
 * Loads every regular file below a folder into memory, keyed by its path relative to the folder
 * with forward slashes, such as "css/site.css". Each entry holds a content type chosen by
 * extension, an entity tag from a SHA-256 of the bytes, and a modification time. load fails as a
 * whole if the folder cannot be resolved or listed, or if any tag cannot be computed. find
 * percent-decodes a request name and looks it up exactly.
 */
#include "portal/static_files.hpp"

#include <openssl/evp.h>

#include <boost/url/pct_string_view.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "crypto/hmac.hpp"

namespace account_web::portal {
namespace {

namespace fs = std::filesystem;

// The extension must match exactly and case-sensitively, so "logo.PNG" or a file with no extension
// is served as application/octet-stream.
std::string_view content_type_for(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {{".css", "text/css; charset=utf-8"},
                                                                              {".js", "text/javascript; charset=utf-8"},
                                                                              {".svg", "image/svg+xml"},
                                                                              {".png", "image/png"},
                                                                              {".ico", "image/x-icon"},
                                                                              {".woff2", "font/woff2"},
                                                                              {".txt", "text/plain; charset=utf-8"}};
    std::string extension = path.extension().string();
    for (auto [suffix, type] : types)
        if (extension == suffix) return type;
    return "application/octet-stream";
}

// Reads the whole file in binary mode, so bytes are kept as stored, with no newline translation.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A strong entity tag from the content, so every instance serving the same file gives the same tag.
std::optional<std::string> entity_tag(std::string_view bytes) {
    // Keeps the first 16 of SHA-256's 32 digest bytes, so the tag is 32 hex digits inside quotes,
    // 34 characters in all.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    constexpr unsigned int tag_bytes = 16;  // 128 bits tell versions of one file apart
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < tag_bytes)
        return std::nullopt;
    return '"' + crypto::to_hex({reinterpret_cast<const char*>(digest), tag_bytes}) + '"';
}

// Floored to whole seconds to match HTTP dates. If the time cannot be read, the load time stands
// in.
std::chrono::sys_seconds modification_time(const fs::directory_entry& entry) {
    std::error_code ec;
    auto written = entry.last_write_time(ec);
    if (ec) return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
}

std::optional<StaticFile> read_static_file(const fs::directory_entry& entry) {
    std::string bytes = read_file(entry.path());
    auto etag = entity_tag(bytes);
    if (!etag) return std::nullopt;
    return StaticFile{std::string(content_type_for(entry.path())), std::move(bytes), std::move(*etag),
                      modification_time(entry)};
}

}  // namespace

// canonical fails for a missing folder and resolves links in the folder's own path. The listing
// error is read only after the loop, which stops early when the iterator meets one.
Result<StaticFiles> StaticFiles::load(const std::string& directory) {
    std::error_code ec;
    fs::path root = fs::canonical(directory, ec);
    if (ec || !fs::is_directory(root)) return fail("STATIC_DIR: " + directory + " is not a readable folder");
    StaticFiles statics;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        // Only regular files that really live below the folder; links out of it are not served.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        std::string name = fs::relative(entry.path(), root).generic_string();
        auto file = read_static_file(entry);
        if (!file) return fail("STATIC_DIR: cannot compute the entity tag of " + name);
        statics.files_[name] = std::move(*file);
    }
    if (ec) return fail("STATIC_DIR: cannot list " + directory);
    return statics;
}

// "css%2Fsite.css" decodes to "css/site.css" and is found, while a malformed escape such as "%zz"
// gives nullptr. Keys are only relative names found below the folder, so a decoded "../x" matches
// nothing.
const StaticFile* StaticFiles::find(std::string_view encoded_name) const {
    auto checked = boost::urls::make_pct_string_view(encoded_name);
    if (!checked) return nullptr;
    std::string name = checked->decode();
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

}  // namespace account_web::portal
