// Random instrument swapping. The loop renders the next instrument on a
// worker while it pauses, so that the swap that ends a pause only places it;
// a render slower than the pause stretches the period, it never overlaps
// another render.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/SideEffectCreator.hpp"
#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "platform/TypeName.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/Stores.hpp"
#include "reporters/UserBlockStores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace api {

namespace {

namespace sic = engine::StandardInstrumentConstruction;
using Configuration = sic::GeneratorConfiguration;
using reporters::GeneratorConfigReporter;

constexpr std::string_view SWAPPED_LINE = "########################################################";
static_assert(SWAPPED_LINE.size() == 56);

// What a preparation is valid for: the configuration without loadingRandom,
// which only tells clients that a swap is under way.
std::string preparationKey(Configuration configuration) {
    configuration.loadingRandom = false;
    return codec::json::encode(configuration);
}

SideEffectCreator::PreparedInstrument generateAndRender(std::shared_ptr<const engine::UserBlocks> blocks,
                                                        const Configuration& configuration) {
    model::NodeDescription node = model::toDescription(sic::generateConfiguredDiagram(configuration, *blocks));
    auto instrument = std::make_shared<const engine::Instrument::StandardInstrument>(
        sic::createInstrumentFromDiagram(model::toNode(node, *blocks), *blocks));
    return {std::move(node), std::move(instrument)};
}

std::string messageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return platform::messageOf(e);
    } catch (...) {
        return "null";
    }
}

}  // namespace

struct SideEffectCreator::SwapState {
    SwapState(platform::tasks::TaskScope& renders, reporters::Stores& stores) : renders(renders), stores(stores) {}

    // One finished preparation: the instrument or how making it failed, and
    // the key of the configuration it was made under.
    struct Made {
        std::string key;
        std::optional<PreparedInstrument> instrument;
        std::exception_ptr failure;

        // The instrument, or the preparation's failure thrown here.
        PreparedInstrument take() const {
            if (failure) std::rethrow_exception(failure);
            return *instrument;
        }
    };

    platform::tasks::TaskScope& renders;  // the operations' scope
    reporters::Stores& stores;
    mutable std::mutex mutex;      // short holds only: never across a render or a swap
    std::uint64_t generation = 0;  // of the one loop allowed to run
    platform::tasks::Scheduler* scheduler = nullptr;
    InstrumentPreparation prepare;
    platform::tasks::Job pause;
    // The preparation slot. `ticket` names the loop's current preparation;
    // a drop moves it on, and a render that finishes under an older ticket
    // is thrown away.
    std::uint64_t ticket = 0;
    std::optional<std::uint64_t> rendering;  // the ticket of the render running on the worker
    bool wanted = false;                     // a render for `ticket` starts when the worker is free
    std::shared_ptr<const Made> ready;
    std::function<void()> waiting;  // a round that came due before its render finished
    // Renders launched and rounds past their first check, each counted until
    // it has wholly ended, captures included; stopSwapping waits for none.
    std::size_t busy = 0;
    std::condition_variable idle;

    // Ends one count of `busy` as it goes: declared first, it goes last.
    struct Counted {
        SwapState& state;
        ~Counted() {
            std::lock_guard lock(state.mutex);
            if (--state.busy == 0) state.idle.notify_all();
        }
    };

    // Under the stores' generator configuration, with their user blocks.
    static std::shared_ptr<const Made> make(reporters::Stores& stores, const InstrumentPreparation& prepare) {
        auto made = std::make_shared<Made>();
        try {
            Configuration configuration = *stores.generatorConfig.fetch();
            configuration.loadingRandom = false;
            made->key = preparationKey(configuration);
            made->instrument =
                prepare ? prepare(configuration) : generateAndRender(stores.userBlocks.snapshot(), configuration);
        } catch (...) {
            made->failure = std::current_exception();
        }
        return made;
    }

    void dropLocked() {
        ++ticket;
        ready.reset();
        waiting = nullptr;
        wanted = false;
    }

    // Under mutex: a render for the current ticket, started on the worker
    // now, or as soon as the one running there ends.
    void requestLocked(const std::shared_ptr<SwapState>& self) {
        if (rendering == ticket) return;
        if (rendering) {
            wanted = true;
            return;
        }
        wanted = false;
        rendering = ticket;
        ++busy;
        renders.launch([self, forTicket = ticket] { self->render(self, forTicket); });
    }

    void render(const std::shared_ptr<SwapState>& self, std::uint64_t forTicket) {
        const Counted counted{*this};
        InstrumentPreparation preparation;
        {
            std::lock_guard lock(mutex);
            preparation = prepare;
        }
        std::shared_ptr<const Made> made = make(stores, preparation);
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex);
            rendering.reset();
            if (forTicket == ticket) {
                ready = std::move(made);
                resume = std::exchange(waiting, nullptr);
            } else if (wanted) {
                requestLocked(self);
            }
        }
        if (resume) resume();
    }

    platform::tasks::Scheduler& schedulerLocked(SideEffectCreator& owner) const {
        return scheduler != nullptr ? *scheduler : owner.scope;
    }
};

std::shared_ptr<SideEffectCreator::SwapState> SideEffectCreator::makeSwapState(platform::tasks::TaskScope& renders,
                                                                               reporters::Stores& stores) {
    return std::make_shared<SwapState>(renders, stores);
}

