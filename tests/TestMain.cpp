// The tests' main: the test binary is also a plugin host, as vantro-server is,
// for the plugin hosts that tests start.
#include <gtest/gtest.h>

#include "api/GeneratedResources.hpp"
#include "platform/PluginHost.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == platform::PLUGIN_HOST_ARGUMENT)
        return platform::runPluginHost(argc, argv, api::GeneratedResources::pluginApiScript());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
