/*
 * Keeps the running render's mode and user blocks per thread and runs numbered pieces of work
 * under them, either in a plain loop or on the task pool. For pooled work, forEachInOrder carries
 * the caller's state over to the executing thread, collects each index's console text separately,
 * and prints it in order once the pool has returned. The byte keys built at the end let equal
 * frames be recognised and made once.
 */
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"

#include <exception>
#include <type_traits>

#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "platform/PluginClient.hpp"
#include "platform/Tasks.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

// Thread-local values do not follow work to another thread, so TaskSurroundings sets them again
// for each pooled index.
thread_local RenderMode renderMode = RenderMode::Serial;
thread_local const UserBlocks* renderBlocks = nullptr;

// One index's surroundings on whichever thread runs it: the render's mode and
// user blocks and the index's own console buffer.
class TaskSurroundings {
public:
    TaskSurroundings(RenderMode mode, const UserBlocks* blocks, std::string* buffer)
        : savedMode_(renderMode), savedBlocks_(renderBlocks), savedBuffer_(consoleBuffer) {
        renderMode = mode;
        renderBlocks = blocks;
        consoleBuffer = buffer;
    }
    // Putting the old values back, also when the body throws, keeps one index's state from leaking
    // into the thread's next work.
    ~TaskSurroundings() {
        renderMode = savedMode_;
        renderBlocks = savedBlocks_;
        consoleBuffer = savedBuffer_;
    }
    TaskSurroundings(const TaskSurroundings&) = delete;
    TaskSurroundings& operator=(const TaskSurroundings&) = delete;

private:
    RenderMode savedMode_;
    const UserBlocks* savedBlocks_;
    std::string* savedBuffer_;
};

}  // namespace

RenderModeScope::RenderModeScope(RenderMode mode, const UserBlocks& blocks)
    : saved_(renderMode), savedBlocks_(renderBlocks) {
    renderMode = mode;
    renderBlocks = &blocks;
}
RenderModeScope::~RenderModeScope() {
    renderMode = saved_;
    renderBlocks = savedBlocks_;
}

RenderMode currentRenderMode() { return renderMode; }

const UserBlocks& currentUserBlocks() { return renderBlocks ? *renderBlocks : UserBlocks::none(); }

std::stop_token currentRenderStop() { return currentUserBlocks().renderStop(); }

void throwIfRenderStopped() {
    // Outside a render renderBlocks is null and this never throws.
    if (renderBlocks && renderBlocks->renderStop().stop_requested()) throw RenderStopped();
}

void forEachInOrder(std::size_t count, const std::function<void(std::size_t)>& body) {
    // A single index stays on this thread with the mode unchanged, so calls nested in its body can
    // still go parallel.
    if (renderMode == RenderMode::Serial || count < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            throwIfRenderStopped();
            body(i);
        }
        return;
    }
    std::vector<std::string> lines(count);
    // Chars and not vector<bool>, whose packed bits would make threads write to the same byte.
    std::vector<char> failed(count, 0);
    // Copied here because the lambda would otherwise read the executing thread's own renderBlocks.
    const UserBlocks* blocks = renderBlocks;
    // The plugin calls of every index take their turns at the plugin host as the render's.
    const std::string client = platform::currentPluginClient();
    std::exception_ptr failure;
    try {
        platform::tasks::forEachIndex(count, [&](std::size_t i) {
            const TaskSurroundings surroundings(RenderMode::Parallel, blocks, &lines[i]);
            const platform::PluginClientScope plugins(client);
            try {
                throwIfRenderStopped();
                body(i);
            } catch (...) {
                failed[i] = 1;
                throw;
            }
        });
    } catch (...) {
        // Held back so that the collected lines are printed before the exception goes on.
        failure = std::current_exception();
    }
    for (std::size_t i = 0; i < count; ++i) {
        printText(lines[i]);
        // If indexes 2 and 5 failed, the lines of 0 to 2 are printed and the rest dropped.
        if (failed[i]) break;
    }
    if (failure) std::rethrow_exception(failure);
}

void ReuseKey::add(const FloatList& values) {
    // The length goes first so that neighbouring lists cannot run together: {1}, {2, 3} and {1,
    // 2}, {3} give different bytes.
    const std::size_t size = values.size();
    append(&size, sizeof size);
    if (size) append(values.data(), size * sizeof(float));
}

void ReuseKey::add(const SlideValue& value) {
    // The alternative's index keeps values of different kinds apart even when their bytes agree.
    const std::size_t kind = value.index();
    append(&kind, sizeof kind);
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float>) {
                add(v);
            } else if constexpr (std::is_same_v<T, FilterValues>) {
                // Each optional field adds a 1 or 0 for its presence before its value, so a
                // missing field differs from one set to 0.
                for (const auto& field : {v.cutoffIndex, v.resonance}) {
                    add(static_cast<float>(field.has_value()));
                    add(field.value_or(0.0f));
                }
            } else if constexpr (std::is_same_v<T, PhaseDelay>) {
                add(v.delay);
                add(v.dispersion);
                add(v.tilt);
            } else {
                add(v);
            }
        },
        value);
}

}  // namespace engine::StandardInstrumentConstruction
