#include "platform/HeapTrim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

long residentKiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Frames of a render: many 16 KiB blocks, freed but for a few that stay alive
// and pin the heap's top, as an instrument cached between renders does.
TEST(HeapTrimTest, GivesBackPagesFreedBelowLiveBlocks) {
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

}  // namespace
