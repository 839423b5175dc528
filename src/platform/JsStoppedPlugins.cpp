/*
 * Keeps a per-thread list of stopped plugin codes, compared by their full text, that lives as long
 * as the thread's outermost scope.
 */
#include "platform/JsStoppedPlugins.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/JsEngine.hpp"

namespace platform {
namespace {

// The codes stopped in this thread's calls while a StoppedPluginScope is alive.
thread_local std::vector<std::string>* stoppedCodes = nullptr;

}  // namespace

bool stoppedInScope(std::string_view code) {
    return stoppedCodes && std::find(stoppedCodes->begin(), stoppedCodes->end(), code) != stoppedCodes->end();
}

void noteStopped(std::string_view code) {
    if (stoppedCodes && !stoppedInScope(code)) stoppedCodes->emplace_back(code);
}

JsEngine::StoppedPluginScope::StoppedPluginScope() : outermost_(stoppedCodes == nullptr) {
    if (outermost_) stoppedCodes = new std::vector<std::string>();
}

JsEngine::StoppedPluginScope::~StoppedPluginScope() {
    // Codes noted inside a nested scope stay listed after it ends.
    if (!outermost_) return;
    delete stoppedCodes;
    // Null marks that no scope is alive, so the thread's next one allocates a fresh list.
    stoppedCodes = nullptr;
}

}  // namespace platform
