// Request framing as the server does it: the connection's input buffer, the parser's limits, the route's
// body limit and the head checks, fed from memory in pieces of a size the input chooses, several
// requests per connection. Any exception that escapes is a finding: in the server it would end the
// connection from inside the event loop.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>

#include "portal/framing.hpp"
#include "portal/router.hpp"
#include "portal/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace account_web::portal;

// A peer whose bytes arrive `step` at a time, then end.
class ScriptedPeer {
public:
    ScriptedPeer(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (bytes_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        auto piece = bytes_.first(std::min(step_, bytes_.size()));
        auto copied = asio::buffer_copy(buffers, asio::buffer(piece.data(), piece.size()));
        bytes_ = bytes_.subspan(copied);
        ec = {};
        return copied;
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        auto copied = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return copied;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t step_;
};

void require(bool holds, std::source_location where = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "framing invariant broken at line %u\n", where.line());
    std::abort();
}

const Router& routes() {
    // Only the route table is consulted; no handler runs.
    static const Router router(AppState{}, nullptr, StaticFiles{});
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t head_bytes = ServerLimits{}.header_bytes;
    ScriptedPeer peer(std::span(data + 1, size - 1), 1 + data[0] % 64 * 97);
    auto buffer = framing::input_buffer(head_bytes);
    for (int served = 0; served < 8; ++served) {
        framing::RequestParser parser;
        framing::prepare(parser, head_bytes);
        boost::system::error_code ec;
        http::read_header(peer, buffer, parser, ec);
        if (ec) {
            (void)framing::refusal_for(ec);
            return 0;
        }
        auto limit = routes().body_limit(parser.get().base());
        if (framing::check_head(parser, limit)) return 0;
        const framing::Head checked = parser.get().base();
        auto head = framing::head_before_trailers(parser);
        http::read(peer, buffer, parser, ec);
        framing::drop_trailers(parser, std::move(head));
        require(buffer.size() <= head_bytes);
        if (ec) {
            (void)framing::refusal_for(ec);
            return 0;
        }
        const auto& request = parser.get();
        require(request.body().size() <= limit);
        // What the routes see is the head as checked, whatever the trailers said.
        require(std::equal(
            request.begin(), request.end(), checked.begin(), checked.end(),
            [](const auto& a, const auto& b) { return a.name_string() == b.name_string() && a.value() == b.value(); }));
        require(request.find(http::field::transfer_encoding) == request.end() || parser.chunked());
        require(request.version() < 11 || request.count(http::field::host) == 1);
        if (!request.keep_alive()) return 0;
    }
    return 0;
}
