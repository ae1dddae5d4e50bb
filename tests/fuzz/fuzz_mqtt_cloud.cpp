// The cloud client's readers of the broker's messages: link PIN and token
// JSON, relayed HTTP payloads against the allow-list, reply topics and a
// PUBLISH's response properties.
//
// Input: a selector byte, then the bytes. Checked besides "no crash": an
// accepted PIN and session id keep their character rules; an accepted
// request payload starts with an allowed request; an accepted topic has no
// wildcard; properties lie inside the packet.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mqtt_client/mqtt_messages.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_mqtt_cloud: %s\n", what);
  abort();
}

void inside(struct mg_str s, struct mg_str packet, const char* what) {
  if (s.len != 0 && (s.buf < packet.buf || s.buf + s.len > packet.buf + packet.len)) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const struct mg_str in = mg_str_n(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string pin, session, token;
  switch (selector % 4) {
    case 0:
      if (mqtt_link_read_pin(in, &pin)) {
        if (pin.empty() || pin.size() > MQTT_LINK_PIN_MAX) fail("PIN length");
        for (unsigned char ch : pin) {
          if (ch < 0x20 || ch > 0x7E) fail("PIN character");
        }
      }
      if (mqtt_link_read_token(in, &session, &token)) {
        if (session.empty() || session.size() > MQTT_LINK_SESSION_ID_MAX || token.empty()) fail("token fields");
        for (unsigned char ch : session) {
          if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.') fail("session id character");
        }
      }
      break;
    case 1: {
      // The request line as the web library reads it: after blank lines,
      // without its leading blanks.
      size_t at = 0;
      while (at < in.len && (in.buf[at] == '\r' || in.buf[at] == '\n')) at++;
      while (at < in.len && (in.buf[at] == ' ' || in.buf[at] == '\t')) at++;
      const char* line = in.buf + at;
      const size_t left = in.len - at;
      if (mqtt_api_http_check_request(in) &&
          (left < 5 || (memcmp(line, "GET ", 4) != 0 && memcmp(line, "POST ", 5) != 0 &&
                        (left < 7 || memcmp(line, "DELETE ", 7) != 0)))) {
        fail("accepted a request of another method");
      }
      break;
    }
    case 2:
      if (mqtt_api_topic_is_valid(in) &&
          (memchr(in.buf, '#', in.len) != nullptr || memchr(in.buf, '+', in.len) != nullptr)) {
        fail("wildcard topic accepted");
      }
      break;
    default: {
      mg_mqtt_message m{};
      if (mg_mqtt_parse(reinterpret_cast<const uint8_t*>(in.buf), in.len, 5, &m) == MQTT_OK) {
        const MqttApiProps props = mqtt_api_read_props(&m);
        inside(props.response_topic, m.dgram, "response topic");
        inside(props.cor_data, m.dgram, "correlation data");
        if (m.cmd == MQTT_CMD_PUBLISH) mqtt_api_http_check_request(m.data);
      }
      break;
    }
  }
  return 0;
}
