#include "platform/HeapTrim.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/Sanitizers.hpp"

namespace {

// KiB resident of the pages that blocks of `blockBytes` at `addresses` lie on,
// each page counted once. The kernel is asked about these pages only
// (mincore), so what other threads or earlier tests did to the rest of the
// process does not count. A page no longer mapped counts as given back.
// Allocates nothing: the heap's top is part of what is measured.
long residentKiBOf(std::vector<std::uintptr_t>& addresses, std::size_t blockBytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::sort(addresses.begin(), addresses.end());
    std::uintptr_t uncounted = 0;  // the first page not looked at yet
    long pages = 0;
    for (const std::uintptr_t address : addresses) {
        for (std::uintptr_t p = std::max(address / page * page, uncounted); p < address + blockBytes; p += page) {
            unsigned char resident = 0;
            if (::mincore(reinterpret_cast<void*>(p), page, &resident) == 0 && (resident & 1) != 0) ++pages;
            uncounted = p + page;
        }
    }
    return pages * static_cast<long>(page / 1024);
}

// Frames of a render: many 16 KiB blocks, freed but for a few that stay alive
// and pin the heap's top, as an instrument cached between renders does.
TEST(HeapTrimTest, GivesBackPagesFreedBelowLiveBlocks) {
    SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS();
    constexpr std::size_t kBlock = 16 * 1024, kBlocks = 4096, kKeepEvery = 64;  // 64 MiB made
    std::vector<std::unique_ptr<char[]>> kept;
    long before = 0, freed = 0;
    // A thread of its own: its own arena, as the render threads have.
    std::thread([&] {
        std::vector<std::uintptr_t> released;
        released.reserve(kBlocks);
        kept.reserve(kBlocks / kKeepEvery);
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
        }
        for (std::size_t i = 0; i < kBlocks; ++i) {
            if (i % kKeepEvery == kKeepEvery - 1)
                kept.push_back(std::move(blocks[i]));
            else
                released.push_back(reinterpret_cast<std::uintptr_t>(blocks[i].get()));
        }
        blocks.clear();
        before = residentKiBOf(released, kBlock);
        platform::releaseFreeHeap();
        freed = before - residentKiBOf(released, kBlock);
    }).join();
    // Most of the 63 MiB freed was still resident and is given back.
    EXPECT_GT(freed, 32 * 1024) << "resident before the trim: " << before << " KiB";
}

// A render thread's frames, all freed when the render ends: they join the top
// of the thread's arena, which the periodic trim does not reach. Only the kept
// top may stay resident, or every render thread holds its largest render.
TEST(HeapTrimTest, ThreadArenaKeepsNoMoreThanTheKeptTop) {
    SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS();
    constexpr std::size_t kBlock = 16 * 1024, kBlocks = (std::size_t{48} << 20) / kBlock;
    static_assert(2 * platform::KEPT_FREE_TOP_BYTES <= kBlocks * kBlock,
                  "the kept top must be a small part of what is made");
    platform::keepFreedHeapForReuse();  // as the server's first render does
    long made = 0, kept = 0;
    std::thread([&] {
        // Both below the blocks, out of the top's way.
        std::vector<std::uintptr_t> addresses;
        addresses.reserve(kBlocks);
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
            addresses.push_back(reinterpret_cast<std::uintptr_t>(blocks.back().get()));
        }
        made = residentKiBOf(addresses, kBlock);
        for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) block->reset();
        platform::releaseFreeHeap();
        kept = residentKiBOf(addresses, kBlock);
    }).join();
    ASSERT_GT(made, 40 * 1024);
    EXPECT_LT(kept, static_cast<long>(platform::KEPT_FREE_TOP_BYTES / 1024) + 2 * 1024)
        << "KiB still resident of the " << made << " KiB made and freed";
}

}  // namespace
