// The client's record and what its two halves (the link and the relay of
// HTTP requests) share; only the client's thread touches it.
#pragma once

#include <string>

#include "kova/core/event_flag.h"
#include "mongoose.h"
#include "mqtt_client/mqtt_client.h"

#define MQTT_CLIENT_TAG "MqttClient"
#define MQTT_API_TAG "MqttApi"

#ifndef MQTT_CLIENT_DEFAULT_BROKER_URL
#define MQTT_CLIENT_DEFAULT_BROKER_URL "mqtts://cloud.tavobar.example:8883"
#endif

// Seconds between PINGREQs when nothing else goes out; a link that brings
// nothing back for one and a half times this is taken as dead.
#define MQTT_CLIENT_KEEPALIVE_S 60u
// How long a synchronous call waits for the client's thread.
#define MQTT_CLIENT_CALL_TIMEOUT_MS 10000u
// A relayed request's local answer must come within this.
#define MQTT_API_RELAY_TIMEOUT_MS 5000u
// Requests in flight at once (each of a pipelined message counts); a
// message that would pass this gets an error reply.
#define MQTT_API_MAX_RELAYS 4u
// The largest reply relayed; a larger one gets an error reply.
#define MQTT_API_MAX_REPLY_SIZE (48u * 1024u)

typedef enum : uint8_t {
  MqttClientMessageWifiStateChange = 0,
  MqttClientMessageGetStatus = 1,
  MqttClientMessageUnlink = 2,
  MqttClientMessageRequestPin = 3,
  MqttClientMessageGetSessionId = 4,
} MqttClientMessageType;

typedef enum : uint8_t { WifiStateDown = 0, WifiStateUp = 1 } MqttClientWifiState;

// One synchronous call. The caller may give up waiting: whichever side is
// last (the caller that gave up, or the client that answered) frees it.
struct MqttClientCall;

// What goes through the wake-up channel: its whole size, not a fixed count.
typedef struct {
  MqttClientMessageType type;
  MqttClientCall* call;  // null: nobody waits
  MqttClientWifiState wifi_state;
} MqttClientMessage;

struct MqttClient {
  void* wifi;            // reserved
  void* wifi_event_sub;  // reserved
  KovaPubSub* event_pubsub;
  mg_mgr mgr;
  mg_connection* conn;
  mg_timer* reconnect_delay_timer;
  uint32_t reconnect_delay;  // ms
  unsigned long wakeup_conn_id;
  MqttClientStatus status;
  bool is_wifi_up;
  bool is_linked;
  bool fast_reconnect;
  std::string ca_bundle, device_cert, device_key;
  std::string device_serial, client_id, session_id, link_token;
  std::string broker_url;
  bool is_link_requested;  // a PIN was asked for on this connection
  // Times of the manager's polls only: a packet read in a poll counts at
  // that poll's time, so that no later reading is held against it.
  uint64_t last_rx_ms;
  bool rx_in_poll;
  // A granted subscription resets the back-off once the link has held
  // for a while, not before whatever the broker sends next has come.
  bool subscribed_in_poll;
  bool backoff_reset_due;
  uint64_t subscribed_ms;
  unsigned relays;  // requests in flight
};

void mqtt_api_subscribe(MqttClient* mqtt);
void mqtt_api_on_message(MqttClient* mqtt, struct mg_str topic, mg_mqtt_message* message);
void mqtt_api_http_handler(mg_connection* c, int ev, void* ev_data);
// Subscribes at QoS 2 on the link.
void mqtt_client_subscribe(MqttClient* mqtt, const std::string& topic);
// Publishes `payload` with the correlation data, QoS 2, on the link.
void mqtt_client_publish(MqttClient* mqtt, struct mg_str topic, struct mg_str payload, const mg_mqtt_prop* props,
                         size_t n);
// "devices/<serial>/down/v1/#" and the like.
std::string mqtt_client_topic(const char* kind, const std::string& id, const char* direction, const char* rest);
