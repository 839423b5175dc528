/*
 * Keeps the server within its connection limit by choosing which connections to close when a new
 * one needs room. The listener pauses in waitForRoom, which evicts the longest idle connection or,
 * with none idle, the one that has moved the least; connectionEnded and markIdle wake it through
 * resumeAccepting. The bookkeeping they share changes under roomMutex, while sessions are closed
 * and accepting is resumed after the lock is released, since the methods this can lead back to
 * take it themselves.
 */
#include "platform/http/HttpServerParts.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace platform::http::detail {

// Under roomMutex: of the connections `eligible` picks that are not being answered, the one
// that has moved the fewest bytes, the oldest of equals.
template <class Eligible>
std::shared_ptr<SessionBase> Core::leastProgress(Eligible eligible) {
    std::shared_ptr<SessionBase> best;
    ConnectionState* bestState = nullptr;
    std::uint64_t bestProgress = 0;
    for (const auto& [order, state] : live) {
        if (state->answering.load() || state->leaving.load() || !eligible(*state)) continue;
        const std::uint64_t progress = state->progress.load();
        // Strictly less wins: with 500, 200 and 200 bytes in order of arrival, the second is kept
        // and the third passed over.
        if (best && progress >= bestProgress) continue;
        if (auto session = state->session.lock()) {
            best = std::move(session);
            bestState = state.get();
            bestProgress = progress;
        }
    }
    // Marked while the lock is still held, so a later search does not pick the same victim again
    // while it is still listed in live.
    if (bestState) bestState->leaving = true;
    return best;
}

std::pair<std::shared_ptr<SessionBase>, std::uint64_t> Core::takeOldestIdle() {
    while (!idle.empty()) {
        // Copied out, not referenced, because the erase below destroys the entry. Entries whose
        // session is already gone are dropped and the loop goes on.
        const auto [key, weak] = *idle.begin();
        idle.erase(idle.begin());
        if (auto session = weak.lock()) {
            evicting = true;
            return {std::move(session), key};
        }
    }
    return {};
}

std::shared_ptr<ConnectionState> Core::connectionStarted(std::string address) {
    connections.fetch_add(1);
    std::lock_guard lock(roomMutex);
    auto state = std::make_shared<ConnectionState>(std::move(address), nextOrder++);
    live.emplace(state->order, state);
    ++perAddress[state->address];
    return state;
}

void Core::connectionEnded(const ConnectionState& state) {
    // Lowered before roomMutex is taken: a concurrent waitForRoom then either sees the free place
    // or has set acceptWaiting in time for the check below, so no wake-up is lost.
    connections.fetch_sub(1);
    bool resume = false;
    {
        std::lock_guard lock(roomMutex);
        live.erase(state.order);
        // An address with no connections left loses its entry, so the map does not grow with every
        // address ever seen.
        if (const auto it = perAddress.find(state.address); it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        evicting = false;
        resume = std::exchange(acceptWaiting, false);
    }
    if (resume && resumeAccepting) resumeAccepting();
}

bool Core::withinAddressShare(const ConnectionState& state) {
    std::shared_ptr<SessionBase> victim;
    {
        std::lock_guard lock(roomMutex);
        const auto it = perAddress.find(state.address);
        // The count already includes this connection, hence <=: with a limit of 4, the fifth makes
        // it 5 and another from the same address must go. If none can be picked, the result is
        // false.
        if (it == perAddress.end() || it->second <= addressLimit) return true;
        victim = leastProgress(
            [&](const ConnectionState& c) { return c.order != state.order && c.address == state.address; });
    }
    if (!victim) return false;
    victim->closeForRoom();
    return true;
}

std::uint64_t Core::markIdle(std::weak_ptr<SessionBase> session) {
    bool resume = false;
    std::uint64_t key = 0;
    {
        std::lock_guard lock(roomMutex);
        key = nextIdleKey++;
        idle.emplace(key, std::move(session));
        // The count has not dropped here; the resumed accept comes back to waitForRoom, which can
        // now evict this idle session. With an eviction under way, its end does the waking.
        if (acceptWaiting && !evicting) resume = std::exchange(acceptWaiting, false);
    }
    if (resume && resumeAccepting) resumeAccepting();
    return key;
}

bool Core::waitForRoom() {
    std::shared_ptr<SessionBase> oldest;
    std::shared_ptr<SessionBase> leastMoved;
    std::uint64_t key = 0;
    {
        std::lock_guard lock(roomMutex);
        if (connections.load() < connectionLimit) return false;
        acceptWaiting = true;
        if (!evicting) std::tie(oldest, key) = takeOldestIdle();
        // takeOldestIdle sets evicting when it finds a session, so this runs only if none was
        // idle. If nothing can be evicted either, evicting stays false and the listener waits.
        if (!evicting) {
            leastMoved = leastProgress([](const ConnectionState&) { return true; });
            evicting = leastMoved != nullptr;
        }
    }
    if (oldest) oldest->closeIfIdle(key);
    if (leastMoved) leastMoved->closeForRoom();
    return true;
}

void Core::evictNext() {
    std::shared_ptr<SessionBase> oldest;
    std::shared_ptr<SessionBase> leastMoved;
    std::uint64_t key = 0;
    {
        std::lock_guard lock(roomMutex);
        // Gives up the eviction under way and picks another victim, but only while the listener is
        // still waiting.
        evicting = false;
        if (acceptWaiting) std::tie(oldest, key) = takeOldestIdle();
        if (acceptWaiting && !evicting) {
            leastMoved = leastProgress([](const ConnectionState&) { return true; });
            evicting = leastMoved != nullptr;
        }
    }
    if (oldest) oldest->closeIfIdle(key);
    if (leastMoved) leastMoved->closeForRoom();
}

std::size_t connectionBound(const ServerOptions& options) {
    std::size_t bound = std::numeric_limits<std::size_t>::max();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        if (limit.rlim_cur != RLIM_INFINITY) {
            const auto soft = static_cast<std::size_t>(limit.rlim_cur);
            // With a reserve of 100, a limit of 1024 leaves 924 connections; a limit of 150 is not
            // above 200, so half of it, 75, is used instead of a mere 50.
            bound = soft > 2 * options.descriptorReserve ? soft - options.descriptorReserve : soft / 2;
        }
    }
    if (options.maxConnections > 0) bound = std::min(bound, options.maxConnections);
    // A bound of 0 would keep the listener waiting forever, as no count is below it.
    return std::max<std::size_t>(bound, 1);
}

}  // namespace platform::http::detail
