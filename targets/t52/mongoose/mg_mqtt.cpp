// MQTT 3.1.1 and 5 client: packets out, and a checked reader for what the
// broker sends, with the QoS 1 and 2 acknowledgements done here.
#include <cstring>
#include <string>
#include <vector>

#include "mg_private.h"

namespace {

// Reads two bytes, high one first, with no length check of its own, so callers make sure both
// exist. Bytes 01 2C give 300.
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Variable byte integer: its value and length, 0 when incomplete, -1 when too long.
int read_varint(const unsigned char* p, size_t len, uint32_t* value) {
  // The low seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300 and a return of 2.
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) {
    // Running out of bytes is not an error here: the caller may wait for more input, unlike the -1
    // below.
    if (i >= len) return 0;
    v |= static_cast<uint32_t>(p[i] & 0x7f) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      *value = v;
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

// The do loop runs at least once, so 0 still takes one byte. 300 goes out as AC 02, the form
// read_varint takes back.
void put_varint(std::string& out, uint32_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v > 0);
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

void put_str(std::string& out, struct mg_str s) {
  // The prefix has 16 bits, so a longer string is cut to 65535 bytes to keep the prefix and the
  // bytes after it in step.
  size_t n = s.len > 65535 ? 65535 : s.len;
  put16(out, static_cast<uint16_t>(n));
  if (n > 0) out.append(s.buf, n);
}

// The wire shape of a property's value. kString and kBinary are laid out alike: a 16-bit length,
// then the bytes.
enum PropType { kByte, kU16, kU32, kVarint, kString, kBinary, kPair, kUnknown };

// read_prop and put_props both go by this table, so a property added here can be both parsed and
// sent.
PropType prop_type(uint8_t id) {
  switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
    case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
    case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
    case MQTT_PROP_MAXIMUM_QOS:
    case MQTT_PROP_RETAIN_AVAILABLE:
    case MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE:
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE:
    case MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE: return kByte;
    case MQTT_PROP_SERVER_KEEP_ALIVE:
    case MQTT_PROP_RECEIVE_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS: return kU16;
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
    case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
    case MQTT_PROP_WILL_DELAY_INTERVAL:
    case MQTT_PROP_MAXIMUM_PACKET_SIZE: return kU32;
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: return kVarint;
    case MQTT_PROP_CONTENT_TYPE:
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER:
    case MQTT_PROP_AUTHENTICATION_METHOD:
    case MQTT_PROP_RESPONSE_INFORMATION:
    case MQTT_PROP_SERVER_REFERENCE:
    case MQTT_PROP_REASON_STRING: return kString;
    case MQTT_PROP_CORRELATION_DATA:
    case MQTT_PROP_AUTHENTICATION_DATA: return kBinary;
    case MQTT_PROP_USER_PROPERTY: return kPair;
    default: return kUnknown;
  }
}

// One property at `p` (at most `len` bytes); its length, or 0 when malformed.
size_t read_prop(const unsigned char* p, size_t len, mg_mqtt_prop* prop) {
  if (len < 1) return 0;
  // Clearing the whole struct leaves the fields this property's type doesn't use at zero or empty.
  memset(prop, 0, sizeof(*prop));
  prop->id = p[0];
  size_t at = 1;
  // Takes a length-prefixed string and moves `at` past it. `at` stays within `len`, so the `len -
  // at` subtractions here don't wrap.
  auto take_str = [&](struct mg_str* s) {
    if (len - at < 2) return false;
    size_t n = be16(p + at);
    if (len - at - 2 < n) return false;
    *s = mg_str_n(reinterpret_cast<const char*>(p + at + 2), n);
    at += 2 + n;
    return true;
  };
  switch (prop_type(prop->id)) {
    case kByte:
      if (len - at < 1) return 0;
      prop->iv = p[at];
      return at + 1;
    case kU16:
      if (len - at < 2) return 0;
      prop->iv = be16(p + at);
      return at + 2;
    case kU32:
      if (len - at < 4) return 0;
      prop->iv = (static_cast<uint32_t>(be16(p + at)) << 16) | be16(p + at + 2);
      return at + 4;
    case kVarint: {
      // Incomplete and too long both become 0: the block is already here in full, so waiting for
      // more bytes would not help.
      int n = read_varint(p + at, len - at, &prop->iv);
      return n > 0 ? at + static_cast<size_t>(n) : 0;
    }
    case kString:
    case kBinary: return take_str(&prop->val) ? at : 0;
    // The key comes first on the wire, and && keeps that order. `at` is read only after both
    // strings have moved it.
    case kPair: return take_str(&prop->key) && take_str(&prop->val) ? at : 0;
    // The length of an unknown property can't be told, so there is no way to step over it to the
    // next one.
    default: return 0;
  }
}

// The property block at `at` of the packet's variable part; false when it
// does not fit or holds a property that does not parse.
bool read_props(const unsigned char* body, size_t body_len, size_t* at, mg_mqtt_message* m) {
  uint32_t plen = 0;
  int n = read_varint(body + *at, body_len - *at, &plen);
  // The declared length must fit in what is left of the packet after the length bytes themselves.
  // The caller keeps *at no greater than body_len, or the subtraction would wrap.
  if (n <= 0 || body_len - *at - static_cast<size_t>(n) < plen) return false;
  *at += static_cast<size_t>(n);
  // Counted from the start of the datagram, not of the body, so m->dgram must be set before this
  // call. mg_mqtt_next_prop adds the offset back.
  m->props_start = static_cast<size_t>(body + *at - reinterpret_cast<const unsigned char*>(m->dgram.buf));
  m->props_size = plen;
  // This pass only checks the block, and the parsed values are dropped. Each read is bounded by
  // what is left of the block, so a property can't run on into the payload.
  for (size_t i = 0; i < plen;) {
    mg_mqtt_prop prop;
    size_t k = read_prop(body + *at + i, plen - i, &prop);
    if (k == 0) return false;
    i += k;
  }
  *at += plen;
  return true;
}

// An optional reason code at `start`, then (MQTT 5) optional properties.
bool reason_and_props(const unsigned char* body, size_t rem, size_t start, bool v5, mg_mqtt_message* m) {
  // Without a reason code, m->ack keeps the 0 that mg_mqtt_parse cleared it to.
  if (rem <= start) return true;
  m->ack = body[start];
  size_t at = start + 1;
  // An MQTT 5 packet may end right after the reason code, without even a property length.
  return !v5 || rem == at || read_props(body, rem, &at, m);
}

// Builds the block apart because its length goes out ahead of it. With null or no props the result
// is a single 0 byte, the empty block MQTT 5 still expects.
void put_props(std::string& out, const mg_mqtt_prop* props, size_t count) {
  std::string block;
  for (size_t i = 0; props != nullptr && i < count; i++) {
    const mg_mqtt_prop& p = props[i];
    block.push_back(static_cast<char>(p.id));
    switch (prop_type(p.id)) {
      case kByte: block.push_back(static_cast<char>(p.iv)); break;
      case kU16: put16(block, static_cast<uint16_t>(p.iv)); break;
      case kU32: put32(block, p.iv); break;
      case kVarint: put_varint(block, p.iv); break;
      case kString:
      case kBinary: put_str(block, p.val); break;
      case kPair: put_str(block, p.key), put_str(block, p.val); break;
      // The id was pushed before its type was known, so it is taken back and the property is left
      // out.
      default: block.pop_back(); break;  // not a property of the protocol
    }
  }
  put_varint(out, static_cast<uint32_t>(block.size()));
  out += block;
}

// Packets sent from this code go through here, so each one restamps mqtt_last_sent and puts off
// the next keepalive ping.
void send_packet(mg_connection* c, uint8_t first, const std::string& body) {
  std::string head;
  head.push_back(static_cast<char>(first));
  put_varint(head, static_cast<uint32_t>(body.size()));
  mg_send(c, head.data(), head.size());
  mg_send(c, body.data(), body.size());
  c->priv->mqtt_last_sent = mg_millis();
}

void send_ack(mg_connection* c, uint8_t cmd, uint16_t id) {
  std::string body;
  put16(body, id);
  // PUBREL must carry 2 in its low header bits, the other acknowledgements 0. A PUBREL therefore
  // starts with 0x62.
  send_packet(c, static_cast<uint8_t>((cmd << 4) | (cmd == MQTT_CMD_PUBREL ? 2 : 0)), body);
}

// A packet the receive buffer cannot hold whole: MQTT 5 names the fault to
// the broker (which was told the bound at CONNECT and should have dropped
// the message), then the link goes once that is sent.
void refuse_too_large(mg_connection* c) {
  // A 3.1.1 DISCONNECT has no room for a reason, so only MQTT 5 gets one.
  if (c->is_mqtt5) {
    std::string body;
    body.push_back(static_cast<char>(0x95));  // packet too large
    body.push_back(0);                        // no properties
    send_packet(c, MQTT_CMD_DISCONNECT << 4, body);
  }
  MG_ERROR(("%lu MQTT packet too large", c->id));
  // The rest of the packet won't be read, so what has arrived of it is dropped. Draining also
  // stops the loop in mg_mqtt_protocol.
  c->recv.len = 0;
  c->is_draining = 1;
  char text[] = "MQTT packet too large";
  mg_call(c, MG_EV_ERROR, text);
}

// The whole size of the packet at the front of `buf` from its fixed
// header; 0 while the header is incomplete or bad (the parser says which).
size_t packet_size(const unsigned char* buf, size_t len) {
  // The size is known before the body arrives: 30 AC 02 gives 1 + 2 + 300 = 303.
  uint32_t rem = 0;
  const int n = len < 2 ? 0 : read_varint(buf + 1, len - 1, &rem);
  return n > 0 ? 1 + static_cast<size_t>(n) + rem : 0;
}

}  // namespace

