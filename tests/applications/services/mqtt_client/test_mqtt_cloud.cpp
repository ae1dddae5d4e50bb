// Linking by PIN, relayed requests and reconnects, with the cloud client of
// the whole firmware and mosquitto with python3-paho-mqtt as the cloud. An
// application of the test's own is the client's caller: it asks for a PIN
// once connected and logs what the client tells it.
#include <regex>
#include <vector>

#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "mqtt_client/mqtt_client.h"
#include "mqtt_cloud_fixture.h"

namespace {

void peer_events(const void* message, void*) {
  const auto* event = static_cast<const MqttClientEvent*>(message);
  if (event->type == MqttClientEventLinkPin) KOVA_LOG_I("Peer", "PIN %s", event->link.pin);
  if (event->type == MqttClientEventLinkDone) KOVA_LOG_I("Peer", "link done");
  if (event->type == MqttClientEventStatusChange) KOVA_LOG_I("Peer", "status %d", static_cast<int>(event->status));
}

void wait_for_status(MqttClient* mqtt, MqttClientStatus status) {
  while (mqtt_client_get_status(mqtt) != status) kova_delay_ms(200);
}

int32_t peer_app(void*) {
  auto* mqtt = static_cast<MqttClient*>(kova_record_open(RECORD_MQTT));
  kova_pubsub_subscribe(mqtt_client_get_pubsub(mqtt), peer_events, nullptr);
  wait_for_status(mqtt, MqttClientStatusConnectedNotLinked);
  KOVA_LOG_I("Peer", "request %d", mqtt_client_request_link_pin(mqtt) ? 1 : 0);
  wait_for_status(mqtt, MqttClientStatusConnectedLinked);
  KovaString* id = kova_string_alloc();
  mqtt_client_get_session_id(mqtt, id);
  KOVA_LOG_I("Peer", "linked to %s; request again %d", kova_string_get_cstr(id),
             mqtt_client_request_link_pin(mqtt) ? 1 : 0);
  kova_string_free(id);
  for (;;) kova_delay_ms(1000);
}

// Asks for no PIN: link messages come unasked.
int32_t quiet_app(void*) {
  auto* mqtt = static_cast<MqttClient*>(kova_record_open(RECORD_MQTT));
  kova_pubsub_subscribe(mqtt_client_get_pubsub(mqtt), peer_events, nullptr);
  wait_for_status(mqtt, MqttClientStatusConnectedNotLinked);
  KOVA_LOG_I("Peer", "ready");
  for (;;) kova_delay_ms(1000);
}

// The peer with every line of the log on: each line takes its time on the
// log port, so device time moves on inside the client's polls.
int32_t verbose_app(void* arg) {
  kova_log_set_level(KovaLogLevelTrace);
  return peer_app(arg);
}

constexpr TessandInternalApplication kPeerRows[] = {
    {peer_app, "MqttPeer", "mqtt_peer", 4096, TessandInternalApplicationFlagDefault},
    {quiet_app, "MqttQuiet", "mqtt_quiet", 4096, TessandInternalApplicationFlagDefault},
    {verbose_app, "MqttVerbose", "mqtt_verbose", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kPeerTable{kPeerRows, 3};
const LoaderTables kTables{&kPeerTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, "mqtt_peer"};
const LoaderTables kQuietTables{&kPeerTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, "mqtt_quiet"};
const LoaderTables kVerboseTables{&kPeerTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT,
                                  "mqtt_verbose"};

// Runs the cloud script in a host thread while the firmware runs.
template <typename T>
CommandResult with_cloud(T* test, const std::string& script) {
  std::atomic<bool> done{false};
  CommandResult result;
  std::thread peer([&] {
    result = test->cloud(script);
    done = true;
  });
  // Device time stands until the cloud has subscribed: a link request sent
  // before that would not reach it. The host-time bound is only a guard.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!done && test->broker_log().find("cloud 2 sessions/+/up/v1/#") == std::string::npos &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  firmware_run_until([&] { return done.load(); }, 3'600'000);
  peer.join();
  return result;
}

class MqttCloudTest : public MqttCloud {
 public:
  using MqttCloud::broker_log;
  using MqttCloud::cloud;
};

TEST_F(MqttCloudTest, LinksByPinAndRelaysRequestsWithTheirCorrelationData) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kTables, [&] {
    CommandResult r = with_cloud(this, R"(
link()
print(until_relayed())
print(ask(b"PUT /api/display/draw HTTP/1.1\r\nContent-Length: 0\r\n\r\n", corr=b"c2", wait=3))
print(ask(version, topic="replies/#", corr=b"c3"))
print(ask(version, topic="replies/+/x", corr=b"c4"))
print(ask(version + b"GET /api/status/ble HTTP/1.1\r\n\r\n", corr=b"c5", wait=3))
print(ask(version, corr=b"c6"))
p = Properties(PacketTypes.PUBLISH)
p.ResponseTopic = "replies/7"
c.publish("sessions/s1/down/v1/http-request", version, qos=2, properties=p).wait_for_publish()
print(get(3))
print(ask(version, topic="replies/8", corr=b"c8"))
print(ask(b"GET /api/storage/read?path=/ext/small.txt HTTP/1.1\r\n\r\n", corr=b"c9"))
print(ask(b"GET /api/storage/read?path=/ext/big.txt HTTP/1.1\r\n\r\n", corr=b"c10"))
print(ask(version, corr=b"c11"))
)");
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    EXPECT_EQ(r.output,
              "link request {} 2 24\n"
              "replies/1 c0 HTTP/1.1 200 OK\n"
              "none\n"
              "sessions/s1/up/v1/http-error c3 HTTP/1.1 400 Bad Request\n"
              "sessions/s1/up/v1/http-error c4 HTTP/1.1 400 Bad Request\n"
              "none\n"
              "replies/1 c6 HTTP/1.1 200 OK\n"
              "None\n"
              "replies/8 c8 HTTP/1.1 200 OK\n"
              "replies/1 c9 HTTP/1.1 200 OK\n"
              "replies/1 c10 HTTP/1.1 502 Bad Gateway\n"  // too large to relay
              "replies/1 c11 HTTP/1.1 200 OK\n")
        << firmware_log();
    const std::string& log = firmware_log();
    EXPECT_EQ(count(log, log_line('I', "Peer", "request 1")), 1u) << log;
    EXPECT_EQ(count(log, log_line('I', "Peer", "PIN 314159")), 1u);
    EXPECT_EQ(count(log, log_line('I', "Peer", "link done")), 1u);
    EXPECT_EQ(count(log, log_line('I', "Peer", "linked to s1; request again 0")), 1u);
    EXPECT_EQ(count(log, log_line('W', "MqttApi", "Bad request")), 2u);
    EXPECT_EQ(count(log, log_line('W', "MqttApi", "Missing msg properties")), 1u);
    // One link for all of it after the token's reconnect: refused requests
    // and bad topics did not cost it.
    const std::string linked = log.substr(log.find("MQTT Connected"));
    EXPECT_EQ(count(linked, log_line('W', "MqttClient", "MQTT Connection close")), 1u) << log;
    // Neither the PIN, the token nor relayed bodies in the client's lines.
    for (const char* secret : {"314159", "tok-1", "/api/version", "HTTP/1.1"}) {
      for (const char* tag : {"[MqttClient]", "[MqttApi]"}) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
          if (line.find(tag) != std::string::npos) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
          }
        }
      }
    }
  });
  const std::string broker = broker_log();
  // The device's keep-alive, its subscriptions at QoS 2, and the token as its password on the second connect.
  EXPECT_NE(broker.find("k60"), std::string::npos) << broker;
  EXPECT_NE(broker.find("devices/"), std::string::npos);
  EXPECT_NE(broker.find("sessions/s1/down/v1/http-request (QoS 2)"), std::string::npos) << broker;
}

