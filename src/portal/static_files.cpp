#include "portal/static_files.hpp"

#include <boost/url/pct_string_view.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace account_web::portal {
namespace {

namespace fs = std::filesystem;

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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

Result<StaticFiles> StaticFiles::load(const std::string& directory) {
    std::error_code ec;
    fs::path root = fs::canonical(directory, ec);
    if (ec || !fs::is_directory(root)) return fail("STATIC_DIR: " + directory + " is not a readable folder");
    StaticFiles statics;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        // Only regular files that really live below the folder; links out of it are not served.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        std::string name = fs::relative(entry.path(), root).generic_string();
        statics.files_[name] = {std::string(content_type_for(entry.path())), read_file(entry.path())};
    }
    if (ec) return fail("STATIC_DIR: cannot list " + directory);
    return statics;
}

const StaticFile* StaticFiles::find(std::string_view encoded_name) const {
    auto checked = boost::urls::make_pct_string_view(encoded_name);
    if (!checked) return nullptr;
    std::string name = checked->decode();
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

}  // namespace account_web::portal
