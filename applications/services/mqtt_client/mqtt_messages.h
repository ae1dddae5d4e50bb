// What the cloud client reads from the broker, apart from the client itself
// so that each reader can be tested and fuzzed alone: the link messages'
// JSON, the relayed requests' HTTP and their MQTT 5 properties, and the
// topics the cloud names for replies.
#pragma once

#include <string>

#include "mongoose.h"

#define MQTT_LINK_PIN_MAX 32
#define MQTT_LINK_SESSION_ID_MAX 64
#define MQTT_LINK_TOKEN_MAX 1024

// "$.code" of a link PIN message: printable, not empty, short.
bool mqtt_link_read_pin(struct mg_str payload, std::string* pin);
// "$.session_id" and "$.token" of a link token message. The session id goes
// into a topic: only letters, digits, '-', '_' and '.' pass.
bool mqtt_link_read_token(struct mg_str payload, std::string* session_id, std::string* token);

// Every request of the payload (one or several, pipelined) parses, has no
// chunked body, and is a method and path of the allow-list; the payload
// holds nothing else.
bool mqtt_api_http_check_request(struct mg_str payload);
// The number of requests of a payload that passes that check, else 0.
size_t mqtt_api_http_requests(struct mg_str payload);

// A topic to publish to: not empty, no wildcard, no zero byte, within
// MQTT's length.
bool mqtt_api_topic_is_valid(struct mg_str topic);

// The last Response Topic and Correlation Data of a PUBLISH (empty when absent).
struct MqttApiProps {
  struct mg_str response_topic;
  struct mg_str cor_data;
};
MqttApiProps mqtt_api_read_props(struct mg_mqtt_message* message);
