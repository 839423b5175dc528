// The browser client in headless Chromium against the real server executable:
// the driver (tests/browser/client_views.mjs) starts the server on a scratch
// storage root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <string>

#include "support/BrowserCase.hpp"
#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

class ClientInChromium : public testsupport::NamedBrowserCase {};

TEST_P(ClientInChromium, MainAndErrorPaths) {
    RUN_IN_PRIVATE_NAMESPACE();
    // The engine reports its load only while audio runs.
    const std::string caseName = GetParam();
    testsupport::runClientCase("client_views.mjs", caseName, scratch.path(), caseName.starts_with("engine"));
}

INSTANTIATE_TEST_SUITE_P(Views, ClientInChromium,
                         testing::Values("play", "keys", "play-error", "voices", "voices-sent", "voices-kept",
                                         "voices-error", "numbers", "engine", "engine-error", "engine-switches",
                                         "reconnect", "restart-voice", "first-visit", "layout"),
                         testsupport::caseTestName);

}  // namespace