void mg_mqtt_protocol(mg_connection* c, int ev, void* ev_data) {
  mg_conn_private* priv = c->priv;
  if (ev == MG_EV_POLL) {
    // The poll's time: packets of this poll went out after it was read.
    const uint64_t now = *static_cast<uint64_t*>(ev_data);
    // A keepalive of 0 turns pings off, and none go out during the TLS handshake. With 30, a ping
    // follows once 30000 ms have passed since the last packet sent.
    if (priv->mqtt_keepalive > 0 && !c->is_tls_hs &&
        mg_ms_since(now, priv->mqtt_last_sent) >= priv->mqtt_keepalive * 1000ull) {
      mg_mqtt_ping(c);
    }
    return;
  }
  if (ev != MG_EV_READ) return;
  // One read can bring several packets, so they are taken one by one. The flags are tested each
  // time because a callback or a case below may have begun to end the connection.
  while (c->recv.len > 0 && !c->is_closing && !c->is_draining) {
    // Tested before parsing, while the packet may still be partial: otherwise the loop would wait
    // for a packet that can't arrive whole.
    if (packet_size(c->recv.buf, c->recv.len) > MG_MAX_RECV_SIZE) {
      refuse_too_large(c);
      return;
    }
    mg_mqtt_message m;
    int rc = mg_mqtt_parse(c->recv.buf, c->recv.len, priv->mqtt_version, &m);
    if (rc == MQTT_MALFORMED) {
      mg_error(c, "malformed MQTT packet");
      return;
    }
    // The partial packet stays in the buffer, and the next read starts again from its first byte.
    if (rc == MQTT_INCOMPLETE) return;
    // Kept before the callbacks, which get `m` by pointer and could change it.
    size_t used = m.dgram.len;
    mg_call(c, MG_EV_MQTT_CMD, &m);
    switch (m.cmd) {
      case MQTT_CMD_CONNACK: {
        int code = m.ack;
        mg_call(c, MG_EV_MQTT_OPEN, &code);
        // A nonzero code means the broker refused the connection. The handler has heard of it by
        // now, and the link goes once pending output is sent.
        if (code != 0) c->is_draining = 1;
        break;
      }
      case MQTT_CMD_PUBLISH:
        // The acknowledgement is queued before the handler sees the message, so whatever the
        // handler sends comes after it. QoS 0 gets none.
        if (m.qos == 1) send_ack(c, MQTT_CMD_PUBACK, m.id);
        if (m.qos == 2) send_ack(c, MQTT_CMD_PUBREC, m.id);
        mg_call(c, MG_EV_MQTT_MSG, &m);
        break;
      // Our own QoS 2 publish: the broker answers PUBREC, this sends PUBREL, and its PUBCOMP ends
      // the exchange. The next case is the same exchange for a message we received.
      case MQTT_CMD_PUBREC: send_ack(c, MQTT_CMD_PUBREL, m.id); break;
      case MQTT_CMD_PUBREL: send_ack(c, MQTT_CMD_PUBCOMP, m.id); break;
      case MQTT_CMD_DISCONNECT: c->is_draining = 1; break;
      default: break;
    }
    // A callback may have put another protocol handler on the connection. The receive buffer is
    // then left as it is.
    if (c->pfn != mg_mqtt_protocol) return;
    // This comes last because the strings in `m` point into this buffer and the callbacks above
    // use them.
    mg_iobuf_del(&c->recv, 0, used);
  }
}