namespace {

// The swap's steps, with its four pushes: loading true, the recents entry,
// the voice's snapshot, loading false; the last one also when a step throws.
void swapWith(reporters::Stores& stores, const std::function<SideEffectCreator::PreparedInstrument()>& instrumentFor) {
    const auto configuration = stores.generatorConfig.fetch();
    const auto voiceIndex = static_cast<std::int32_t>(configuration->voiceSlot());
    stores.generatorConfig.announceLoading(true);
    try {
        std::string name = reporters::makeLibraryName(stores.collection, stores.recents);
        SideEffectCreator::PreparedInstrument instrument = instrumentFor();
        const model::DiagramDescription description =
            stores.recents.addTransient(std::move(name), std::move(instrument.node));
        stores.voices.assignStandardInstrumentToVoice(voiceIndex, description, std::move(instrument.instrument));
    } catch (...) {
        stores.generatorConfig.announceLoading(false);
        throw;
    }
    stores.generatorConfig.announceLoading(false);
}

}  // namespace

SwapInstrumentResponse SideEffectCreator::causeSwapInstrumentSideEffect(const SwapInstrumentRequest& request) {
    SwapState& state = *swap_;
    const std::int32_t seconds = request.intervalDurationSeconds;
    if (seconds != 0) {
        swapIntervalMs = static_cast<std::int64_t>(std::max(seconds, 1)) * 1000;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(state.mutex);
            if (swapping) return {true, std::nullopt};  // the running loop takes the new pause
            swapping = true;
            generation = ++state.generation;
            state.schedulerLocked(*this).launch([this, generation] { swapLoop(generation); });
        }
        return {true, std::nullopt};
    }

    // One swap now; a running loop ends at its next check.
    const std::string key = preparationKey(*stores.generatorConfig.fetch());
    std::shared_ptr<const SwapState::Made> made;
    InstrumentPreparation preparation;
    {
        std::lock_guard lock(state.mutex);
        swapping = false;
        if (state.ready && state.ready->key == key) made = state.ready;
        state.dropLocked();
        preparation = state.prepare;
    }
    swapWith(stores, [&] { return (made ? made : SwapState::make(stores, preparation))->take(); });
    sic::printLine(SWAPPED_LINE);
    return {true, std::nullopt};
}

StopSwapResponse SideEffectCreator::causeStopSwapSideEffect(const StopSwapRequest&) {
    {
        std::lock_guard lock(swap_->mutex);
        swapping = false;
        swap_->dropLocked();
    }
    sic::printLine("INSTRUMENT CHOSEN, SWAPPING STOPPED.");
    return {true, std::nullopt};
}

void SideEffectCreator::swapLoop(std::uint64_t generation) {
    const std::shared_ptr<SwapState> self = swap_;
    SwapState& state = *self;
    const auto current = [&] { return swapping && state.generation == generation; };
    {
        std::lock_guard lock(state.mutex);
        if (!current()) return;
        ++state.busy;
    }
    const SwapState::Counted counted{state};

    std::shared_ptr<const SwapState::Made> made;
    try {
        const std::string key = preparationKey(*stores.generatorConfig.fetch());
        std::lock_guard lock(state.mutex);
        if (!current()) return;
        if (state.ready && state.ready->key == key) {
            made = std::exchange(state.ready, nullptr);
        } else {
            // None yet, or one made under another configuration: render one
            // now and come back when it is done.
            state.ready.reset();
            state.waiting = [this, generation] { swapLoop(generation); };
            state.requestLocked(self);
            return;
        }
    } catch (...) {
        made = std::make_shared<const SwapState::Made>(SwapState::Made{{}, std::nullopt, std::current_exception()});
    }

    try {
        swapWith(stores, [&] { return made->take(); });
    } catch (...) {
        sic::printLine("Swap side-effect error: " + messageOf(std::current_exception()));
        std::lock_guard lock(state.mutex);
        if (state.generation == generation) {
            swapping = false;
            state.dropLocked();
        }
        return;
    }

    std::lock_guard lock(state.mutex);
    if (!current()) return;  // stopped during the swap: nothing more to prepare
    state.requestLocked(self);
    state.pause = state.schedulerLocked(*this).delay(std::chrono::milliseconds(swapIntervalMs.load()),
                                                     [this, generation] { swapLoop(generation); });
}

void SideEffectCreator::stopSwapping() {
    SwapState& state = *swap_;
    std::unique_lock lock(state.mutex);
    swapping = false;
    state.dropLocked();
    state.pause.cancel();
    // The wait lets go of the mutex, so that what runs can end.
    state.idle.wait(lock, [&] { return state.busy == 0; });
}

SideEffectCreator::~SideEffectCreator() {
    std::lock_guard lock(swap_->mutex);
    swapping = false;
    swap_->dropLocked();
    swap_->pause.cancel();
}

void SideEffectCreator::setSwapScheduler(platform::tasks::Scheduler* scheduler) {
    std::lock_guard lock(swap_->mutex);
    swapping = false;
    swap_->dropLocked();
    swap_->pause.cancel();
    swap_->scheduler = scheduler;
}

void SideEffectCreator::setInstrumentPreparation(InstrumentPreparation prepare) {
    std::lock_guard lock(swap_->mutex);
    swap_->prepare = std::move(prepare);
}

bool SideEffectCreator::instrumentPrepared() const {
    std::lock_guard lock(swap_->mutex);
    return swap_->ready != nullptr;
}

}  // namespace api
