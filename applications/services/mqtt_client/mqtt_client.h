// The cloud client "MqttClientSrv" (record "MQTT"): one MQTT 5 connection
// over TLS to the cloud broker, with the device's certificate from the
// card. The device links to a user's cloud session with a one-time PIN;
// once linked, the session's HTTP requests are relayed to the device's own
// API and the replies go back over MQTT. Its thread runs the web library's
// poll loop; other threads reach it through the calls below, each of which
// waits a bounded time for the client's thread.
#pragma once

#include <cstdint>

#include "kova/core/pubsub.h"
#include "kova/core/string.h"

#define RECORD_MQTT "MQTT"

typedef struct MqttClient MqttClient;

typedef enum : uint8_t {
  MqttClientStatusError = 0,  // certificates missing
  MqttClientStatusNotConnected = 1,
  MqttClientStatusConnectedNotLinked = 2,
  MqttClientStatusConnectedLinked = 3,
} MqttClientStatus;

typedef enum : uint8_t {
  MqttClientEventStatusChange = 0,
  MqttClientEventLinkPin = 1,
  MqttClientEventLinkDone = 2,
} MqttClientEventType;

typedef struct {
  MqttClientEventType type;
  union {
    struct {
      const char* pin;        // valid during the callbacks: subscribers copy it
      uint32_t valid_untill;  // always 0
    } link;
    MqttClientStatus status;
  };
} MqttClientEvent;

// NotConnected when the client's thread does not answer in time.
MqttClientStatus mqtt_client_get_status(MqttClient* mqtt);
// True when a PIN was requested (only when connected and not linked); the
// PIN arrives as a LinkPin event.
bool mqtt_client_request_link_pin(MqttClient* mqtt);
// Forgets the link: a new client id, and the device topic again.
void mqtt_client_unlink(MqttClient* mqtt);
// The link's session id (empty when not linked or not answered in time).
void mqtt_client_get_session_id(MqttClient* mqtt, KovaString* id);
KovaPubSub* mqtt_client_get_pubsub(MqttClient* mqtt);

int32_t mqtt_client_start(void* arg);