int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, mg_mqtt_message* m) {
  // Fields a packet type doesn't carry stay zero or empty, and the cases below rely on that.
  memset(m, 0, sizeof(*m));
  if (len < 2) return MQTT_INCOMPLETE;
  uint32_t rem = 0;
  int n = read_varint(buf + 1, len - 1, &rem);
  if (n < 0) return MQTT_MALFORMED;
  if (n == 0) return MQTT_INCOMPLETE;
  size_t head = 1 + static_cast<size_t>(n);
  if (rem > MG_MAX_RECV_SIZE) return MQTT_MALFORMED;
  // `head` bytes have already been read, so len - head can't wrap.
  if (len - head < rem) return MQTT_INCOMPLETE;
  m->cmd = buf[0] >> 4;
  uint8_t flags = buf[0] & 15;
  // Covers just this packet, even if more follow in `buf`. mg_mqtt_protocol removes this many
  // bytes, and read_props measures its offset from here.
  m->dgram = mg_str_n(reinterpret_cast<const char*>(buf), head + rem);
  const unsigned char* body = buf + head;
  size_t at = 0;
  bool v5 = version == 5;
  switch (m->cmd) {
    case MQTT_CMD_CONNACK:
      if (rem < 2 || flags != 0) return MQTT_MALFORMED;
      // The first body byte holds the session flag, which is not looked at. The code is the
      // second.
      m->ack = body[1];
      at = 2;
      if (v5 && rem > 2 && !read_props(body, rem, &at, m)) return MQTT_MALFORMED;
      break;
    case MQTT_CMD_PUBLISH: {
      // Bits 1 and 2 of the flags: 0100 gives QoS 2. The value 3 is not defined by the protocol.
      m->qos = (flags >> 1) & 3;
      if (m->qos == 3 || rem < 2) return MQTT_MALFORMED;
      size_t tlen = be16(body);
      if (rem - 2 < tlen) return MQTT_MALFORMED;
      m->topic = mg_str_n(reinterpret_cast<const char*>(body + 2), tlen);
      at = 2 + tlen;
      if (m->qos > 0) {
        // For topic "a/b", tlen is 3 and `at` is 5, so the id takes bytes 5 and 6 and the rest
        // starts at 7.
        if (rem - at < 2) return MQTT_MALFORMED;
        m->id = be16(body + at);
        if (m->id == 0) return MQTT_MALFORMED;
        at += 2;
      }
      // Unlike CONNACK, an MQTT 5 PUBLISH must have a property length, even if it is 0.
      if (v5 && !read_props(body, rem, &at, m)) return MQTT_MALFORMED;
      // The payload has no length of its own: it is whatever remains, possibly nothing.
      m->data = mg_str_n(reinterpret_cast<const char*>(body + at), rem - at);
      break;
    }
    case MQTT_CMD_PUBACK:
    case MQTT_CMD_PUBREC:
    case MQTT_CMD_PUBREL:
    case MQTT_CMD_PUBCOMP:
      if (rem < 2 || flags != (m->cmd == MQTT_CMD_PUBREL ? 2 : 0)) return MQTT_MALFORMED;
      m->id = be16(body);
      if (!reason_and_props(body, rem, 2, v5, m)) return MQTT_MALFORMED;
      break;
    case MQTT_CMD_SUBACK:
    case MQTT_CMD_UNSUBACK:
      if (rem < 2 || flags != 0) return MQTT_MALFORMED;
      m->id = be16(body);
      at = 2;
      if (v5 && !read_props(body, rem, &at, m)) return MQTT_MALFORMED;
      if (m->cmd == MQTT_CMD_SUBACK && at >= rem) return MQTT_MALFORMED;  // one code a topic
      // Keeps the last code. mg_mqtt_sub asks for one topic per packet, so its reply has one. A
      // 3.1.1 UNSUBACK has none and leaves 0.
      if (at < rem) m->ack = body[rem - 1];
      break;
    case MQTT_CMD_PINGRESP:
      if (rem != 0) return MQTT_MALFORMED;
      break;
    case MQTT_CMD_DISCONNECT:
      if (!reason_and_props(body, rem, 0, v5, m)) return MQTT_MALFORMED;
      break;
    case MQTT_CMD_AUTH:
      if (!v5 || !reason_and_props(body, rem, 0, v5, m)) return MQTT_MALFORMED;
      break;
    default: return MQTT_MALFORMED;  // not a packet a broker sends to a client
  }
  return MQTT_OK;
}

