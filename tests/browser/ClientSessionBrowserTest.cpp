// The client's Sequences, Mixes and Controls views, its modes and its notice
// of a missing audio device in headless Chromium
// against the real server executable: the driver
// (tests/browser/client_session.mjs) starts the server on a scratch storage
// root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/BrowserCase.hpp"
#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/InputEventPipe.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

class SessionViewsInChromium : public testsupport::NamedBrowserCase {};

// Learn: a key pressed on an input device shows as the learned trigger. The
// engine reads /dev/input/event0, which is a pipe of the test's in a /dev of
// its own; with a network of its own too, port 8080 is the test's alone.
using SessionViewsInChromiumLearn = testsupport::BrowserCase;

TEST_F(SessionViewsInChromiumLearn, AKeyPressedOnAnInputDeviceIsLearnedAndMapped) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_EQ(testsupport::useOwnDevices(scratch.path()), "");
    testsupport::InputEventPipe input("/dev/input/event0");
    testsupport::runClientCase("client_session.mjs", "learn", scratch.path(), false,
                               {{"INPUT_EVENT_PIPE", input.path()}});
}

TEST_P(SessionViewsInChromium, MainAndErrorPaths) {
    RUN_IN_PRIVATE_NAMESPACE();
    // Recording a mix, and every mode at once, need audio running; "no-device"
    // is the server on a configuration where no device opens.
    const std::string caseName = GetParam();
    testsupport::runClientCase("client_session.mjs", caseName, scratch.path(),
                               caseName == "mixes" || caseName == "modes");
}

INSTANTIATE_TEST_SUITE_P(Views, SessionViewsInChromium,
                         testing::Values("sequences", "sequences-error", "mixes", "mixes-error", "controls",
                                         "controls-names", "controls-error", "modes", "modes-tabs", "sequences-kept",
                                         "no-device"),
                         testsupport::caseTestName);

}  // namespace
