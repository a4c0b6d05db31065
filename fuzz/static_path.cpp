// A request path below /static/, as the router hands it to the static files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portal/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto statics = [] {
        auto loaded = account_web::portal::StaticFiles::load(ACCOUNT_WEB_SOURCE_DIR "/static");
        if (!loaded) std::abort();
        return std::move(*loaded);
    }();
    statics.find(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
