/*
 * Checks a holder that creates its value on the first get() and returns that same object from then
 * on. Eight threads race for the first creation, and a factory that fails twice shows that
 * failures reach the caller and leave the holder empty, ready for another try.
 */
#include "platform/OnceOnly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(OnceOnly, ConcurrentFirstRequestsShareOneCreation) {
    std::atomic<int> creations{0};
    OnceOnly<int> holder([&] {
        ++creations;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
        return std::make_unique<int>(42);
    });
    EXPECT_FALSE(holder.created());
    std::vector<const int*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &holder.get(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(creations, 1);
    EXPECT_TRUE(holder.created());
    for (const int* value : seen) EXPECT_EQ(value, &holder.get());
    EXPECT_EQ(holder.get(), 42);
}

TEST(OnceOnly, FailedCreationReachesTheCallerAndIsTriedAgain) {
    int attempts = 0;
    OnceOnly<int> holder([&]() -> std::unique_ptr<int> {
        if (++attempts == 1) throw std::runtime_error("first fails");
        // A null result counts as a failure too: the second get() throws as the first did, the
        // third stores 3, and the fourth returns it without calling the factory.
        if (attempts == 2) return nullptr;
        return std::make_unique<int>(attempts);
    });
    EXPECT_THROW(holder.get(), std::runtime_error);
    EXPECT_FALSE(holder.created());
    EXPECT_THROW(holder.get(), std::runtime_error);
    EXPECT_EQ(holder.get(), 3);
    EXPECT_EQ(holder.get(), 3);
    EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace platform