// Start with `ofs` 0 and pass each result back in until it returns 0. Properties of 3 and 2 bytes
// give 3, then 5, then 0.
size_t mg_mqtt_next_prop(mg_mqtt_message* m, mg_mqtt_prop* prop, size_t ofs) {
  if (m->props_size == 0 || ofs >= m->props_size) return 0;
  const auto* base = reinterpret_cast<const unsigned char*>(m->dgram.buf) + m->props_start;
  size_t n = read_prop(base + ofs, m->props_size - ofs, prop);
  return n == 0 ? 0 : ofs + n;
}

void mg_mqtt_login(mg_connection* c, const mg_mqtt_opts* opts) {
  // 4 is the protocol level that stands for MQTT 3.1.1.
  uint8_t version = opts->version == 0 ? 4 : opts->version;
  // Kept for the replies: mg_mqtt_parse reads them by this version, and later packets carry
  // properties only if is_mqtt5 is set.
  c->priv->mqtt_version = version;
  c->priv->mqtt_keepalive = opts->keepalive;
  c->is_mqtt5 = version == 5;
  std::string body;
  put_str(body, mg_str("MQTT"));
  body.push_back(static_cast<char>(version));
  uint8_t flags = 0;
  // These bits tell the broker which fields follow, so each test must match the one that appends
  // the field below. User, password and clean session together give 0xC2.
  if (opts->user.len > 0) flags |= 0x80;
  if (opts->pass.len > 0) flags |= 0x40;
  if (opts->topic.len > 0) {
    // The will's QoS sits in bits 3 and 4: QoS 1 gives 0x04 | 0x08 = 0x0C. Without a will topic,
    // QoS and retain are left out.
    flags |= 0x04 | static_cast<uint8_t>((opts->qos & 3) << 3);
    if (opts->retain) flags |= 0x20;
  }
  // With no client id the broker has nothing to keep a session under, so a clean one is asked for
  // whatever `clean` says.
  if (opts->clean || opts->client_id.len == 0) flags |= 0x02;
  body.push_back(static_cast<char>(flags));
  put16(body, opts->keepalive);
  if (version == 5) {
    // The broker is told what the receive buffer holds: a message larger
    // than that it drops for this client, and the link stays.
    std::vector<mg_mqtt_prop> props;
    // A bound the caller gives takes precedence, and the property must not appear twice in one
    // CONNECT.
    bool bounded = false;
    for (size_t i = 0; opts->props != nullptr && i < opts->num_props; i++) {
      props.push_back(opts->props[i]);
      bounded = bounded || opts->props[i].id == MQTT_PROP_MAXIMUM_PACKET_SIZE;
    }
    if (!bounded) props.push_back(mg_mqtt_prop{MQTT_PROP_MAXIMUM_PACKET_SIZE, MG_MAX_RECV_SIZE, {}, {}});
    put_props(body, props.data(), props.size());
  }
  // The order is fixed by the protocol: client id, will properties, will topic, will message,
  // user, password.
  put_str(body, opts->client_id);
  if (opts->topic.len > 0) {
    if (version == 5) put_props(body, opts->will_props, opts->num_will_props);
    put_str(body, opts->topic);
    put_str(body, opts->message);
  }
  if (opts->user.len > 0) put_str(body, opts->user);
  if (opts->pass.len > 0) put_str(body, opts->pass);
  send_packet(c, MQTT_CMD_CONNECT << 4, body);
}