// The cloud's requests name the host they were sent to; relayed, each is
// answered whatever it names. Bursts of four at once (the bound in flight)
// come in while the log port holds the client's thread inside its polls:
// every packet counts as come at its poll's time, so none of them makes
// the keep-alive check think the link dead.
TEST_F(MqttCloudTest, RequestsNamingAnyHostAreRelayedInBurstsOnOneLink) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kVerboseTables, [&] {
    CommandResult r = with_cloud(this, R"(
link()
until_relayed()
for host in (b"cloud.tavobar.example", b"api.example.com:443", b"tavobar", b"evil.example"):
    print(ask(b"GET /api/version HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", corr=host))
def burst(n, tag):
    for i in range(n):
        p = Properties(PacketTypes.PUBLISH)
        p.ResponseTopic = "replies/b"
        p.CorrelationData = b"%s-%d" % (tag, i)
        c.publish("sessions/s1/down/v1/http-request", b"GET /api/status HTTP/1.1\r\nHost: cloud.tavobar.example\r\n\r\n", qos=2, properties=p)
    got = []
    for i in range(n):
        m = get(5)
        if m is None:
            break
        got.append(m.payload.decode().split("\r\n")[0])
    return got
answered = 0
for k in range(15):
    got = burst(4, b"%d" % k)
    answered += got.count("HTTP/1.1 200 OK")
    if len(got) < 4:
        break  # a link gone: the rest would wait in vain
print("burst replies", answered)
)");
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    EXPECT_EQ(r.output,
              "link request {} 2 24\n"
              "replies/1 cloud.tavobar.example HTTP/1.1 200 OK\n"
              "replies/1 api.example.com:443 HTTP/1.1 200 OK\n"
              "replies/1 tavobar HTTP/1.1 200 OK\n"
              "replies/1 evil.example HTTP/1.1 200 OK\n"
              "burst replies 60\n")
        << firmware_log();
    const std::string& log = firmware_log();
    EXPECT_EQ(count(log, "keep-alive timeout"), 0u) << log;
    EXPECT_EQ(count(log, "is not this device"), 0u);
    const std::string linked = log.substr(log.find("MQTT Connected"));
    EXPECT_EQ(count(linked, log_line('W', "MqttClient", "MQTT Connection close")), 1u) << log;  // the token's reconnect
  });
}

