#pragma once
// A value made at its first request and shared by every later one. Concurrent
// first requests wait for one creation; a creation that throws stores nothing,
// so the error reaches the caller who asked and the next request tries again.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform {

template <class T>
class OnceOnly {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    explicit OnceOnly(Factory factory) : factory_(std::move(factory)) {}
    OnceOnly(const OnceOnly&) = delete;
    OnceOnly& operator=(const OnceOnly&) = delete;

    T& get() {
        if (T* ready = ready_.load(std::memory_order_acquire)) return *ready;
        std::lock_guard lock(mutex_);
        if (!value_) {
            auto made = factory_();
            if (!made) throw std::runtime_error("OnceOnly: the factory made nothing");
            value_ = std::move(made);
            ready_.store(value_.get(), std::memory_order_release);
        }
        return *value_;
    }

    bool created() const { return ready_.load(std::memory_order_acquire) != nullptr; }

private:
    Factory factory_;
    std::mutex mutex_;
    std::unique_ptr<T> value_;
    std::atomic<T*> ready_{nullptr};
};

}  // namespace platform
