// The real executable following a master of the test's own: the master is
// stored as a subscription leaves it, so the engine follows it from its start.
// Whatever the master does with the session, SIGTERM ends the engine within
// the stop's bound, with status 0.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/MasterEndpoint.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/UnrulyMaster.hpp"

namespace {

using namespace std::chrono_literals;

// The engine follows `master` until their session is open; then SIGTERM. The
// bound is the stop's own (10 s), far above the close deadline it takes here,
// and far below the minute a master could hold the session before.
void expectTheStopEnds(const std::string& master, const std::function<bool()>& sessionOpen) {
    testsupport::TempDir tmp;
    const auto root = tmp.path() / "VantroEngine";
    std::filesystem::create_directories(root);
    testsupport::writeFile(root / "control_mapping",
                           R"({"mappings":[],"peers":[],"masterAddress":")" + master + R"("})");
    const auto output = tmp.path() / "out.txt";
    const auto errors = tmp.path() / "err.txt";
    testsupport::RunningServer server(tmp.str(), output,
                                      {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}}, errors);
    ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(errors);
    ASSERT_TRUE(sessionOpen()) << testsupport::readFile(output);
    // Open on the engine's side too, not still in its handshake, which a stop merely cuts.
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::peerLinesStartingWith(root, "connected to ") == 1; }))
        << testsupport::readFile(output);

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const auto status = server.waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << testsupport::readFile(output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(FollowedMaster, NoMasterHoldsTheStop) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    {
        SCOPED_TRACE("a master that keeps its session open, silent");
        testsupport::MasterEndpoint master;
        expectTheStopEnds(master.address(), [&] { return master.waitOpened(1); });
    }
    {
        SCOPED_TRACE("a master that never answers the close frame");
        testsupport::UnrulyMaster master(testsupport::UnrulyMaster::Manner::Silent);
        expectTheStopEnds(master.address(), [&] { return master.waitSessionOpen(); });
    }
    {
        SCOPED_TRACE("a master that trickles a 60,000-byte frame a byte every 0.5 s");
        testsupport::UnrulyMaster master(testsupport::UnrulyMaster::Manner::Trickling);
        expectTheStopEnds(master.address(), [&] { return master.waitSessionOpen(); });
    }
}

}  // namespace