// Pipelined requests of one message take a place in flight each: more than
// the four places get one error reply and none of them is served; those
// that fit are each answered. A message larger than the receive buffer
// (retained, so it would come again at each subscription) is dropped by the
// broker, told the bound at connect: the link stays.
TEST_F(MqttCloudTest, PipelinedRequestsTakeAPlaceEachAndABigMessageLeavesTheLinkUp) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kTables, [&] {
    CommandResult r = with_cloud(this, R"(
p = Properties(PacketTypes.PUBLISH)
p.ResponseTopic = "replies/big"
p.CorrelationData = b"big"
big = b"GET /api/version HTTP/1.1\r\nX-Pad: " + b"x" * 70000 + b"\r\n\r\n"
c.publish("sessions/s1/down/v1/http-request", big, qos=1, retain=True, properties=p).wait_for_publish()
link()
print(until_relayed())
print(ask(version * 50, corr=b"p50"))
print(ask(version * 5, corr=b"p5"))
print(ask(version * 4, corr=b"p4"))
for i in range(3):
    m = get(5)
    print(None if m is None else m.payload.decode().split("\r\n")[0])
print(ask(version + version, corr=b"p2"))
m = get(5)
print(None if m is None else m.payload.decode().split("\r\n")[0])
c.publish("sessions/s1/down/v1/http-request", big, qos=2, properties=p).wait_for_publish()
print(ask(version, corr=b"after"))
print(get(2))
)");
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    EXPECT_EQ(r.output,
              "link request {} 2 24\n"
              "replies/1 c0 HTTP/1.1 200 OK\n"
              "replies/1 p50 HTTP/1.1 503 Service Unavailable\n"
              "replies/1 p5 HTTP/1.1 503 Service Unavailable\n"
              "replies/1 p4 HTTP/1.1 200 OK\n"
              "HTTP/1.1 200 OK\n"
              "HTTP/1.1 200 OK\n"
              "HTTP/1.1 200 OK\n"
              "replies/1 p2 HTTP/1.1 200 OK\n"
              "HTTP/1.1 200 OK\n"
              "replies/1 after HTTP/1.1 200 OK\n"
              "None\n")
        << firmware_log();
    const std::string& log = firmware_log();
    EXPECT_EQ(count(log, log_line('W', "MqttApi", "Too many requests")), 2u) << log;
    EXPECT_EQ(count(log, "too large"), 0u) << log;
    const std::string linked = log.substr(log.find("MQTT Connected"));
    EXPECT_EQ(count(linked, log_line('W', "MqttClient", "MQTT Connection close")), 1u) << log;
  });
  // The device told the broker its bound, and the broker kept to it.
  EXPECT_NE(broker_log().find("too large"), std::string::npos) << broker_log();
}

