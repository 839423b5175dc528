#pragma once
// What an audio callback's owner hands the devices for deferred freeing: the
// callback brackets each block, control threads retire what they unpublished
// and collect what no block can still be reading (engine::Reclaimer is one).
#include <memory>

namespace platform {

class BlockReclaimer {
public:
    // Audio thread.
    virtual void enterBlock() noexcept = 0;
    virtual void leaveBlock() noexcept = 0;
    // Control threads: `object` (not null) goes once no block can still be
    // using it; the last holder frees it.
    virtual void retireShared(std::shared_ptr<void> object) = 0;
    virtual void collect() = 0;

protected:
    ~BlockReclaimer() = default;
};

}  // namespace platform
