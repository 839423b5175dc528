/*
 * Keeps one client name per thread; each scope swaps its own in and puts the saved one back when
 * it ends.
 */
#include "platform/PluginClient.hpp"

#include <utility>

namespace platform {
namespace {

thread_local std::string pluginClient;

}  // namespace

PluginClientScope::PluginClientScope(std::string client) : saved_(std::exchange(pluginClient, std::move(client))) {}

PluginClientScope::~PluginClientScope() { pluginClient = std::move(saved_); }

const std::string& currentPluginClient() { return pluginClient; }

}  // namespace platform
