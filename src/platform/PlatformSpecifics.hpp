#pragma once
// The process-wide holder of the shared platform services. Each service is made
// at its first use; a process that never runs a plugin never starts the engine.
#include "platform/HttpClient.hpp"
#include "platform/OnceOnly.hpp"
#include "platform/PluginHost.hpp"
#include "platform/WebSocketClient.hpp"

#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class PlatformSpecifics {
public:
    // The one instance, made safely by the first code that touches it.
    static PlatformSpecifics& instance();

    PlatformSpecifics();
    // For a holder whose plugin host is made another way (tests).
    explicit PlatformSpecifics(OnceOnly<PluginHost>::Factory makeEngine);
    PlatformSpecifics(const PlatformSpecifics&) = delete;
    PlatformSpecifics& operator=(const PlatformSpecifics&) = delete;

    // The effect call in the plugin host: 4,096 floats, or empty on any script
    // failure or once `stop` is asked. Only a failure to create the host throws.
    std::vector<float> runJs(std::string_view code, std::span<const float> parameters, std::span<const float> frame,
                             std::stop_token stop = {});

    // POSTs a JSON text to a peer and returns the answer's body whatever its
    // status; a transport failure throws HttpClientError (see HttpClient).
    std::string httpPost(std::string_view url, std::string_view jsonText);

    OnceOnly<PluginHost> jsEngine;
    OnceOnly<HttpClient> httpClient;
    OnceOnly<WebSocketClient> wsClient;
    // Linux input key code, in decimal without leading zeros, to the MIDI note
    // it plays as a keyboard-as-MIDI key: four rows of ten keys, a semitone
    // apart within a row and five semitones between rows. Never changes.
    const std::map<std::string, int, std::less<>> keyCodeToMidiNote;
};

}  // namespace platform
