#pragma once
// The plugins' library as the server embeds it, read from the client sources,
// for tests below the layer that embeds it.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

#include "support/BuildPaths.hpp"

namespace testsupport {

inline std::span<const std::byte> pluginApiScript() {
    static const std::vector<std::byte> bytes = [] {
        std::ifstream in(sourceDir() / "client/plugin_api.js", std::ios::binary);
        if (!in) throw std::runtime_error("cannot read client/plugin_api.js");
        const std::vector<char> text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::byte> out(text.size());
        for (std::size_t k = 0; k < text.size(); ++k) out[k] = static_cast<std::byte>(text[k]);
        return out;
    }();
    return bytes;
}

}  // namespace testsupport
