// Ten minutes of real time with every remote user of the device busy at
// once: API clients on the forwarded HTTP port (one alone, and four
// together, each on a keep-alive connection of its own), a screen
// WebSocket, and the cloud relaying requests through mosquitto (TLS) with
// python3-paho-mqtt as the cloud. No request may go unanswered, no client
// may have to connect again, and once all have gone the heap is back to
// what it was before they came. The whole firmware runs in real time.
#include <atomic>
#include <mutex>

#include "board/coprocessor/host_coprocessor_wifi.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/record.h"
#include "mqtt_client/mqtt_client.h"
#include "mqtt_cloud_fixture.h"
#include "net_namespace.h"

namespace {

constexpr int kLoadSeconds = 600;

// Links once asked for a PIN, then reports the free heap every second.
int32_t soak_app(void*) {
  auto* mqtt = static_cast<MqttClient*>(kova_record_open(RECORD_MQTT));
  while (mqtt_client_get_status(mqtt) != MqttClientStatusConnectedNotLinked) kova_delay_ms(200);
  mqtt_client_request_link_pin(mqtt);
  for (;;) {
    KOVA_LOG_I("Soak", "heap %zu", memmgr_get_free_heap());
    kova_delay_ms(1000);
  }
}

constexpr TessandInternalApplication kSoakRows[] = {
    {soak_app, "Soak", "soak", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kSoakTable{kSoakRows, 1};
const LoaderTables kTables{&kSoakTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, "soak"};

// The API's clients and the screen socket, for `seconds`, the forwarded
// port as the first argument. Each client counts its requests, those that
// failed and the connections it had to open again.
const std::string kLocalPeers = R"py(
import asyncio, socket, sys, threading, time, websockets
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.time() + seconds
request = ("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
# The longest time without an answer to any client: how long this machine
# held the device (or this program) back, which the screen may lose too.
answers = dict(last=time.time(), gap=0.0, lock=threading.Lock())

def reply(s, pending):
    while b"\r\n\r\n" not in pending:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = int(re_length(head))
    while len(rest) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return head.split(b"\r\n")[0], rest[length:]

def re_length(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return line.split(b":")[1]
    return b"0"

def client(result):
    s, pending = None, b""
    while time.time() < end:
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                result["connections"] += 1
            s.sendall(request)
            status, pending = reply(s, pending)
            if status != b"HTTP/1.1 200 OK":
                raise ConnectionError(status)
            result["answered"] += 1
            with answers["lock"]:
                now = time.time()
                answers["gap"], answers["last"] = max(answers["gap"], now - answers["last"]), now
        except OSError:
            result["failed"] += 1
            if s is not None:
                s.close()
            s, pending = None, b""
        time.sleep(0.02)
    if s is not None:
        s.close()

async def screen(result):
    async with websockets.connect("ws://127.0.0.1:%d/api/screen/ws" % port, max_size=None) as ws:
        await ws.send('{"display":1}')
        last = time.time()
        while time.time() < end:
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, bytes):
                result["frames"] += 1
                result["gap"] = max(result["gap"], time.time() - last)
                last = time.time()

groups = {"alone": 1, "together": 4}
results = {name: [dict(answered=0, failed=0, connections=0) for _ in range(n)] for name, n in groups.items()}
threads = [threading.Thread(target=client, args=(r,)) for rs in results.values() for r in rs]
for t in threads:
    t.start()
shown = dict(frames=0, gap=0.0)
try:
    asyncio.run(screen(shown))
    steady = shown["gap"] < 2 + answers["gap"]
    print("screen live", shown["frames"] >= seconds * 2, "longest gap under 2 s beyond the API's", steady,
          *([] if steady else ["(screen %.1f s, API %.1f s)" % (shown["gap"], answers["gap"])]))
except Exception as e:
    print("screen lost:", repr(e), shown)
for t in threads:
    t.join()
for name, rs in results.items():
    print(name, "failed", sum(r["failed"] for r in rs), "connections", sum(r["connections"] for r in rs),
          "busy", all(r["answered"] >= seconds * 5 for r in rs))
)py";

class WebSoak : public MqttCloud {
 protected:
  void SetUp() override {
    // A network of the test's own, loopback only: the device reaches this
    // computer's loopback and nothing else, and the suite runs beside it.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace needs root: " << std::strerror(errno);
    ASSERT_TRUE(net_interface_set_up("lo"));
    MqttCloud::SetUp();
    if (HasFatalFailure()) return;
    http_port_ = free_port();
    // The API open to the forwarded port's clients.
    std::ofstream(dir_ + ".access") << "@2000 storage remove /ext/apps_data/web_server/access.json\n"
                                    << sim_script_write_file("/ext/apps_data/web_server/access.json",
                                                             R"({"access_mode":1,"access_key":"abcd"})");
    const CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                            " --virtual-time --no-view --http-port 0 --console-port 0 "
                                            "--iperf-port 0 --console stdio <" +
                                            dir_ + ".access 2>&1",
                                        false);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  CommandResult local_peers(int seconds) {
    const std::string path = broker_dir() + "/local.py";
    std::ofstream(path) << kLocalPeers;
    return run_command("timeout " + std::to_string(seconds + 60) + " /usr/bin/python3 " + path + " " +
                       std::to_string(http_port_) + " " + std::to_string(seconds));
  }

  uint16_t http_port_ = 0;
};

// The firmware's log in real time: its tasks write while the test reads,
// so under a lock; the last free heap the soak application reported is
// taken out as the lines come.
struct SoakLog {
  std::mutex m;
  std::string text;
  std::atomic<size_t> heap{0};
};
SoakLog soak_log;

void soak_log_sink(const void* data, size_t size, void*) {
  std::lock_guard lock(soak_log.m);
  const size_t from = soak_log.text.size();
  soak_log.text.append(static_cast<const char*>(data), size);
  static const std::string kHeap = "[Soak] heap ";
  const size_t at = soak_log.text.rfind(kHeap);
  if (at != std::string::npos && at + kHeap.size() >= from && soak_log.text.find('\n', at) != std::string::npos) {
    soak_log.heap = std::stoul(soak_log.text.substr(at + kHeap.size()));
  }
}

std::string soak_log_text() {
  std::lock_guard lock(soak_log.m);
  return soak_log.text;
}

TEST_F(WebSoak, TenMinutesOfTheApiTheScreenAndTheRelayAtOnce) {
  start_broker(kLoadSeconds + 600);
  if (HasFatalFailure()) return;
  const std::string go = broker_dir() + "/go";
  run_firmware_child(
      dir_, &kTables,
      [&] {
        host_chip_set_log_sink(soak_log_sink, nullptr);
        // The cloud links the device, then waits for the go and relays a
        // request every half second for the soak's time.
        std::atomic<bool> cloud_done{false};
        CommandResult relayed;
        std::thread cloud_peer([&] {
          relayed = cloud(R"(
import os
link()
print("relayed", until_relayed())
open(sys.argv[0] + ".linked", "w").close()
while not os.path.exists(")" + go +
                              R"("):
    time.sleep(0.1)
end, asked, lost = time.time() + )" +
                              std::to_string(kLoadSeconds) +
                              R"(, 0, 0
while time.time() < end:
    asked += 1
    if ask(version, corr=b"n%d" % asked, wait=10) != "replies/1 n%d HTTP/1.1 200 OK" % asked:
        lost += 1
    time.sleep(0.5)
print("relay lost", lost, "busy", asked >= )" +
                              std::to_string(kLoadSeconds) +
                              R"()
)",
                          kLoadSeconds + 300);
          cloud_done = true;
        });
        const bool linked = firmware_run_until(
            [&] { return cloud_done || std::filesystem::exists(broker_dir() + "/cloud.py.linked"); }, 300'000);
        ASSERT_TRUE(linked && !cloud_done) << relayed.output << firmware_log() << soak_log_text();
        // A first round of each local client: what their first use
        // allocates for good is no part of the soak's heap.
        EXPECT_EQ(local_peers(3).status, 0);
        firmware_run_until([] { return false; }, 3000);
        const size_t heap_start = soak_log.heap;
        const size_t log_start = soak_log_text().size();
        std::ofstream(go).close();
        const CommandResult local = local_peers(kLoadSeconds);
        while (!cloud_done) firmware_run_until([&] { return cloud_done.load(); }, 10'000);
        cloud_peer.join();
        EXPECT_EQ(local.status, 0) << local.output;
        EXPECT_EQ(local.output,
                  "screen live True longest gap under 2 s beyond the API's True\n"
                  "alone failed 0 connections 1 busy True\n"
                  "together failed 0 connections 4 busy True\n");
        EXPECT_EQ(relayed.status, 0) << relayed.output;
        EXPECT_NE(relayed.output.find("relay lost 0 busy True\n"), std::string::npos) << relayed.output;
        const std::string during = soak_log_text().substr(log_start);
        EXPECT_EQ(count(during, "MQTT Connected"), 0u) << during;
        EXPECT_EQ(count(during, "keep-alive timeout"), 0u);
        EXPECT_EQ(during.find("CRASH"), std::string::npos);
        // Back to the start once the connections the device closed last
        // have left TIME-WAIT (two minutes); the relay's link stays.
        const bool back = firmware_run_until([&] { return soak_log.heap >= heap_start; }, 180'000);
        EXPECT_TRUE(back) << "heap free " << soak_log.heap << " after the soak, " << heap_start << " before";
      },
      [&] {
        HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
        wifi.forwards.push_back({http_port_, 80});
        host_coprocessor_wifi_configure(wifi);
      },
      0, false);
}

}  // namespace
