/*
 * Reads and checks what the broker sends before the client acts on it: the link's PIN and token
 * from JSON, and the properties and raw HTTP bytes of a relay message. A check refuses its input
 * as a whole, so one bad request spoils a pipelined payload. Results are copies, counts or views
 * into the message, and nothing is kept between calls.
 */
#include "mqtt_client/mqtt_messages.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The values index mqtt_api_methods, so both lists keep the same order.
enum MqttApiMethod { MqttApiGet, MqttApiPost, MqttApiDelete };
constexpr std::array<std::string_view, 3> mqtt_api_methods = {"GET", "POST", "DELETE"};

struct MqttApiRow {
  std::string_view path;  // after "/api/"
  MqttApiMethod method;
};
// Path and method must match one row together. The count must equal the rows: a spare one would be
// an empty path with GET, and GET /api/ would pass.
constexpr std::array<MqttApiRow, 20> mqtt_api_table = {{
    {"version", MqttApiGet},
    {"status", MqttApiGet},
    {"status/system", MqttApiGet},
    {"status/power", MqttApiGet},
    {"display/draw", MqttApiPost},
    {"display/draw", MqttApiDelete},
    {"audio/play", MqttApiPost},
    {"audio/play", MqttApiDelete},
    {"display/brightness", MqttApiGet},
    {"display/brightness", MqttApiPost},
    {"audio/volume", MqttApiGet},
    {"audio/volume", MqttApiPost},
    {"input", MqttApiPost},
    {"assets/upload", MqttApiPost},
    {"assets/upload", MqttApiDelete},
    {"storage/write", MqttApiPost},
    {"storage/read", MqttApiGet},
    {"storage/list", MqttApiGet},
    {"storage/delete", MqttApiDelete},
    {"storage/mkdir", MqttApiPost},
}};

std::string_view view(struct mg_str s) { return s.len == 0 ? std::string_view() : std::string_view(s.buf, s.len); }

bool read_string(struct mg_str json, const char* path, std::string* out, size_t max) {
  char* value = mg_json_get_str(json, path);
  if (value == nullptr) return false;
  out->assign(value);
  free(value);
  // By now *out is overwritten, even when the text is empty or too long, so callers use it only on
  // true.
  return !out->empty() && out->size() <= max;
}

bool allowed(const mg_http_message& hm) {
  std::string_view uri = view(hm.uri);
  if (uri.size() <= 4 || uri.substr(0, 5) != "/api/") return false;
  std::string_view rest = uri.substr(5);
  // One closing slash is forgiven: /api/status/ counts as status, /api/status// does not.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string_view method = view(hm.method);
  for (const MqttApiRow& row : mqtt_api_table) {
    if (row.path == rest && mqtt_api_methods[row.method] == method) return true;
  }
  return false;
}

}  // namespace

bool mqtt_link_read_pin(struct mg_str payload, std::string* pin) {
  if (!read_string(payload, "$.code", pin, MQTT_LINK_PIN_MAX)) return false;
  for (unsigned char ch : *pin) {
    if (ch < 0x20 || ch > 0x7E) return false;
  }
  return true;
}

bool mqtt_link_read_token(struct mg_str payload, std::string* session_id, std::string* token) {
  if (!read_string(payload, "$.session_id", session_id, MQTT_LINK_SESSION_ID_MAX) ||
      !read_string(payload, "$.token", token, MQTT_LINK_TOKEN_MAX)) {
    return false;
  }
  // The id becomes one level of a topic, so a slash or wildcard must not pass.
  for (unsigned char ch : *session_id) {
    if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.') return false;
  }
  for (unsigned char ch : *token) {
    if (ch < 0x20 || ch > 0x7E) return false;
  }
  return true;
}

size_t mqtt_api_http_requests(struct mg_str payload) {
  size_t at = 0, count = 0;
  while (at < payload.len) {
    mg_http_message hm{};
    const int head = mg_http_parse(payload.buf + at, payload.len - at, &hm);
    if (head <= 0 || !allowed(hm)) return 0;
    const struct mg_str* te = mg_http_get_header(&hm, "Transfer-Encoding");
    if (te != nullptr) return 0;
    const long long body = mg_http_content_length(&hm);
    const size_t left = payload.len - at - static_cast<size_t>(head);
    // In a payload of 105 bytes, a first request of 40 and a second head of 60 leave 5; a
    // Content-Length of 10 then refuses everything.
    if (body < -1 || (body > 0 && static_cast<unsigned long long>(body) > left)) return 0;
    at += static_cast<size_t>(head) + static_cast<size_t>(body > 0 ? body : 0);
    count++;
  }
  return count;
}

bool mqtt_api_http_check_request(struct mg_str payload) { return mqtt_api_http_requests(payload) > 0; }

bool mqtt_api_topic_is_valid(struct mg_str topic) {
  if (topic.len == 0 || topic.len > 65535) return false;
  for (size_t i = 0; i < topic.len; i++) {
    if (topic.buf[i] == '#' || topic.buf[i] == '+' || topic.buf[i] == '\0') return false;
  }
  return true;
}

// The views point into the message and live no longer than it; a property that wasn't sent keeps
// length 0.
MqttApiProps mqtt_api_read_props(mg_mqtt_message* message) {
  MqttApiProps props{};
  mg_mqtt_prop prop{};
  for (size_t ofs = 0; (ofs = mg_mqtt_next_prop(message, &prop, ofs)) > 0;) {
    if (prop.id == MQTT_PROP_RESPONSE_TOPIC) props.response_topic = prop.val;
    if (prop.id == MQTT_PROP_CORRELATION_DATA) props.cor_data = prop.val;
  }
  return props;
}
