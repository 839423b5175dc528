// The submission of user plugins: evaluated and probed in the plugin host,
// then stored in the user effects or user transformations store.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "api/TextBounds.hpp"
#include "codec/Json.hpp"
#include "platform/PluginMetaProbe.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/TransformationsReporter.hpp"

namespace api {

namespace {

using Kind = platform::JsEngine::PluginKind;
using Failure = platform::JsEngine::PluginFailure;

// Key choice and storing under one hold per kind: two submissions of one name
// must not both take a new key. The probe comes before it, so that
// submissions wait for the plugin host in its turns, not for one another.
std::mutex effectSubmissions;
std::mutex transformationSubmissions;

template <class Error>
std::optional<Error> errorFor(Failure failure) {
    switch (failure) {
        case Failure::None: return std::nullopt;
        case Failure::Compilation: return Error::COMPILATION_ERROR;
        case Failure::Runtime: break;
    }
    return Error::RUNTIME_ERROR;
}

template <class Item, class Write>
std::string listText(const std::vector<Item>& items, Write write) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ", ";
        text += write(items[i]);
    }
    return text + "]";
}

std::string floatsText(const std::vector<float>& values) {
    return listText(values, [](float value) { return codec::json::formatFloat(value); });
}

// The names a plugin gives go into the catalogue of the live tree, and its
// lists into every node that uses it.
void checkPluginNames(const platform::JsEngine::PluginMeta& meta) {
    const auto checkList = [](std::string_view list, std::size_t size) {
        checkListLength("A plugin's " + std::string(list), "entries", size, PROBED_LIST_ENTRIES);
    };
    checkList("list of parameter names", meta.paramNames.size());
    checkList("list of defaults", meta.defaults.size());
    checkList("list of minimums", meta.mins.size());
    checkList("list of maximums", meta.maxs.size());
    TextPlace plugin;
    checkStoredText(meta.name, false, TextPlace{&plugin, "name"});
    const TextPlace components{&plugin, "componentNames"};
    for (std::size_t k = 0; k < meta.paramNames.size(); ++k)
        checkStoredText(meta.paramNames[k], false, TextPlace{&components, {}, k});
}

template <class T>
std::optional<std::vector<T>> nullWhenEmpty(const std::vector<T>& values) {
    if (values.empty()) return std::nullopt;
    return values;
}

}  // namespace

SubmitPluginResponse SideEffectCreator::causeSubmitPluginSideEffect(const SubmitPluginRequest& request) {
    std::cout << "code: " << request.code << '\n' << std::flush;
    const platform::ProbedPlugin probed = platform::PluginMetaProbe(request.code, Kind::Effect);
    if (probed.failure != Failure::None) return {false, errorFor<SubmitPluginError>(probed.failure)};
    std::lock_guard hold(effectSubmissions);
    const auto& meta = probed.meta;
    checkPluginNames(meta);
    stores.effects.add({stores.effects.keyForName(meta.name), meta.name, meta.paramNames, meta.defaults, meta.mins,
                        meta.maxs, request.code});
    std::cout << "Plugin stashed on server with key '" << meta.name
              << "' (components=" << listText(meta.paramNames, [](const std::string& name) { return name; })
              << ", defaults=" << floatsText(meta.defaults) << ", mins=" << floatsText(meta.mins)
              << ", maxs=" << floatsText(meta.maxs) << ").\n"
              << std::flush;
    return {true, std::nullopt};
}

SubmitTransformationPluginResponse SideEffectCreator::causeSubmitTransformationPluginSideEffect(
    const SubmitTransformationPluginRequest& request) {
    const platform::ProbedPlugin probed = platform::PluginMetaProbe(request.code, Kind::Transformation);
    if (probed.failure != Failure::None) return {false, errorFor<SubmitTransformationPluginError>(probed.failure)};
    std::lock_guard hold(transformationSubmissions);
    const auto& meta = probed.meta;
    checkPluginNames(meta);
    stores.transformations.add({stores.transformations.keyForName(meta.name), meta.name, nullWhenEmpty(meta.paramNames),
                                nullWhenEmpty(meta.defaults), nullWhenEmpty(meta.mins), nullWhenEmpty(meta.maxs),
                                request.code});
    return {true, std::nullopt};
}

}  // namespace api
