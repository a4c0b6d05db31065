#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace account_web {

// What one owner (a client, a pool) keeps per event loop, say that loop's idle connections, held by the loop's
// execution context so that a caller reaches its own loop's share without a lock another loop takes. When the
// context shuts down, each State's close() runs while the loop's reactor still runs, so sockets kept there
// leave the reactor before it goes. The owner may close its States at its own end too: close() must allow
// being called twice, from either end, on any thread.
template <typename State>
class LoopLocal : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LoopLocal(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

    // `owner`'s State on the loop of `executor`. A new one is handed to `on_new` first, for the owner to keep
    // a weak reference by which it closes it at its end.
    template <typename Owner, typename OnNew>
    static std::shared_ptr<State> of(const boost::asio::any_io_executor& executor, const Owner& owner, OnNew&& on_new) {
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        // The loop's reactor is set up before this service, so it is shut down after it.
        if (!boost::asio::has_service<LoopLocal>(context))
            boost::asio::posix::stream_descriptor reactor_first(executor);
        return boost::asio::use_service<LoopLocal>(context).find_or_add(owner, std::forward<OnNew>(on_new));
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;  // an owner at a reused address is another owner
        const void* key;
        std::shared_ptr<State> state;
    };

    template <typename Owner, typename OnNew>
    std::shared_ptr<State> find_or_add(const Owner& owner, OnNew&& on_new) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_)
            if (entry.key == &owner && !entry.owner.expired()) return entry.state;
        std::erase_if(entries_, [](auto& entry) { return entry.owner.expired(); });
        auto& entry = entries_.emplace_back(Entry{owner.weak_from_this(), &owner, std::make_shared<State>()});
        on_new(entry.state);
        return entry.state;
    }

    void shutdown() override {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& entry : entries) entry.state->close();
    }

    std::mutex mutex_;  // its own loop's threads, and the loop's shut-down
    std::vector<Entry> entries_;
};

}  // namespace account_web
