#pragma once
// Whom the plugin calls made on a thread are for: a client's address, so that
// the plugin host serves the calls waiting for it in turn across clients.
// Kept apart from the host so that renders, which hand it on to the threads
// they share their work with, link without it.
#include <string>

namespace platform {

// While one is alive, the plugin calls of this thread are made for `client`;
// scopes nest, the innermost naming the client.
class PluginClientScope {
public:
    explicit PluginClientScope(std::string client);
    ~PluginClientScope();
    PluginClientScope(const PluginClientScope&) = delete;
    PluginClientScope& operator=(const PluginClientScope&) = delete;

private:
    std::string saved_;
};

// The client this thread's plugin calls are made for; "" outside every scope
// (the engine's own work), which is one client of its own.
const std::string& currentPluginClient();

}  // namespace platform
