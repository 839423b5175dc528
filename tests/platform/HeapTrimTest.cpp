#include "platform/HeapTrim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/Sanitizers.hpp"

namespace {

long residentKiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The same without touching the heap, whose top is what is measured.
long residentKiBWithoutAllocating() {
    char text[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long pages = 0, resident = 0;
    if (length <= 0 || std::sscanf(text, "%ld %ld", &pages, &resident) != 2) return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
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
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
        }
        for (std::size_t i = 0; i < kBlocks; ++i) {
            if (i % kKeepEvery == kKeepEvery - 1) kept.push_back(std::move(blocks[i]));
        }
        blocks.clear();
        before = residentKiB();
        platform::releaseFreeHeap();
        freed = before - residentKiB();
    }).join();
    // Most of the 63 MiB freed was still resident and is given back.
    EXPECT_GT(freed, 32 * 1024) << "resident before the trim: " << before << " KiB";
}

// A render thread's frames, all freed when the render ends: they join the top
// of the thread's arena, which the periodic trim does not reach. Only the kept
// top may stay resident, or every render thread holds its largest render.
TEST(HeapTrimTest, ThreadArenaKeepsNoMoreThanTheKeptTop) {
    SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS();
    constexpr std::size_t kBlock = 16 * 1024, kMade = std::size_t{48} << 20;
    static_assert(2 * platform::KEPT_FREE_TOP_BYTES <= kMade, "the kept top must be a small part of what is made");
    platform::keepFreedHeapForReuse();  // as the server's first render does
    long made = 0, kept = 0;
    std::thread([&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kMade / kBlock);  // below the blocks, out of the top's way
        const long start = residentKiBWithoutAllocating();
        for (std::size_t i = 0; i < kMade / kBlock; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
        }
        made = residentKiBWithoutAllocating() - start;
        for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) block->reset();
        platform::releaseFreeHeap();
        kept = residentKiBWithoutAllocating() - start;
    }).join();
    ASSERT_GT(made, 40 * 1024);
    EXPECT_LT(kept, static_cast<long>(platform::KEPT_FREE_TOP_BYTES / 1024) + 2 * 1024)
        << "KiB still resident of the " << made << " KiB made and freed";
}

}  // namespace
