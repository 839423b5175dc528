// The builder, collection and random views (and the buttons that make
// something, in every view) in headless Chromium against the real server
// executable: the driver (tests/browser/client_builder.mjs) starts the server
// on a scratch storage root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <string>

#include "support/BrowserCase.hpp"
#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

class BuilderViewsInChromium : public testsupport::NamedBrowserCase {};

TEST_P(BuilderViewsInChromium, MainAndErrorPaths) {
    RUN_IN_PRIVATE_NAMESPACE();
    // Recording a mix needs audio running; its JACK server has a name of its own.
    const std::string caseName = GetParam();
    testsupport::runClientCase("client_builder.mjs", caseName, scratch.path(), caseName == "keep-mix", {},
                               "vantro-test-builder");
}

INSTANTIATE_TEST_SUITE_P(Views, BuilderViewsInChromium,
                         testing::Values("builder", "builder-error", "draft", "replace", "once", "keep-mix",
                                         "collection", "collection-error", "random", "random-error", "draw"),
                         testsupport::caseTestName);

}  // namespace