uint16_t mg_mqtt_pub(mg_connection* c, const mg_mqtt_opts* opts) {
  uint8_t qos = opts->qos > 2 ? 2 : opts->qos;
  std::string body;
  put_str(body, opts->topic);
  uint16_t id = 0;
  if (qos > 0) {
    // A retransmission keeps its first id so the broker can match it to the earlier try.
    id = opts->retransmit_id != 0 ? opts->retransmit_id : ++c->priv->mqtt_next_id;
    // After 65535 the 16-bit id comes out as 0, and this second step makes it 1.
    if (id == 0) id = ++c->priv->mqtt_next_id;  // 0 is not an id
    put16(body, id);
  }
  if (c->is_mqtt5) put_props(body, opts->props, opts->num_props);
  if (opts->message.len > 0) body.append(opts->message.buf, opts->message.len);
  // QoS 1 with retain gives 0x33. A retransmission also sets the duplicate bit, 8, making it 0x3B.
  uint8_t first = static_cast<uint8_t>((MQTT_CMD_PUBLISH << 4) | (qos << 1) | (opts->retain ? 1 : 0) |
                                       (opts->retransmit_id != 0 ? 8 : 0));
  send_packet(c, first, body);
  return id;
}

void mg_mqtt_sub(mg_connection* c, const mg_mqtt_opts* opts) {
  std::string body;
  // Shares its counter with mg_mqtt_pub, so subscriptions and publishes draw their ids from one
  // sequence.
  uint16_t id = ++c->priv->mqtt_next_id;
  if (id == 0) id = ++c->priv->mqtt_next_id;
  put16(body, id);
  if (c->is_mqtt5) put_props(body, opts->props, opts->num_props);
  put_str(body, opts->topic);
  body.push_back(static_cast<char>(opts->qos > 2 ? 2 : opts->qos));
  // The protocol fixes the low bits of SUBSCRIBE at 2, so the first byte is 0x82.
  send_packet(c, (MQTT_CMD_SUBSCRIBE << 4) | 2, body);
}

