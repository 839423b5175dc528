#pragma once
// Deferred freeing of objects the audio thread may still be reading.
//
// The audio thread brackets every block with enterBlock/leaveBlock, which
// makes a block counter odd inside a block and even between blocks. A control
// thread that has unpublished an object (swapped it out of an atomic pointer)
// retires it here; collect() frees it once the block that might have seen it
// has ended. The audio thread itself never frees, locks or allocates here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/BlockReclaimer.hpp"

namespace engine {

class Reclaimer final : public platform::BlockReclaimer {
public:
    Reclaimer() = default;
    Reclaimer(const Reclaimer&) = delete;
    Reclaimer& operator=(const Reclaimer&) = delete;

    // Audio thread.
    void enterBlock() noexcept override { blocks_.fetch_add(1, std::memory_order_seq_cst); }
    void leaveBlock() noexcept override { blocks_.fetch_add(1, std::memory_order_release); }

    // Control threads. Call after the object can no longer be reached through
    // any published pointer (the unpublishing store must be seq_cst, and so
    // must the audio thread's loads of that pointer).
    template <class T>
    void retire(std::unique_ptr<T> object) {
        if (object) retireErased(std::shared_ptr<void>(std::move(object)));
    }
    // An object readers may hold too: the reclaimer's reference goes once no
    // block can still be using it; the last holder frees it.
    template <class T>
    void retire(std::shared_ptr<T> object) {
        if (object) retireErased(std::move(object));
    }

    void retireShared(std::shared_ptr<void> object) override { retire(std::move(object)); }

    // Frees every retired object that no block can still be reading.
    void collect() override;

    std::size_t pending() const;

private:
    void retireErased(std::shared_ptr<void> object);

    struct Retired {
        std::uint64_t freeAt;  // the block counter value from which it is safe
        std::shared_ptr<void> object;
    };

    std::atomic<std::uint64_t> blocks_{0};
    mutable std::mutex mutex_;
    std::vector<Retired> retired_;
};

}  // namespace engine
