// The web library's readers and printers on their own: request parsing,
// query variables, glob matching, WebSocket frame headers, formatting, and
// the log lines of its hooks.
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/timer.h"
#include "kova_hal/kova_hal_random.h"
#include "log_line.h"
#include "mg_private.h"
#include "mongoose.h"
#include "mongoose_glue.h"
#include "network/network.h"

namespace {

// The glue's hooks, installed as a service installs them before its first
// manager.
class GlueHooks : public ::testing::Environment {
  void SetUp() override { mongoose_glue_init(); }
};
[[maybe_unused]] ::testing::Environment* const kGlueHooks = ::testing::AddGlobalTestEnvironment(new GlueHooks);

struct ParseCase {
  const char* text;
  int result;  // > 0: the head's length
};

TEST(MongooseHttpParse, TableOfRequests) {
  const std::string ok = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // clang-format off
  const ParseCase cases[] = {
      {ok.c_str(), static_cast<int>(ok.size())},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", 0},            // head not ended yet
      {"GET /a HTTP/1.1\n\n", 17},                       // bare line feeds
      {"GET /a\r\n\r\n", -1},                            // no protocol
      {"GET /a FTP/1.0\r\n\r\n", -1},
      {"G(T /a HTTP/1.1\r\n\r\n", -1},                   // bad method
      {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\n: v\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\nA b: v\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\n folded\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\nContent-Length: 9999999999999999\r\n\r\n", -1},
      {"GET /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", -1},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", -1},
  };
  // clang-format on
  for (const ParseCase& c : cases) {
    mg_http_message hm;
    EXPECT_EQ(mg_http_parse(c.text, strlen(c.text), &hm), c.result) << c.text;
  }
}

TEST(MongooseHttpParse, FieldsQueryAndBody) {
  const char* text = "POST /api/x?key=o&n=2 HTTP/1.1\r\nContent-Length: 5\r\nX-A:  v1 \r\n\r\nhelloextra";
  mg_http_message hm;
  int n = mg_http_parse(text, strlen(text), &hm);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(hm.method.buf, hm.method.len), "POST");
  EXPECT_EQ(std::string(hm.uri.buf, hm.uri.len), "/api/x");
  EXPECT_EQ(std::string(hm.query.buf, hm.query.len), "key=o&n=2");
  EXPECT_EQ(std::string(hm.body.buf, hm.body.len), "hello");
  EXPECT_EQ(mg_http_content_length(&hm), 5);
  struct mg_str* v = mg_http_get_header(&hm, "x-a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v->buf, v->len), "v1");
}

TEST(MongooseHttpParse, TooManyHeadersAndTooLongHead) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i <= MG_MAX_HTTP_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  mg_http_message hm;
  EXPECT_EQ(mg_http_parse(many.data(), many.size(), &hm), -1);
  std::string longhead = "GET / HTTP/1.1\r\nA: " + std::string(MG_MAX_HTTP_HEAD_SIZE, 'a');
  EXPECT_EQ(mg_http_parse(longhead.data(), longhead.size(), &hm), -1);
}

TEST(MongooseHttpVar, DecodesAndBounds) {
  struct mg_str q = mg_str("display=1&name=a%20b+c&bad=%zz&long=123456789012");
  char buf[10];
  EXPECT_EQ(mg_http_get_var(&q, "display", buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(mg_http_get_var(&q, "name", buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "a b c");
  EXPECT_EQ(mg_http_get_var(&q, "bad", buf, sizeof(buf)), -1);
  EXPECT_EQ(mg_http_get_var(&q, "long", buf, sizeof(buf)), -3);
  EXPECT_EQ(mg_http_get_var(&q, "none", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
}

TEST(MongooseMatch, Globs) {
  struct {
    const char* s;
    const char* p;
    bool m;
    // clang-format off
  } cases[] = {
      {"GET", "*", true},        {"GET", "GET", true},          {"POST", "GET", false},
      {"/api/version", "*/version", true}, {"/api/versions", "*/version", false},
      {"/a/b", "/#", false},     {"/ab", "/#", true},           {"abc", "a?c", true},
      {"", "*", true},           {"", "", true},                {"a", "", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(mg_match(mg_str(c.s), mg_str(c.p), nullptr), c.m) << c.s << " " << c.p;
}

// With several wildcards, any of them may take a character: a '#' that
// meets a '/' leaves it to an earlier '*'.
TEST(MongooseMatch, EveryWildcardMayTakeTheText) {
  struct {
    const char* s;
    const char* p;
    bool m;
    // clang-format off
  } cases[] = {
      {"a/b", "*#", true},          {"a/b", "#*", true},           {"a/b", "##", false},
      {"a/b/c", "*#", true},        {"a/b", "*#b", true},          {"a/bc", "*#c", true},
      {"/api/x/version", "*/#", true}, {"/api/x/y", "#/*", true},  {"/api/x/y", "#/#", false},
      {"ab/cd", "a*#d", true},      {"ab/cd", "a#*d", true},       {"ab/cd", "a#d", false},
      {"abc", "*?", true},          {"a", "*??", false},           {"", "*#*", true},
      {"/", "#", false},            {"/", "*", true},              {"x*y", "x*y", true},
      {"aaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},         {"a/a/a/b", "#/*b", true},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(mg_match(mg_str(c.s), mg_str(c.p), nullptr), c.m) << c.s << " " << c.p;
}

TEST(MongooseWsFrame, HeadersAndLimits) {
  mg_ws_frame f;
  const unsigned char text[] = {0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
  EXPECT_EQ(mg_ws_parse_frame(text, sizeof(text), &f), 8);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.payload_len, 2u);
  EXPECT_EQ(mg_ws_parse_frame(text, 5, &f), 0);  // more bytes needed
  const unsigned char rsv[] = {0xC1, 0x00};
  EXPECT_EQ(mg_ws_parse_frame(rsv, sizeof(rsv), &f), -1);  // no extension agreed
  const unsigned char op3[] = {0x83, 0x00};
  EXPECT_EQ(mg_ws_parse_frame(op3, sizeof(op3), &f), -1);
  const unsigned char long_ping[] = {0x89, 126, 0, 200};
  EXPECT_EQ(mg_ws_parse_frame(long_ping, sizeof(long_ping), &f), -1);
  const unsigned char split_ping[] = {0x09, 0x00};
  EXPECT_EQ(mg_ws_parse_frame(split_ping, sizeof(split_ping), &f), -1);
  const unsigned char huge[] = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(mg_ws_parse_frame(huge, sizeof(huge), &f), -1);
}

TEST(MongoosePrint, Base64AndConversions) {
  char buf[64];
  mg_snprintf(buf, sizeof(buf), "%M\r\n", mg_print_base64, 4, "abcd");
  EXPECT_STREQ(buf, "YWJjZA==\r\n");
  mg_snprintf(buf, sizeof(buf), "{%s:%d,%.*s,%lu,%5.2f,%zu}", "\"a\"", -3, 2, "xyz", 7ul, 1.5, static_cast<size_t>(9));
  EXPECT_STREQ(buf, "{\"a\":-3,xy,7, 1.50,9}");
  EXPECT_EQ(mg_snprintf(buf, 4, "%s", "hello"), 5u);  // the length it would need
  EXPECT_STREQ(buf, "hel");
}

TEST(MongooseJson, Getters) {
  struct mg_str j = mg_str("{\"display\":256,\"ok\":true,\"s\":\"v\",\"a\":[1,2]}");
  double d = 0;
  EXPECT_TRUE(mg_json_get_num(j, "$.display", &d));
  EXPECT_EQ(d, 256);
  EXPECT_EQ(mg_json_get_long(j, "$.a[1]", -1), 2);
  EXPECT_EQ(mg_json_get_long(j, "$.none", -1), -1);
  bool b = false;
  EXPECT_TRUE(mg_json_get_bool(j, "$.ok", &b));
  EXPECT_TRUE(b);
  char* s = mg_json_get_str(j, "$.s");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "v");
  free(s);
  int len = 0;
  EXPECT_EQ(mg_json_get(j, "$", &len), 0);
  EXPECT_EQ(len, static_cast<int>(j.len));
  EXPECT_LT(mg_json_get(mg_str("{bad"), "$", &len), 0);
}

TEST(MongooseMqttParse, TableOfPackets) {
  struct {
    std::string bytes;
    uint8_t version;
    int result;
    // clang-format off
  } cases[] = {
      {std::string("\x20\x03\x00\x00\x00", 5), 5, MQTT_OK},          // CONNACK, empty properties
      {std::string("\x20\x02\x00\x05", 4), 4, MQTT_OK},
      {std::string("\x20\x03\x00\x00", 4), 5, MQTT_INCOMPLETE},
      {std::string("\x21\x02\x00\x00", 4), 4, MQTT_MALFORMED},        // flags must be 0
      {std::string("\x30\x05\x00\x03t/a", 7), 4, MQTT_OK},            // PUBLISH QoS 0
      {std::string("\x36\x05\x00\x03t/a", 7), 4, MQTT_MALFORMED},     // QoS 3
      {std::string("\x32\x07\x00\x03t/a\x00\x00", 9), 4, MQTT_MALFORMED},  // packet id 0
      {std::string("\x30\x04\x00\x09t/", 6), 4, MQTT_MALFORMED},      // topic longer than the packet
      {std::string("\x30\x07\x00\x01t\x03\x08\x00\x05", 9), 5, MQTT_MALFORMED},  // property past its block
      {std::string("\x30\x06\x00\x01t\x02\x7f\x00", 8), 5, MQTT_MALFORMED},       // unknown property
      {std::string("\x30\xff\xff\xff\xff\x01", 6), 4, MQTT_MALFORMED},  // length of five bytes
      {std::string("\x90\x04\x00\x01\x00\x02", 6), 5, MQTT_OK},     // SUBACK granting QoS 2
      {std::string("\x90\x03\x00\x01\x00", 5), 5, MQTT_MALFORMED},   // SUBACK without a code
      {std::string("\x10\x00", 2), 4, MQTT_MALFORMED},                  // CONNECT from a broker
      {std::string("\xd0\x00", 2), 4, MQTT_OK},                         // PINGRESP
  };
  // clang-format on
  for (const auto& c : cases) {
    mg_mqtt_message m;
    EXPECT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.version, &m), c.result)
        << testing::PrintToString(c.bytes);
  }
  const std::string pub("\x30\x11\x00\x01t\x0b\x08\x00\x01r\x26\x00\x01k\x00\x01vhi", 19);
  mg_mqtt_message m;
  ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(pub.data()), pub.size(), 5, &m), MQTT_OK);
  EXPECT_EQ(std::string(m.data.buf, m.data.len), "hi");
  mg_mqtt_prop prop;
  size_t ofs = mg_mqtt_next_prop(&m, &prop, 0);
  EXPECT_EQ(prop.id, MQTT_PROP_RESPONSE_TOPIC);
  EXPECT_EQ(std::string(prop.val.buf, prop.val.len), "r");
  ofs = mg_mqtt_next_prop(&m, &prop, ofs);
  EXPECT_EQ(prop.id, MQTT_PROP_USER_PROPERTY);
  EXPECT_EQ(std::string(prop.key.buf, prop.key.len) + std::string(prop.val.buf, prop.val.len), "kv");
  EXPECT_EQ(mg_mqtt_next_prop(&m, &prop, ofs), 0u);
}

// ---- MQTT on a connection without a socket, on a clock of the test's own ----------

uint64_t test_clock_ms;
const mg_hooks kTestClockHooks = {
    [] { return test_clock_ms; },
    [](void* buf, size_t len) {
      memset(buf, 0x5a, len);
      return true;
    },
    [](int, const char*, int, const char*) {},
    [](const char*, va_list*) {},
};

struct MqttSeen {
  std::vector<std::string> errors;
  size_t messages = 0;
};

class MongooseMqttConn : public ::testing::Test {
 protected:
  void SetUp() override {
    test_clock_ms = 5000;
    mg_hooks_set(&kTestClockHooks);
    mg_mgr_init(&mgr_);
  }
  void TearDown() override {
    mg_mgr_free(&mgr_);
    mongoose_glue_init();
  }
  // A broker connection that has sent its CONNECT (in `send`).
  mg_connection* connect(uint8_t version, uint16_t keepalive = 0, mg_mqtt_prop* props = nullptr, size_t n = 0) {
    mg_connection* c = mg_alloc_conn(&mgr_);
    c->pfn = mg_mqtt_protocol;
    c->fn = [](mg_connection* conn, int ev, void* ev_data) {
      auto* seen = static_cast<MqttSeen*>(conn->fn_data);
      if (ev == MG_EV_ERROR) seen->errors.emplace_back(static_cast<const char*>(ev_data));
      if (ev == MG_EV_MQTT_MSG) seen->messages++;
    };
    c->fn_data = &seen_;
    mg_mqtt_opts opts{};
    opts.client_id = mg_str("t");
    opts.version = version;
    opts.keepalive = keepalive;
    opts.props = props;
    opts.num_props = n;
    mg_mqtt_login(c, &opts);
    return c;
  }
  // Bytes from the broker, as the poll hands them over.
  static void feed(mg_connection* c, const std::string& bytes) {
    mg_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size());
    long n = static_cast<long>(bytes.size());
    mg_call(c, MG_EV_READ, &n);
  }
  static std::string sent(const mg_connection* c) {
    return std::string(reinterpret_cast<const char*>(c->send.buf), c->send.len);
  }
  // A PUBLISH at QoS 0 on topic "t" of `size` bytes in all.
  static std::string publish(size_t size, bool v5) {
    auto varint = [](size_t v) {
      std::string out;
      do {
        out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
      } while (v > 0);
      return out;
    };
    size_t length = 1;
    while (varint(size - 1 - length).size() != length) length++;
    std::string p = "\x30" + varint(size - 1 - length) + std::string("\x00\x01t", 3) + (v5 ? std::string(1, '\0') : "");
    return p + std::string(size - p.size(), 'x');
  }
  mg_mgr mgr_;
  MqttSeen seen_;
};

// MQTT 5's CONNECT carries the receive bound as the Maximum Packet Size
// (unless the caller names one), so a broker drops larger messages for us.
TEST_F(MongooseMqttConn, ConnectTellsTheBrokerTheReceiveBound) {
  const std::string bound("\x27\x00\x01\x00\x00", 5);  // 65536
  static_assert(MG_MAX_RECV_SIZE == 65536);
  EXPECT_NE(sent(connect(5)).find(std::string("\x05", 1) + bound + std::string("\x00\x01t", 3)), std::string::npos);
  EXPECT_EQ(sent(connect(4)).find(bound), std::string::npos);
  mg_mqtt_prop own{MQTT_PROP_MAXIMUM_PACKET_SIZE, 1000, {}, {}};
  const std::string with_own = sent(connect(5, 0, &own, 1));
  EXPECT_EQ(with_own.find(bound), std::string::npos);
  EXPECT_NE(with_own.find(std::string("\x05\x27\x00\x00\x03\xe8", 6)), std::string::npos);
}

// A packet the receive buffer holds whole is read; one byte more is refused
// as soon as its fixed header says so: DISCONNECT "packet too large" under
// MQTT 5, an error, and the link goes once that is sent.
TEST_F(MongooseMqttConn, APacketOverTheReceiveBoundIsRefusedAtItsHeader) {
  struct Case {
    uint8_t version;
    size_t size;
    bool refused;
    const char* disconnect;
  };
  const Case cases[] = {
      {5, MG_MAX_RECV_SIZE, false, ""},
      {5, MG_MAX_RECV_SIZE + 1, true, "\xe0\x02\x95"},
      {5, 10 * MG_MAX_RECV_SIZE, true, "\xe0\x02\x95"},
      {4, MG_MAX_RECV_SIZE + 1, true, ""},
  };
  for (const Case& k : cases) {
    seen_ = MqttSeen{};
    mg_connection* c = connect(k.version);
    c->send.len = 0;
    const std::string packet = publish(k.size, k.version == 5);
    ASSERT_EQ(packet.size(), k.size);
    // The whole packet when it fits, else only its head: the rest would never be held.
    feed(c, k.refused ? packet.substr(0, 8) : packet);
    EXPECT_EQ(seen_.messages, k.refused ? 0u : 1u) << k.size;
    EXPECT_EQ(c->is_draining, k.refused ? 1u : 0u) << k.size;
    EXPECT_EQ(c->is_closing, 0u) << "the DISCONNECT must still go out";
    EXPECT_EQ(seen_.errors, k.refused ? std::vector<std::string>{"MQTT packet too large"} : std::vector<std::string>{});
    const std::string expected = k.disconnect[0] != 0 ? std::string(k.disconnect, 3) + std::string(1, '\0') : "";
    EXPECT_EQ(sent(c), expected) << k.size;
    EXPECT_EQ(c->recv.len, 0u);
  }
}

// The keep-alive is measured on the poll's own time: a packet stamped later
// in the same poll (the clock moved while the poll ran) is no time ago,
// never a difference wrapped round into a due PINGREQ.
TEST_F(MongooseMqttConn, KeepAliveCountsOnThePollsTime) {
  mg_connection* c = connect(5, 1);
  c->send.len = 0;
  uint64_t poll_time = 4999;  // read before the CONNECT went at 5000
  mg_call(c, MG_EV_POLL, &poll_time);
  EXPECT_EQ(sent(c), "");
  poll_time = 5999;
  mg_call(c, MG_EV_POLL, &poll_time);
  EXPECT_EQ(sent(c), "");
  poll_time = 6000;
  test_clock_ms = 6001;
  mg_call(c, MG_EV_POLL, &poll_time);
  EXPECT_EQ(sent(c), std::string("\xc0\x00", 2));
}

// Replies to pipelined requests may come in one read: each is reported,
// in turn; one cut short waits for the rest of its bytes.
TEST_F(MongooseMqttConn, HttpClientReportsEveryReplyOfOneRead) {
  mg_connection* c = mg_alloc_conn(&mgr_);
  c->pfn = mg_http_client_protocol;
  static std::vector<std::string> bodies;
  bodies.clear();
  c->fn = [](mg_connection*, int ev, void* ev_data) {
    if (ev == MG_EV_HTTP_MSG) {
      auto* hm = static_cast<mg_http_message*>(ev_data);
      bodies.emplace_back(hm->body.buf, hm->body.len);
    }
  };
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  feed(c, reply + "ab" + reply + "cd" + reply + "e");
  EXPECT_EQ(bodies, (std::vector<std::string>{"ab", "cd"}));
  feed(c, "f");
  EXPECT_EQ(bodies, (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(c->recv.len, 0u);
}

// The user area holds the web server's per-connection record (five
// handler and data pointers) in the host's pointer size, and starts zeroed.
TEST(MongooseConnection, UserAreaAndIds) {
  static_assert(MG_DATA_SIZE >= 5 * sizeof(void*));
  static_assert(MG_MAX_WS_MESSAGE_SIZE < MG_MAX_RECV_SIZE, "a frame must fit the receive buffer");
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* a = mg_alloc_conn(&mgr);
  mg_connection* b = mg_alloc_conn(&mgr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->id, 0u);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->fd, -1);
  for (char byte : a->data) EXPECT_EQ(byte, 0);
  static int closes;
  closes = 0;
  a->fn = [](mg_connection*, int ev, void*) { closes += ev == MG_EV_CLOSE; };
  mg_mgr_free(&mgr);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(mgr.conns, nullptr);
}

// Every status the firmware answers with goes out with its own reason.
TEST(MongooseReply, StatusLinesCarryTheirReasonPhrase) {
  // clang-format off
  const std::pair<int, const char*> cases[] = {
      {101, "Switching Protocols"}, {200, "OK"},
      {206, "Partial Content"},     {304, "Not Modified"},
      {400, "Bad Request"},         {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},
      {409, "Conflict"},            {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"}, {423, "Locked"},
      {429, "Too Many Requests"},   {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"},
      {504, "Gateway Timeout"},     {507, "Insufficient Storage"},
      {511, "Network Authentication Required"}, {299, ""},  // unregistered: no reason rather than a wrong one
      {599, ""},
  };
  // clang-format on
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  for (const auto& [code, reason] : cases) {
    mg_connection* c = mg_alloc_conn(&mgr);
    ASSERT_NE(c, nullptr);
    mg_http_reply(c, code, "", "%s", "x");
    const std::string head(reinterpret_cast<const char*>(c->send.buf), c->send.len);
    EXPECT_EQ(head.substr(0, head.find('\n') + 1), "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n");
  }
  mg_mgr_free(&mgr);
}

class MongooseGlueTest : public CoreTest {};

TEST_F(MongooseGlueTest, LogLinesCarryTheLibrarysPrefix) {
  run_thread([] {
    mg_log_set(MG_LL_INFO);
    MG_INFO(("listening on %d", 80));
    MG_DEBUG(("not shown"));
    MG_ERROR(("bad"));
  });
  EXPECT_NE(log().find(log_line('I', "Mongoose")), std::string::npos) << log();
  EXPECT_NE(log().find("listening on 80\r\n"), std::string::npos);
  EXPECT_EQ(log().find("not shown"), std::string::npos);
  EXPECT_NE(log().find(log_line('E', "Mongoose", "operator():")), std::string::npos) << log();
}

// Timers run from the poll, in the manager's thread, on the library's clock.
TEST_F(MongooseGlueTest, TimersRepeatRunOnceAndStopWhenFreed) {
  run_thread([] {
    static mg_mgr mgr;
    mg_mgr_init(&mgr);
    static int repeats, once, now_runs;
    repeats = once = now_runs = 0;
    mg_timer* every = mg_timer_add(
        &mgr, 100, MG_TIMER_REPEAT, [](void*) { repeats++; }, nullptr);
    mg_timer_add(
        &mgr, 250, MG_TIMER_ONCE, [](void*) { once++; }, nullptr);
    mg_timer_add(
        &mgr, 1000, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, [](void*) { now_runs++; }, nullptr);
    uint64_t start = mg_millis();
    while (mg_millis() < start + 1000) mg_mgr_poll(&mgr, 1000);  // each wait ends at the next timer
    EXPECT_EQ(repeats, 10);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(now_runs, 2);  // at once, then after 1000 ms
    mg_timer_free(&mgr.timers, every);
    start = mg_millis();
    while (mg_millis() < start + 500) mg_mgr_poll(&mgr, 1000);
    EXPECT_EQ(repeats, 10);
    // A callback that frees the other due timer and itself.
    static mg_timer* pair[2];
    static int pair_runs;
    pair_runs = 0;
    for (auto& t : pair) {
      t = mg_timer_add(
          &mgr, 10, MG_TIMER_REPEAT,
          [](void*) {
            pair_runs++;
            mg_timer_free(&mgr.timers, pair[0]);
            mg_timer_free(&mgr.timers, pair[1]);
          },
          nullptr);
    }
    start = mg_millis();
    while (mg_millis() < start + 50) mg_mgr_poll(&mgr, 10);
    EXPECT_EQ(pair_runs, 1);
    mg_mgr_free(&mgr);
    EXPECT_EQ(mgr.timers, nullptr);
  });
}

// The tick wraps after 2^32 ms; a repeating timer set before the wrap goes
// on firing after it, and the library's clock goes on counting up.
TEST_F(MongooseGlueTest, TimersGoOnAcrossTheTickWrap) {
  run_thread(
      [] {
        kova_delay_ms(UINT32_MAX - 2500 - kova_get_tick());
        static mg_mgr mgr;
        mg_mgr_init(&mgr);
        static int runs;
        runs = 0;
        mg_timer_add(
            &mgr, 1000, MG_TIMER_REPEAT, [](void*) { runs++; }, nullptr);
        const uint64_t start = mg_millis();
        for (int polls = 0; polls < 12 && runs < 6; polls++) mg_mgr_poll(&mgr, 1000);
        EXPECT_EQ(runs, 6);
        EXPECT_EQ(mg_millis() - start, 6000u);
        EXPECT_GT(mg_millis(), uint64_t{UINT32_MAX});
        mg_mgr_free(&mgr);
      },
      uint64_t{UINT32_MAX} + 60'000);
}

// A kernel timer (the timer task, as the echo test's "Tick" is sent) wakes
// a pseudo-connection of a manager that waits in a long poll; a wake-up for
// a connection that has gone is dropped.
TEST_F(MongooseGlueTest, WakeUpFromTheTimerTaskEndsTheWaitAtOnce) {
  run_thread_stack_ = 16384;
  run_thread([] {
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    network_init_current_thread();
    static mg_mgr mgr;
    mg_mgr_init(&mgr);
    ASSERT_TRUE(mg_wakeup_init(&mgr));
    static std::string got;
    static unsigned long target;
    got.clear();
    mg_connection* c = mg_alloc_conn(&mgr);
    c->fn = [](mg_connection*, int ev, void* ev_data) {
      if (ev != MG_EV_WAKEUP) return;
      auto* data = static_cast<struct mg_str*>(ev_data);
      got.append(data->buf, data->len);
    };
    target = c->id;
    KovaTimer* timer = kova_timer_alloc([](void*) { mg_wakeup(&mgr, target, "Tick", 4); }, KovaTimerTypeOnce, nullptr);
    kova_timer_start(timer, 200);
    uint64_t start = mg_millis();
    mg_mgr_poll(&mgr, 5000);
    EXPECT_EQ(got, "Tick");
    EXPECT_EQ(mg_millis() - start, 200u);  // not the poll's 5000 ms
    // Too long, and addressed to nobody.
    char big[MG_MAX_WAKEUP_SIZE + 1] = {};
    EXPECT_FALSE(mg_wakeup(&mgr, target, big, sizeof(big)));
    EXPECT_TRUE(mg_wakeup(&mgr, target + 100, "x", 1));
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(got, "Tick");
    kova_timer_free(timer);
    mg_mgr_free(&mgr);
    network_deinit_current_thread();
  });
}

}  // namespace
