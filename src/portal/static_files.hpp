#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace account_web::portal {

struct StaticFile {
    std::string content_type;
    std::string bytes;
    std::string etag;                        // strong, from the bytes, quotes included
    std::chrono::sys_seconds last_modified;  // the file's modification time when it was read
};

// The portal's static files, read into memory once at start-up with their validators (entity tag and
// modification time). Lookups go by exact name, so no request path can reach a file outside the folder.
class StaticFiles {
public:
    static Result<StaticFiles> load(const std::string& directory);

    // The file for a request path below /static/ (still percent-encoded, without the prefix).
    const StaticFile* find(std::string_view encoded_name) const;

private:
    std::map<std::string, StaticFile, std::less<>> files_;
};

}  // namespace account_web::portal
