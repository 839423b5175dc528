// The layers of src/, bottom to top, and the one direction of their includes:
// a file includes its own layer and the layers below it, never one above or
// beside. Tests mirror them: a test under tests/<layer>/ includes nothing above
// that layer (the test support may run the whole application, as a client
// would; tests that need the whole system live in tests/endtoend/).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;

// Layer folders of src/, bottom to top; anything else in src/ is the
// application (Module.cpp, main.cpp), which knows everyone.
constexpr std::array<std::string_view, 7> kLayers = {"codec",     "platform",  "engine", "model",
                                                     "reporters", "sequences", "api"};
constexpr int kApp = static_cast<int>(kLayers.size());

const fs::path kSource = testsupport::sourceDir() / "src";
const fs::path kTests = testsupport::sourceDir() / "tests";

std::string layerName(int layer) {
    return layer == kApp ? "app" : std::string(kLayers[static_cast<std::size_t>(layer)]);
}

// The layer of a path relative to a root whose first folders are layers;
// nullopt when the first component is no layer.
std::optional<int> layerOfFolder(const fs::path& relative) {
    if (relative.begin() == relative.end()) return std::nullopt;
    const std::string top = relative.begin()->string();
    for (std::size_t k = 0; k < kLayers.size(); ++k)
        if (top == kLayers[k]) return static_cast<int>(k);
    return std::nullopt;
}

int layerOfSource(const fs::path& file) { return layerOfFolder(fs::relative(file, kSource)).value_or(kApp); }

struct Include {
    int line;
    std::string target;
};

std::vector<Include> quotedIncludes(const fs::path& file) {
    static const std::regex includeLine(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<Include> found;
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        std::smatch match;
        if (std::regex_search(text, match, includeLine)) found.push_back({line, match[1].str()});
    }
    return found;
}

struct Opening {
    int line;
    std::string name;  // as written: `a`, `a::b`
};

// Every named namespace a file opens (`namespace a {`, `namespace a::b {`),
// skipping text after `//`; aliases and using-directives open nothing.
std::vector<Opening> namespaceOpenings(const fs::path& file) {
    static const std::regex opening(R"re(\bnamespace\s+([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*\{)re");
    std::vector<Opening> found;
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        const std::string code = text.substr(0, text.find("//"));
        for (auto it = std::sregex_iterator(code.begin(), code.end(), opening); it != std::sregex_iterator(); ++it)
            found.push_back({line, (*it)[1].str()});
    }
    return found;
}

// The highest layer named by any part of a namespace name, if one is.
std::optional<int> highestLayerNamed(const std::string& name) {
    static const std::regex part(R"re([A-Za-z_]\w*)re");
    std::optional<int> highest;
    for (auto it = std::sregex_iterator(name.begin(), name.end(), part); it != std::sregex_iterator(); ++it)
        if (const auto layer = layerOfFolder(fs::path((*it).str())); layer && (!highest || *layer > *highest))
            highest = layer;
    return highest;
}

std::vector<fs::path> codeFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Where an include written as `target` in `from` resolves inside src/, if it does.
std::optional<fs::path> sourceTarget(const fs::path& from, const std::string& target) {
    for (const fs::path& candidate : {from.parent_path() / target, kSource / target})
        if (candidate.lexically_normal().string().starts_with(kSource.string()) && fs::exists(candidate))
            return candidate.lexically_normal();
    return std::nullopt;
}

TEST(Layers, EveryIncludeInSrcPointsToItsOwnLayerOrBelow) {
    ASSERT_TRUE(fs::is_directory(kSource)) << kSource;
    std::vector<std::string> offending;
    for (const fs::path& file : codeFiles(kSource)) {
        const int own = layerOfSource(file);
        for (const Include& include : quotedIncludes(file)) {
            const auto target = sourceTarget(file, include.target);
            if (!target) continue;
            const int theirs = layerOfSource(*target);
            if (theirs > own)
                offending.push_back(fs::relative(file, kSource).string() + ":" + std::to_string(include.line) +
                                    ": #include \"" + include.target + "\" (" + layerName(own) + " includes " +
                                    layerName(theirs) + ")");
        }
    }
    for (const std::string& line : offending) ADD_FAILURE() << line;
}

TEST(Layers, EveryTestUnderALayerIncludesNothingAboveIt) {
    std::vector<std::string> offending;
    for (const fs::path& file : codeFiles(kTests)) {
        const auto own = layerOfFolder(fs::relative(file, kTests));
        if (!own) continue;  // support, end-to-end, soak, rtsan and the application's tests
        // The operations' tests drive them through the application's set-up, as a client does.
        const int allowed = *own == layerOfFolder("api") ? kApp : *own;
        for (const Include& include : quotedIncludes(file)) {
            const auto target = sourceTarget(file, include.target);
            if (!target) continue;
            const int theirs = layerOfSource(*target);
            if (theirs > allowed)
                offending.push_back(fs::relative(file, kTests).string() + ":" + std::to_string(include.line) +
                                    ": #include \"" + include.target + "\" (a " + layerName(*own) + " test includes " +
                                    layerName(theirs) + ")");
        }
    }
    for (const std::string& line : offending) ADD_FAILURE() << line;
}

// A file declares into its own layer's namespace or those below it: a lower
// layer reopening a higher one would hand names upwards that the higher layer
// should spell by their own folder.
TEST(Layers, NoFileOpensTheNamespaceOfALayerAboveIt) {
    std::vector<std::string> offending;
    const auto check = [&offending](const fs::path& root, const fs::path& file, int own, const std::string& what) {
        for (const Opening& opening : namespaceOpenings(file)) {
            const auto theirs = highestLayerNamed(opening.name);
            if (theirs && *theirs > own)
                offending.push_back(fs::relative(file, root).string() + ":" + std::to_string(opening.line) +
                                    ": namespace " + opening.name + " (" + what + layerName(own) + " opens " +
                                    layerName(*theirs) + ")");
        }
    };
    for (const fs::path& file : codeFiles(kSource))
        if (const auto own = layerOfFolder(fs::relative(file, kSource))) check(kSource, file, *own, "");
    for (const fs::path& file : codeFiles(kTests))
        if (const auto own = layerOfFolder(fs::relative(file, kTests))) check(kTests, file, *own, "a test of ");
    for (const std::string& line : offending) ADD_FAILURE() << line;
}

}  // namespace
