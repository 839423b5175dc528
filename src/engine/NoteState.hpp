#pragma once

namespace engine {

// Where a playing instrument is in its note.
enum class NoteState { OFF, ONSET, HOLD, EXIT };

}  // namespace engine
