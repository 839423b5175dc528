#pragma once
// A Stores of the test's own over a fresh storage root (the environment names
// it too, for the log), its saves on a manual clock that stands still until
// the test moves it. restart() is what a process restart is to the stores:
// they go, writing what is pending, and new ones load the files again.
#include <filesystem>
#include <optional>
#include <string>

#include "reporters/Stores.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

class TempStores {
public:
    TempStores() { std::filesystem::create_directories(root()); }
    TempStores(const TempStores&) = delete;
    TempStores& operator=(const TempStores&) = delete;

    std::filesystem::path root() const { return storage_.root(); }
    std::filesystem::path file(const std::string& name) const { return root() / name; }

    reporters::Stores& operator*() { return *stores_; }
    reporters::Stores* operator->() { return &*stores_; }

    void restart() {
        stores_.reset();
        stores_.emplace(root(), &clock);
    }

private:
    TempStorage storage_;

public:
    ManualScheduler clock;  // before the stores: they go first

private:
    std::optional<reporters::Stores> stores_{std::in_place, root(), &clock};
};

}  // namespace testsupport
