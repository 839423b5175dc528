#pragma once
// The live-voices server with the stores' saves on the manual clock (the
// control mapping's among them) and a keyboard/HID reader over a named pipe
// whose events go to the engine's control mapping.
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/ControlSurface.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "model/ControlMapping.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "support/InputEventPipe.hpp"
#include "support/LiveVoicesServer.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

// The control surface's part of a pushed tree.
struct ControlProbe {
    api::tree::ControlMapping controlMapping;
    model::CursorState cursorState;
    model::BankState bankState;
    api::tree::LearnedTrigger learnedTrigger;

    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{
            field("controlMapping", &ControlProbe::controlMapping), field("cursorState", &ControlProbe::cursorState),
            field("bankState", &ControlProbe::bankState), field("learnedTrigger", &ControlProbe::learnedTrigger)};
    }
};

class LiveControlServer : public LiveVoicesServer {
protected:
    TempDir devices;
    std::optional<InputEventPipe> input;
    std::ostringstream hidOut;
    std::optional<platform::KeyboardHIDInitializer> hid;

    LiveControlServer() : LiveVoicesServer(Saves::onClock) {}

    reporters::ControlMappingReporter& reporter() { return engine.stores().controlMapping; }

    void SetUp() override {
        input.emplace(devices.path() / "event0");
        LiveVoicesServer::SetUp();
    }
    void engineStarted() override {
        LiveVoicesServer::engineStarted();
        hid.emplace(std::vector<std::string>{input->path()}, hidOut);
        hid->setHandler(engine.controls());
        hid->initialize();
    }
    void engineStopping() override {
        hid.reset();  // the reader stops before anything it calls goes
        LiveVoicesServer::engineStopping();
    }

    // Key codes below 256, button codes from 256 up.
    void press(std::uint16_t code, std::int32_t value = 1) { input->key(code, value); }
    void release(std::uint16_t code) { input->key(code, 0); }

    void setMappings(const std::string& mappings, const std::string& peers = "[]") {
        expectSuccess("/setControlMapping", R"({"config":{"mappings":)" + mappings + R"(,"peers":)" + peers + "}}");
    }

    // Waits for `count` pushes after the first `after` frames and decodes them.
    std::vector<ControlProbe> pushesAfter(std::size_t after, std::size_t count) {
        EXPECT_TRUE(waitUntil([&] { return frames().size() >= after + count; })) << frames().size();
        const auto all = frames();
        std::vector<ControlProbe> probes;
        for (std::size_t k = after; k < all.size() && k < after + count; ++k)
            probes.push_back(codec::json::decode<ControlProbe>(all[k]));
        return probes;
    }
    ControlProbe latest() { return codec::json::decode<ControlProbe>(frames().back()); }
};

// {"trigger":{"type":"HidButton","code":N},"action":"A"} and friends.
inline std::string buttonMapping(int code, const std::string& action, const std::string& releaseAction = "") {
    return R"({"trigger":{"type":"HidButton","code":)" + std::to_string(code) + R"(},"action":")" + action + "\"" +
           (releaseAction.empty() ? "" : R"(,"releaseAction":")" + releaseAction + "\"") + "}";
}

}  // namespace testsupport
