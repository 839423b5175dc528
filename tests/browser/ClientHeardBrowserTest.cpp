// What the client builds and records is heard: the driver
// (tests/browser/client_heard.mjs) sets a Sine built in the builder on voice 1,
// plays A4 from the computer keyboard, records it as a sequence and plays that
// back, with the server playing into the ALSA tap; here the tap is read where
// the driver noted each sound.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "support/AudioTapAnalysis.hpp"
#include "support/BrowserCase.hpp"
#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

constexpr std::size_t kFrameBytes = 8;  // float32 stereo

using ClientInChromiumHeard = testsupport::BrowserCase;

TEST_F(ClientInChromiumHeard, ABuiltDiagramAndARecordedSequenceSoundAtTheirPitch) {
    RUN_IN_PRIVATE_NAMESPACE();
    const auto tap = scratch.path() / "tap.raw";
    testsupport::runClientCase("client_heard.mjs", "heard", scratch.path(), true, {{"AUDIO_TAP_OUT", tap.string()}});
    if (HasFailure()) return;

    const auto left = testsupport::leftChannel(testsupport::readFile(tap));
    std::istringstream marks(testsupport::readFile(scratch.path() / "heard-marks.txt"));
    for (const char* sound : {"played from the keyboard", "played back from the sequence"}) {
        SCOPED_TRACE(sound);
        std::size_t from = 0, to = 0;
        ASSERT_TRUE(marks >> from >> to) << "no marks for it";
        from /= kFrameBytes, to /= kFrameBytes;
        // The middle of the stretch: clear of the onset and of the tap's buffering at either end.
        ASSERT_GT(to, from + 24000) << "the sound was noted too short";
        ASSERT_LE(to, left.size());
        const std::size_t start = from + (to - from) / 2 - 9600, count = 19200;
        double energy = 0;
        for (std::size_t i = start; i < start + count; ++i) energy += left[i] * left[i];
        EXPECT_GT(std::sqrt(energy / count), 0.01) << "silent where the note should sound";
        EXPECT_NEAR(testsupport::strongestFrequency(left, start, count), 440.0, 1.0);
    }
}

}  // namespace