void mg_mqtt_ping(mg_connection* c) { send_packet(c, MQTT_CMD_PINGREQ << 4, std::string()); }

// `opts` may be null. In 3.1.1 the body stays empty, as that version has neither a reason code nor
// properties here.
void mg_mqtt_disconnect(mg_connection* c, const mg_mqtt_opts* opts) {
  std::string body;
  if (c->is_mqtt5) {
    body.push_back(0);  // normal disconnection
    put_props(body, opts != nullptr ? opts->props : nullptr, opts != nullptr ? opts->num_props : 0);
  }
  send_packet(c, MQTT_CMD_DISCONNECT << 4, body);
  // Set after the packet is queued: draining sends what is in the buffer and then closes.
  c->is_draining = 1;
}

mg_connection* mg_mqtt_connect(mg_mgr* mgr, const char* url, const mg_mqtt_opts* opts, mg_event_handler_t fn,
                               void* fn_data) {
  mg_connection* c = mg_connect(mgr, url, fn, fn_data);
  if (c == nullptr) return nullptr;
  c->pfn = mg_mqtt_protocol;
  // CONNECT waits in the send buffer until the connection (and TLS) is up.
  mg_mqtt_opts none{};
  // Null options act as all zeros: version 3.1.1, no keepalive pings, no will, and a clean session
  // because the client id is empty.
  mg_mqtt_login(c, opts != nullptr ? opts : &none);
  return c;
}
