// GETs through one net::HttpClient from several event loops, each on its own thread with a few callers at
// once, against a loopback stand-in: the shape of the webhook's Keycloak calls (4 threads, 16 deliveries in
// flight). It reports time and connections opened; run it under `strace -f -c` or `perf stat` to see what
// reusing kept-alive connections costs in system calls and lock wake-ups.
//
//     outbound-keep-alive-load [LOOPS] [CALLERS_PER_LOOP] [GETS_PER_CALLER]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "support/stub_server.hpp"

namespace {

namespace asio = boost::asio;
using account_web::net::HttpClient;
using account_web::net::HttpClientOptions;

struct Counts {
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> failed{0};
};

asio::awaitable<void> caller(HttpClient& client, std::string url, int gets, Counts& counts) {
    for (int i = 0; i < gets; ++i) {
        account_web::net::HttpRequest request{boost::beast::http::verb::get, url, {}, {}};
        auto response = co_await client.send(std::move(request));
        ++(response && response->status == 200 ? counts.answered : counts.failed);
    }
}

int argument(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    int loops = argument(argc, argv, 1, 4);
    int callers = argument(argc, argv, 2, 4);
    int gets = argument(argc, argv, 3, 2500);

    account_web::testing::StubServer peer([](const auto&) { return account_web::testing::StubResponse{200, "{}"}; });
    auto client = HttpClient::create(HttpClientOptions{});
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().text.c_str());
        return 1;
    }
    Counts counts;
    std::deque<asio::io_context> contexts;
    for (int l = 0; l < loops; ++l) {
        auto& io = contexts.emplace_back(1);
        for (int c = 0; c < callers; ++c)
            asio::co_spawn(io, caller(**client, peer.base_url() + "/admin/realms/r/users/u", gets, counts),
                           asio::detached);
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& io : contexts) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

    std::printf("%zu answered, %zu failed, %zu connections, %.3f s, %.0f GETs/s\n", counts.answered.load(),
                counts.failed.load(), peer.connection_count(), elapsed.count(),
                static_cast<double>(counts.answered.load()) / elapsed.count());
    client->reset();  // before the event loops its idle connections belong to
    return counts.failed.load() == 0 ? 0 : 1;
}
