// What a device's factory puts on the card for the cloud client, made once
// for each data folder: a small CA of the folder signs an intermediate
// signing CA, which signs the device's certificate; the CA also signs a
// certificate for the user's broker (names 10.0.2.2, 127.0.0.1, localhost).
// The CA's and the broker's files stay in DIR/mqtt-ca for mosquitto; the
// card gets the CA bundle, the device's certificate and key and the signing
// CA where the cloud client reads them.
#pragma once

#include <string>
#include <vector>

#include "assets/host_assets.h"

// Empty (and `error` set) when openssl could not make them; `error`
// kHostMqttIdentityInterrupted when a signal (Ctrl+C) cut it short.
constexpr const char* kHostMqttIdentityInterrupted = "interrupted";
std::vector<HostAsset> host_mqtt_identity(const std::string& data_dir, std::string* error);
