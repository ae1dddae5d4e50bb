// HTTP requests of the linked cloud session, relayed to the device's own
// API on the loopback address and answered on the topic the request names.
#include <cstdio>
#include <string>

#include "kova/core/log.h"
#include "mqtt_client/mqtt_client_i.h"
#include "mqtt_client/mqtt_messages.h"

#define TAG MQTT_API_TAG

namespace {

constexpr const char* kApiUrl = "http://127.0.0.1:80";

struct MqttHttpContext {
  MqttClient* mqtt;
  std::string response_topic;
  std::string cor_data;
  std::string request_data;
  uint64_t deadline_ms;
  unsigned unanswered;  // requests of the payload still owed a reply
};

void publish_reply(MqttClient* mqtt, const std::string& topic, const std::string& cor_data, struct mg_str payload) {
  const mg_mqtt_prop prop{MQTT_PROP_CORRELATION_DATA, 0, {}, mg_str_n(cor_data.data(), cor_data.size())};
  mqtt_client_publish(mqtt, mg_str_n(topic.data(), topic.size()), payload, &prop, 1);
}

// An error reply in the form of the API's own.
void publish_error(MqttClient* mqtt, const std::string& topic, const std::string& cor_data, int code,
                   const char* reason) {
  char body[96];
  const int n = snprintf(body, sizeof body, "{\"error\":\"%s\"}", reason);
  char reply[256];
  snprintf(reply, sizeof reply, "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
           code, reason, n, body);
  publish_reply(mqtt, topic, cor_data, mg_str(reply));
}

}  // namespace

void mqtt_api_subscribe(MqttClient* mqtt) {
  mqtt_client_subscribe(mqtt, mqtt_client_topic("sessions", mqtt->session_id, "down", "http-request"));
}

void mqtt_api_on_message(MqttClient* mqtt, struct mg_str topic, mg_mqtt_message* message) {
  const std::string ours = mqtt_client_topic("sessions", mqtt->session_id, "down", "http-request");
  if (!mqtt->is_linked || mg_strcmp(topic, mg_str(ours.c_str())) != 0) {
    KOVA_LOG_W(TAG, "Unknown topic %.*s", static_cast<int>(topic.len), topic.buf);
    return;
  }
  const MqttApiProps props = mqtt_api_read_props(message);
  if (props.response_topic.len == 0 || props.cor_data.len == 0) {
    KOVA_LOG_W(TAG, "Missing msg properties");
    return;
  }
  const std::string cor_data(props.cor_data.buf, props.cor_data.len);
  // A wildcard topic would make an illegal PUBLISH, and the broker drops the
  // link for it: the error goes to the session's own error topic.
  if (!mqtt_api_topic_is_valid(props.response_topic)) {
    KOVA_LOG_W(TAG, "Bad response topic");
    publish_error(mqtt, mqtt_client_topic("sessions", mqtt->session_id, "up", "http-error"), cor_data, 400,
                  "Bad Request");
    return;
  }
  const std::string response_topic(props.response_topic.buf, props.response_topic.len);
  const size_t requests = mqtt_api_http_requests(message->data);
  if (requests == 0) {
    KOVA_LOG_W(TAG, "Bad request");
    return;
  }
  // Pipelined requests are served each in turn: each takes its place.
  if (requests > MQTT_API_MAX_RELAYS - mqtt->relays) {
    KOVA_LOG_W(TAG, "Too many requests");
    publish_error(mqtt, response_topic, cor_data, 503, "Service Unavailable");
    return;
  }
  auto* context = new MqttHttpContext{mqtt,
                                      response_topic,
                                      cor_data,
                                      std::string(message->data.buf, message->data.len),
                                      mg_millis() + MQTT_API_RELAY_TIMEOUT_MS,
                                      static_cast<unsigned>(requests)};
  if (mg_http_connect(&mqtt->mgr, kApiUrl, mqtt_api_http_handler, context) == nullptr) {
    KOVA_LOG_E(TAG, "HTTP connect failed");
    delete context;
    return;
  }
  mqtt->relays += context->unanswered;
}

void mqtt_api_http_handler(mg_connection* c, int ev, void* ev_data) {
  auto* context = static_cast<MqttHttpContext*>(c->fn_data);
  MqttClient* mqtt = context->mqtt;
  if (ev == MG_EV_CONNECT) {
    mg_send(c, context->request_data.data(), context->request_data.size());
  } else if (ev == MG_EV_POLL) {
    // A deadline in time: the manager's polls come as fast as traffic does.
    if (!c->is_closing && *static_cast<uint64_t*>(ev_data) >= context->deadline_ms) {
      KOVA_LOG_E(TAG, "HTTP timeout");
      c->is_closing = 1;
    }
  } else if (ev == MG_EV_HTTP_HDRS || ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    const long long length = mg_http_content_length(hm);
    const bool too_large = (ev == MG_EV_HTTP_HDRS && length > static_cast<long long>(MQTT_API_MAX_REPLY_SIZE)) ||
                           (ev == MG_EV_HTTP_MSG && hm->message.len > MQTT_API_MAX_REPLY_SIZE);
    if (c->is_closing || (ev == MG_EV_HTTP_HDRS && !too_large)) return;
    // Each reply in turn, as the server sends them; the connection goes
    // with the last one (or with one too large, and the rest unanswered).
    context->unanswered--;
    mqtt->relays--;
    if (too_large || context->unanswered == 0) c->is_closing = 1;
    if (mqtt->conn == nullptr) {
      KOVA_LOG_W(TAG, "MQTT died before response is sent");
    } else if (too_large) {
      KOVA_LOG_W(TAG, "HTTP resp too large to relay");
      publish_error(mqtt, context->response_topic, context->cor_data, 502, "Bad Gateway");
    } else {
      KOVA_LOG_T(TAG, "HTTP resp: %d, %u bytes", mg_http_status(hm), static_cast<unsigned>(hm->message.len));
      publish_reply(mqtt, context->response_topic, context->cor_data, hm->message);
    }
  } else if (ev == MG_EV_ERROR) {
    KOVA_LOG_E(TAG, "HTTP error: %s", static_cast<const char*>(ev_data));
  } else if (ev == MG_EV_CLOSE) {
    KOVA_LOG_T(TAG, "HTTP close");
    mqtt->relays -= context->unanswered;
    delete context;
  }
}
