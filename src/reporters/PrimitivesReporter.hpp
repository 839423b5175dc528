#pragma once
// The user primitives as synthesis sees them: frames stored under a name.
// The store that keeps "user_primitives" (and publishes the primitives
// catalogue) installs itself with installStore; until then an in-memory store
// holds what is made during the process.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/SharedModels/Json.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace reporters {

struct InMemoryUserPrimitive {
    std::string key;
    engine::StandardInstrumentConstruction::PrimitiveMethod method =
        engine::StandardInstrumentConstruction::PrimitiveMethod::MIC_SAMPLE;
    engine::Instrument::FramePtr frame;  // shared, never copied
};

using UserPrimitiveMap = api::json::OrderedMap<std::string, InMemoryUserPrimitive>;

class UserPrimitiveStore {
public:
    virtual ~UserPrimitiveStore() = default;
    // The current map, loading it on first use; replaced as a whole on every
    // change, never changed in place. Never null.
    virtual std::shared_ptr<const UserPrimitiveMap> snapshot() = 0;
    // Puts the primitive under its key (an existing key keeps its place, a new
    // one goes last), publishes the catalogue and schedules the save.
    virtual void add(InMemoryUserPrimitive primitive) = 0;
};

// A map in memory, nothing saved or published; concurrent adds lose nothing.
class InMemoryUserPrimitiveStore final : public UserPrimitiveStore {
public:
    std::shared_ptr<const UserPrimitiveMap> snapshot() override;
    void add(InMemoryUserPrimitive primitive) override;

private:
    std::mutex mutex_;
    std::shared_ptr<const UserPrimitiveMap> map_ = std::make_shared<const UserPrimitiveMap>();
};

class PrimitivesReporter {
public:
    PrimitivesReporter() = delete;

    // Null restores the process's in-memory store.
    static void installStore(std::shared_ptr<UserPrimitiveStore> store);

    static std::shared_ptr<const UserPrimitiveMap> ensureLoaded();
    static void add(InMemoryUserPrimitive primitive);

    // The stored keys in map order.
    static std::vector<std::string> userKeys();
    // The frame stored under a key, read from the store at every call.
    static engine::StandardInstrumentConstruction::UserPrimitiveLookup lookup();
};

}  // namespace reporters
