#include "engine/Reclaimer.hpp"

#include <utility>

namespace engine {

void Reclaimer::retireErased(std::shared_ptr<void> object) {
    // Between blocks (even) the next block already sees the new pointer; inside
    // one (odd) the object is free once that block has left.
    const std::uint64_t now = blocks_.load(std::memory_order_seq_cst);
    const std::uint64_t freeAt = (now % 2 == 0) ? now : now + 1;
    std::lock_guard lock(mutex_);
    retired_.push_back({freeAt, std::move(object)});
}

void Reclaimer::collect() {
    std::vector<std::shared_ptr<void>> dead;  // freed outside the lock
    {
        const std::uint64_t now = blocks_.load(std::memory_order_acquire);
        std::lock_guard lock(mutex_);
        auto keep = retired_.begin();
        for (auto& item : retired_) {
            if (now >= item.freeAt)
                dead.push_back(std::move(item.object));
            else {
                if (&*keep != &item) *keep = std::move(item);
                ++keep;
            }
        }
        retired_.erase(keep, retired_.end());
    }
}

std::size_t Reclaimer::pending() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
}

}  // namespace engine
