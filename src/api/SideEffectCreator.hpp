#pragma once
// Carries out the API: one operation per request type, each answering its
// response record. Routes, the MIDI reader and the control mapping all call in here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/SharedModels/GeneratorConfigMessages.hpp"
#include "api/SharedModels/NoteMessages.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/TreeBuilderMacro.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/Tasks.hpp"

namespace api {

class SideEffectCreator {
public:
    static SideEffectCreator& instance();

    InsertLogResponse causeInsertLogSideEffect(const InsertLogRequest& request);
    // The live note road (routes, MIDI reader): every voice, then "/ws/midi".
    // Both always answer AUDIO_DEVICE_ERROR after doing their work: clients rely on it.
    MidiNoteOnResponse causeMidiNoteOnSideEffect(const MidiNoteOnRequest& request);
    MidiNoteOffResponse causeMidiNoteOffSideEffect(const MidiNoteOffRequest& request);
    // Stores the macro under a new id and pushes it; always succeeds.
    AddTreeBuilderMacroResponse causeAddTreeBuilderMacroSideEffect(const AddTreeBuilderMacroRequest& request);
    // Holds, pushes and (2,000 ms later) saves the configuration as sent; always succeeds.
    SetGeneratorConfigResponse causeSetGeneratorConfigSideEffect(const SetGeneratorConfigRequest& request);
    // The live state tree as it stands; pushes nothing.
    ServerTreeResponse causeServerTreeSideEffect(const ServerTreeRequest& request);

    platform::tasks::TaskScope scope;
    std::atomic<int64_t> swapIntervalMs{10000};
    std::atomic<bool> swapping{false};
    std::string stashedPluginCode;

private:
    SideEffectCreator() = default;
};

// The MIDI reader's notes go through the same note operations as the routes.
std::shared_ptr<platform::MidiNoteHandler> noteOperationsForMidi();

}  // namespace api
