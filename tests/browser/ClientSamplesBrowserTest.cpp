// The client's Samples view (and the end of a mix slot) in headless Chromium
// against the real server executable: the driver
// (tests/browser/client_samples.mjs) starts the server on a scratch storage
// root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "support/BrowserCase.hpp"
#include "support/BrowserDriver.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;

// 20 s of a 440 Hz tone at 0.5 as mono float32, what the capture device reads.
void writeTone(const fs::path& path) {
    std::vector<float> samples(20 * 48000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

class SamplesViewInChromium : public testsupport::NamedBrowserCase {};

TEST_P(SamplesViewInChromium, MainAndErrorPaths) {
    RUN_IN_PRIVATE_NAMESPACE();
    const std::string caseName = GetParam();
    // The microphone needs audio running: a capture device that reads a tone
    // file (the JACK name shared with the microphone test). A mix slot moves
    // only while audio runs too.
    testsupport::EnvOverrides env;
    if (caseName == "microphone") {
        writeTone(scratch.path() / "tone.f32");
        env.emplace_back("AUDIO_TAP_IN", (scratch.path() / "tone.f32").string());
    }
    testsupport::runClientCase("client_samples.mjs", caseName, scratch.path(),
                               caseName == "microphone" || caseName == "slot-end", env, "vantro-test-preview");
}

INSTANTIATE_TEST_SUITE_P(Views, SamplesViewInChromium,
                         testing::Values("primitives", "trim", "sample-files", "microphone", "microphone-none",
                                         "samples-error", "slot-end", "reconnect-outlines", "upload-cut", "long-file",
                                         "numbers"),
                         testsupport::caseTestName);

}  // namespace
