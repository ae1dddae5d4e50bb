// The MQTT client's packet reader: any bytes from a broker, cut anywhere,
// give packets whose topic, payload and properties lie inside the packet,
// property walks that end, and acknowledgements or a close, never a fault.
//
// Input: a seed for the cutting, the protocol level (odd: 5, even: 3.1.1),
// then the bytes the broker sends after CONNECT.
#include <cstdint>
#include <cstdio>

#include "fuzz_web_support.h"

namespace {

void inside(struct mg_str s, struct mg_str packet, const char* what) {
  if (s.len == 0) return;
  if (s.buf < packet.buf || s.buf + s.len > packet.buf + packet.len) fuzz_fail_plain(what);
}

void handler(mg_connection*, int ev, void* ev_data) {
  if (ev != MG_EV_MQTT_CMD && ev != MG_EV_MQTT_MSG) return;
  auto* m = static_cast<mg_mqtt_message*>(ev_data);
  inside(m->topic, m->dgram, "topic");
  inside(m->data, m->dgram, "payload");
  if (m->props_size > 0 && m->props_start + m->props_size > m->dgram.len) fuzz_fail_plain("properties");
  mg_mqtt_prop prop;
  size_t steps = 0;
  for (size_t ofs = 0; (ofs = mg_mqtt_next_prop(m, &prop, ofs)) > 0;) {
    if (ofs > m->props_size) fuzz_fail_plain("property walk past its block");
    inside(prop.key, m->dgram, "property name");
    inside(prop.val, m->dgram, "property value");
    if (++steps > m->props_size) fuzz_fail_plain("property walk does not end");
  }
  if (m->cmd == MQTT_CMD_PUBLISH && m->qos > 0 && m->id == 0) fuzz_fail_plain("QoS publish without an id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzChunks chunks(data[0]);
  mg_mqtt_opts opts{};
  opts.version = (data[1] & 1) ? 5 : 4;
  opts.client_id = mg_str("fuzz");
  data += 2, size -= 2;
  mg_mgr mgr;
  mg_connection* c = fuzz_web_conn(&mgr, handler);
  c->pfn = mg_mqtt_protocol;
  mg_mqtt_login(c, &opts);
  c->send.len = 0;
  fuzz_web_feed_cut(c, &chunks, data, size);
  fuzz_web_close(&mgr);
  return 0;
}
