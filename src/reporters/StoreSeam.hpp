#pragma once
// The hook through which a library store hands out its current data before
// that store exists here: start-up installs the store's reader once; until
// then (and in tests that install nothing) the fallback answers.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace reporters {

template <class Result>
class StoreSeam {
public:
    using Source = std::function<Result()>;

    explicit StoreSeam(Source fallback) : fallback_(std::make_shared<const Source>(std::move(fallback))) {}
    StoreSeam(const StoreSeam&) = delete;
    StoreSeam& operator=(const StoreSeam&) = delete;

    // An empty source restores the fallback.
    void install(Source source) {
        auto next = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
        std::lock_guard lock(mutex_);
        installed_ = std::move(next);
    }

    // Calls the installed source outside the lock, so sources may be slow
    // (a first load) and may be replaced while a call is running.
    Result operator()() const {
        std::shared_ptr<const Source> source;
        {
            std::lock_guard lock(mutex_);
            source = installed_ ? installed_ : fallback_;
        }
        return (*source)();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Source> installed_;
    const std::shared_ptr<const Source> fallback_;
};

}  // namespace reporters
