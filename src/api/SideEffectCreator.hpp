#pragma once
// Carries out the API: one operation per request type, each answering its
// response record. Routes, the MIDI reader and the control mapping all call in here.
#include <atomic>
#include <cstdint>
#include <string>

#include "api/SharedModels/OperationMessages.hpp"
#include "platform/Tasks.hpp"

namespace api {

class SideEffectCreator {
public:
    static SideEffectCreator& instance();

    InsertLogResponse causeInsertLogSideEffect(const InsertLogRequest& request);

    platform::tasks::TaskScope scope;
    std::atomic<int64_t> swapIntervalMs{10000};
    std::atomic<bool> swapping{false};
    std::string stashedPluginCode;

private:
    SideEffectCreator() = default;
};

}  // namespace api