// A broker that sends a message over the receive bound all the same, right
// after granting the subscription: the client says why and goes, and the
// back-off keeps growing, since the link did not hold after the SUBACK.
TEST_F(MqttCloudTest, AMessageOverTheBoundRightAfterTheSubscriptionDoesNotResetTheBackOff) {
  const std::string ready = broker_dir() + "/listening";
  std::ofstream(broker_dir() + "/fake.py") << R"(
import socket, ssl, sys
port, ca, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(ca + "/broker.crt", ca + "/broker.key")
ctx.load_verify_locations(ca + "/ca.crt")
ctx.verify_mode = ssl.CERT_REQUIRED
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
open(ready, "w").write("listening")
def take(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data
def packet(s):
    kind = take(s, 1)[0] >> 4
    rem, shift = 0, 0
    while True:
        b = take(s, 1)[0]
        rem |= (b & 127) << shift
        shift += 7
        if b < 128:
            break
    return kind, take(s, rem)
def varint(v):
    out = b""
    while True:
        out += bytes([(v & 127) | (128 if v > 127 else 0)])
        v >>= 7
        if v == 0:
            return out
topic = b"devices/x/down/v1/big"
body = len(topic).to_bytes(2, "big") + topic + b"\x00" + b"x" * 70000
big = b"\x31" + varint(len(body)) + body
for n in range(5):
    s = ctx.wrap_socket(srv.accept()[0], server_side=True)
    try:
        packet(s)
        s.sendall(b"\x20\x03\x00\x00\x00")
        kind, sub = packet(s)
        s.sendall(b"\x90\x04" + sub[:2] + b"\x00\x02" + big)
        while True:
            kind, rest = packet(s)
            if kind == 14:
                print("disconnect %02x" % rest[0], flush=True)
    except (EOFError, OSError, ssl.SSLError):
        pass
    s.close()
)";
  run_firmware_child(dir_, &kQuietTables, [&] {
    std::atomic<bool> done{false};
    CommandResult broker;
    std::thread peer([&] {
      broker = run_command("timeout 250 /usr/bin/python3 " + broker_dir() + "/fake.py " + std::to_string(device_port_) +
                           " " + dir_ + "/mqtt-ca " + ready);
      done = true;
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done && !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    firmware_run_until([&] { return done.load(); }, 3'600'000);
    peer.join();
    EXPECT_EQ(broker.status, 0) << broker.output;
    EXPECT_EQ(broker.output, "disconnect 95\ndisconnect 95\ndisconnect 95\ndisconnect 95\ndisconnect 95\n")
        << firmware_log();
    // Each close after a granted subscription waits twice as long as the one before.
    const std::string& log = firmware_log();
    const size_t first = log.find(log_line('I', "Peer", "status 2"));
    ASSERT_NE(first, std::string::npos) << log;
    const std::string after = log.substr(first);
    const std::regex delay_line(R"(Reconnecting in (\d+) ms)");
    std::vector<unsigned> delays;
    for (std::sregex_iterator it(after.begin(), after.end(), delay_line), end; it != end; ++it) {
      delays.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
    }
    ASSERT_GE(delays.size(), 5u) << log;
    for (size_t i = 1; i < 5; i++) EXPECT_EQ(delays[i], std::min(delays[i - 1] * 2, 60000u)) << log;
    EXPECT_EQ(count(log, "MQTT error: MQTT packet too large"), 5u) << log;
  });
}

// A token counts only on this device's topic, after it asked for a PIN on
// this connection: one sent unasked, or for another device, links nothing.
TEST_F(MqttCloudTest, ALinkTokenNotAskedForIsRefused) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kQuietTables, [&] {
    ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Peer", "ready"), 600'000)) << firmware_log() << broker_log();
    const std::smatch serial = [&] {
      std::smatch m;
      static std::string log;
      log = broker_log();
      std::regex_search(log, m, std::regex("devices/([0-9a-f]{24})/down/v1/#"));
      return m;
    }();
    ASSERT_EQ(serial.size(), 2u) << broker_log();
    CommandResult sent = with_cloud(this, "serial = '" + serial[1].str() + R"('
pub("devices/%s/down/v1/link/otp" % serial, '{"code":"111111"}')
pub("devices/%s/down/v1/link/token" % serial, '{"session_id":"evil","token":"tok-2"}')
pub("devices/000000000000000000000000/down/v1/link/token", '{"session_id":"evil","token":"tok-3"}')
)");
    ASSERT_EQ(sent.status, 0) << sent.output << firmware_log();
    // The device has read its two (the PIN came first on the same connection).
    ASSERT_TRUE(firmware_run_until_logged(log_line('W', "MqttClient", "Link token refused"), 600'000))
        << firmware_log();
    CommandResult r = with_cloud(this, R"(
print(ask(version, corr=b"c1", wait=3, session="evil"))
)");
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    EXPECT_EQ(r.output, "none\n");
    const std::string& log = firmware_log();
    EXPECT_EQ(count(log, log_line('W', "MqttClient", "Link token refused")), 1u) << log;
    EXPECT_EQ(count(log, "Link done!"), 0u);
    EXPECT_EQ(count(log, log_line('I', "Peer", "PIN")), 0u);
    EXPECT_EQ(count(log, log_line('I', "Peer", "status 3")), 0u);
  });
  EXPECT_EQ(broker_log().find("sessions/evil/down/v1/http-request (QoS 2)"), std::string::npos);
}

TEST_F(MqttCloudTest, ReconnectsWithGrowingDelaysWhileTheBrokerIsGone) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kTables, [&] {
    ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Peer", "status 2"), 600'000))
        << firmware_log() << broker_log();
    // A link that held after its subscription starts the back-off anew.
    firmware_run_until([] { return false; }, 11'000);
    stop_broker();
    // Device time runs on while no broker answers: the delays double up to a minute.
    ASSERT_TRUE(firmware_run_until_logged("Reconnecting in 60000 ms", 600'000)) << firmware_log();
    const size_t mark = firmware_log().size();
    start_broker();
    ASSERT_TRUE(firmware_run_until(
        [&] { return firmware_log().find(log_line('I', "Peer", "status 2"), mark) != std::string::npos; }, 600'000))
        << firmware_log().substr(mark) << broker_log();
    // Each try comes its delay after the close before it.
    const std::regex delay_line(R"((\d+) .*Reconnecting in (\d+) ms)");
    const std::regex try_line(R"((\d+) .*MqttClient.*MQTT error)");
    std::istringstream lines(firmware_log());
    std::vector<unsigned> delays;
    long long at = -1, wanted = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, delay_line)) {
        at = std::stoll(m[1]);
        wanted = std::stoll(m[2]);
        delays.push_back(static_cast<unsigned>(wanted));
      } else if (at >= 0 && std::regex_search(line, m, try_line)) {
        const long long waited = std::stoll(m[1]) - at;
        EXPECT_GE(waited, wanted) << line;
        EXPECT_LT(waited, wanted + 500) << line;
        at = -1;
      }
    }
    // From the broker's stop on (the first tries may come before Wi-Fi is up).
    std::vector<unsigned> tail;
    for (size_t i = 0; i < delays.size(); i++) {
      if (delays[i] == 2000) tail.clear();
      tail.push_back(delays[i]);
    }
    ASSERT_GE(tail.size(), 6u);
    EXPECT_EQ(std::vector<unsigned>(tail.begin(), tail.begin() + 6),
              (std::vector<unsigned>{2000, 4000, 8000, 16000, 32000, 60000}));
  });
}

// The cloud session reaches the storage area like any client: the trust
// list's files (the cloud client's own settings, session and keys among
// them, and what decides the device's updates) are neither read, written
// nor made into folders through it; the relay's delete row names no route.
TEST_F(MqttCloudTest, TheCloudSessionKeepsOffTheTrustList) {
  start_broker();
  if (HasFatalFailure()) return;
  run_firmware_child(dir_, &kTables, [&] {
    CommandResult r = with_cloud(this, R"(
link()
print(until_relayed())
paths = [b"/ext/apps_data/mqtt_client/config.json", b"/ext/apps_data/mqtt_client/session.json",
         b"/ext/apps_assets/mqtt_client/device.key", b"/ext/apps_assets/mqtt_client/ca_bundle.crt",
         b"/ext/apps_data/update_checker/config.json", b"/ext/apps_assets/ca/cacert.pem",
         b"/ext/.sys_update.txt", b"/ext/update/upload.tar", b"/ext/apps_data/wifi/settings.json",
         b"/ext/apps_data/web_server/access.json", b"/ext/APPS_DATA/MQTT_CLIENT/CONFIG.JSON"]
requests = [b"GET /api/storage/read?path=%s HTTP/1.1\r\n\r\n",
            b"POST /api/storage/write?path=%s HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
            b"POST /api/storage/mkdir?path=%s HTTP/1.1\r\n\r\n",
            b"DELETE /api/storage/delete?path=%s HTTP/1.1\r\n\r\n"]
n = 0
for p in paths:
    for req in requests:
        n += 1
        print(p.decode(), ask(req % p, corr=b"t%d" % n).split(" ", 2)[2])
print(ask(b"POST /api/storage/write?path=/ext/cloud.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", corr=b"w"))
)");
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    std::istringstream lines(r.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "link request {} 2 24");
    std::getline(lines, line);
    EXPECT_EQ(line, "replies/1 c0 HTTP/1.1 200 OK");
    const char* const wanted[] = {"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden",
                                  "HTTP/1.1 400 Bad Request"};
    for (int i = 0; i < 11 * 4; i++) {
      ASSERT_TRUE(std::getline(lines, line)) << r.output;
      EXPECT_EQ(line.substr(line.find(' ') + 1), wanted[i % 4]) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "replies/1 w HTTP/1.1 200 OK");
    EXPECT_EQ(count(firmware_log(), log_line('W', "HttpStorage", "Refused: ")), 33u) << firmware_log();
  });
  // The broker the settings name is still the one the device reaches.
  EXPECT_NE(broker_log().find("sessions/s1/down/v1/http-request (QoS 2)"), std::string::npos) << broker_log();
}

}  // namespace
