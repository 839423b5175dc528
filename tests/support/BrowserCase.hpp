#pragma once
// The fixtures of the browser cases that run in namespaces of their own. Kept
// apart from the driver's helpers: the namespace helpers bring in system
// headers whose macros (BLOCK_SIZE) clash with the engine's names.
#include <optional>

#include <gtest/gtest.h>

#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

// A browser case: skipped where no browser is at hand. Its body starts with
// RUN_IN_PRIVATE_NAMESPACE(); inside those namespaces the case has loopback
// up, port 8080 of a network of its own (never the machine's, nor another
// run's) and the port lock, which lets one browser case run at a time in the
// whole suite: each loads the machine heavily.
class BrowserCase : public testing::Test {
protected:
    void SetUp() override {
        if (!browserAtHand()) GTEST_SKIP() << kBrowserMissing;
        if (!inPrivateNamespace()) return;
        ASSERT_TRUE(bringUpLoopback());
        portLock_.emplace();
    }

    TempDir scratch;

private:
    std::optional<PortLock> portLock_;
};

// A browser case run once for each case name of a driver.
class NamedBrowserCase : public BrowserCase, public testing::WithParamInterface<const char*> {};

}  // namespace testsupport
