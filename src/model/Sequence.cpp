/*
 * Implements edits of steps and sequences as copy, change and publish. Each edit builds a new list
 * from the current one and swaps it in through publishEdit, which starts over if another edit got
 * there first. Readers keep whatever list they loaded, so no lock is needed. The list pointers
 * start out non-null, and edits publish only non-null lists.
 */
#include "model/Sequence.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace model {

namespace {

// One shared empty list, made on first use, spares an allocation per empty step and keeps the
// pointer non-null.
const std::shared_ptr<const Step::Children>& noChildren() {
    static const auto none = std::make_shared<const Step::Children>();
    return none;
}

const std::shared_ptr<const Sequence::Steps>& noSteps() {
    static const auto none = std::make_shared<const Sequence::Steps>();
    return none;
}

// Publishes next(current) for the list in `slot`, retrying when another
// edit published first; `next` gives null to leave the list as it is.
// Returns whether it published.
template <class List, class Next>
bool publishEdit(std::atomic<std::shared_ptr<const List>>& slot, Next next) {
    std::shared_ptr<const List> current = slot.load();
    for (;;) {
        std::shared_ptr<const List> replacement = next(*current);
        if (!replacement) return false;
        // A failed exchange, which may also be spurious, reloads `current`, and the loop builds a
        // fresh replacement from it. `next` can therefore run several times and must not use up
        // what it captures.
        if (slot.compare_exchange_weak(current, std::move(replacement))) return true;
    }
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so b's sign tells which end was
    // passed: the maximum plus 1 stays the maximum.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative b can only overflow upwards and a positive one downwards: the minimum
    // minus 1 stays the minimum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// ---- Step ----------------------------------------------------------------------

Step::Step() : children_(noChildren()) {}

Step::Step(std::int64_t startTime, Children children, std::int32_t restMs)
    : startTime_(startTime),
      children_(children.empty() ? noChildren() : std::make_shared<const Children>(std::move(children))),
      restMs_(restMs) {}

void Step::addChild(std::int32_t midiNote, std::int32_t durationMs) {
    publishEdit(children_, [&](const Children& old) {
        auto next = std::make_shared<Children>();
        // Reserving before the copy leaves room for the extra note, so push_back does not
        // reallocate.
        next->reserve(old.size() + 1);
        *next = old;
        next->push_back(StepChild{midiNote, durationMs});
        return std::shared_ptr<const Children>(std::move(next));
    });
}

bool Step::replaceChild(std::size_t index, StepChild child) {
    return publishEdit(children_, [&](const Children& old) -> std::shared_ptr<const Children> {
        // Checked against the list of this attempt, since another edit may have shortened it since
        // the last one.
        if (index >= old.size()) return nullptr;
        auto next = std::make_shared<Children>(old);
        (*next)[index] = child;
        return next;
    });
}

bool Step::deleteChild(std::size_t index) {
    return publishEdit(children_, [&](const Children& old) -> std::shared_ptr<const Children> {
        if (index >= old.size()) return nullptr;
        auto next = std::make_shared<Children>(old);
        next->erase(next->begin() + static_cast<std::ptrdiff_t>(index));
        return next;
    });
}

std::shared_ptr<Step> Step::copy() const {
    // Notes and rest are loaded one after the other, so an edit made in between can show in one
    // and not the other.
    auto step = std::make_shared<Step>(startTime_);
    step->children_.store(children());  // immutable: shared, not copied
    step->restMs_.store(restMs());
    return step;
}

// ---- Sequence ------------------------------------------------------------------

Sequence::Sequence() : steps_(noSteps()) {}

Sequence::Sequence(std::int64_t clockTime, Steps steps)
    : clockTime_(clockTime), steps_(std::make_shared<const Steps>(std::move(steps))) {
    // The list is checked before anyone else can see the sequence; deepCopy relies on steps being
    // non-null.
    for (const auto& step : *steps_.load())
        if (!step) throw std::invalid_argument("a sequence step is missing");
}

void Sequence::addStep(std::shared_ptr<Step> step) {
    if (!step) throw std::invalid_argument("a sequence step is missing");
    publishEdit(steps_, [&](const Steps& old) {
        auto next = std::make_shared<Steps>();
        next->reserve(old.size() + 1);
        *next = old;
        // Copied, not moved, because a retry needs `step` again.
        next->push_back(step);
        return std::shared_ptr<const Steps>(std::move(next));
    });
}

std::shared_ptr<Sequence> Sequence::deepCopy() const {
    // Loaded once, so the size and the loop refer to the same list even if a step is added
    // meanwhile.
    const std::shared_ptr<const Steps> current = steps();
    Steps copies;
    copies.reserve(current->size());
    for (const auto& step : *current) copies.push_back(step->copy());
    return std::make_shared<Sequence>(clockTime(), std::move(copies));
}

}  // namespace model
