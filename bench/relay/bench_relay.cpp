// bench_relay: HTTP requests relayed over MQTT. The whole firmware boots in
// virtual time on a data folder the simulator makes, already linked to a
// cloud session (its session file written beforehand), and connects over
// TLS with the folder's device certificate to a mosquitto on this computer.
// A python3-paho-mqtt client plays the cloud and sends GET /api/version
// requests one after the other (200; 20 with TAVO_BENCH_SHORT=1), each
// with its response topic and correlation data, and waits for each reply.
// Round trips are read in wall time by the client and in device time on
// the kernel's clock at the client's "sent" and "got" lines. Neither peer
// delays its small packets (TCP_NODELAY on the client's socket, mosquitto's
// set_tcp_nodelay): the figure is the device's, not Nagle's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "free_port.h"
#include "kernel/kernel_controller.h"
#include "run_command.h"
#include "sim_script.h"
#include "soc/host_chip.h"

int t52_main(void);

namespace {

// Guards log_text, which the chip's log sink appends to while the firmware runs and main prints if
// the bench fails.
std::mutex log_mutex;
std::string log_text;

// Nearest rank on a sorted copy, 0 for an empty list. With 200 values, p 0.99 gives 199 * 0.99 +
// 0.5 = 197.51, so index 197; with 20 values it gives 19.31, index 19, which is the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// A file that can't be opened reads as an empty string; the wait for mosquitto's pid file relies
// on that.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the simulator twice: once to make the folder, then with a console script on its input that
// writes the settings into the device's storage. Both runs end before main boots the firmware on
// the same folder.
bool prepare(const std::string& dir, uint16_t broker_port) {
  const std::string sim = TAVOBAR_SIM;
  CommandResult made =
      run_command(sim + " --data " + dir + " --virtual-time --run-for 10 --no-view --card-size 320 </dev/null");
  if (made.status != 0) {
    std::fprintf(stderr, "bench_relay: the simulator did not make the data folder:\n%s", made.output.c_str());
    return false;
  }
  const std::string wifi = kSimWifiSettings;
  const std::string config = R"({"broker_url":"mqtts://10.0.2.2:)" + std::to_string(broker_port) + "\"}";
  const std::string session = R"({"client_id":"tavobar-bench","session_id":"bench","token":"bench-token"})";
  // The directory comes first in the script because two of the files written after it go there.
  std::string script = "@2000 storage mkdir /ext/apps_data/mqtt_client\n";
  for (const auto& [path, text] : {std::pair<std::string, std::string>{"/ext/apps_data/wifi/settings.json", wifi},
                                   {"/ext/apps_data/mqtt_client/config.json", config},
                                   {"/ext/apps_data/mqtt_client/session.json", session}}) {
    script += sim_script_write_file(path, text);
  }
  std::ofstream(dir + "/script.txt") << script;
  CommandResult set =
      run_command(sim + " --data " + dir +
                  " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 --console stdio <" + dir +
                  "/script.txt");
  if (set.status != 0) {
    std::fprintf(stderr, "bench_relay: the settings were not written:\n%s", set.output.c_str());
    return false;
  }
  return true;
}

// ask() publishes request i and drops replies with other correlation data, so a late answer to a
// probe (number 0) can't pass for a measured request, which count from 1. A timeout or a reply
// other than 200 still prints a "got" line, but makes the exit status 1. Each line is flushed at
// once, since the bench reads the device's clock when the line arrives. The "bench" in the request
// topic is the session_id that prepare() writes.
constexpr const char* kCloud = R"(
import socket, sys, time, queue
import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
port, count = int(sys.argv[1]), int(sys.argv[2])
q = queue.Queue()
c = mqtt.Client(client_id="bench-cloud", protocol=mqtt.MQTTv5)
c.on_message = lambda cl, u, m: q.put(m)
c.connect("127.0.0.1", port)
c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.loop_start()
c.subscribe("bench/replies", qos=2)
time.sleep(0.5)
req = b"GET /api/version HTTP/1.1\r\nHost: tavobar\r\n\r\n"
def ask(i, wait):
    p = Properties(PacketTypes.PUBLISH)
    p.ResponseTopic = "bench/replies"
    p.CorrelationData = b"%d" % i
    c.publish("sessions/bench/down/v1/http-request", req, qos=2, properties=p)
    while True:
        try:
            m = q.get(timeout=wait)
        except queue.Empty:
            return False
        if getattr(m.properties, "CorrelationData", b"") == b"%d" % i:
            return m.payload.startswith(b"HTTP/1.1 200")
# Until the device is linked and subscribed.
end = time.time() + 120
while not ask(0, 1):
    if time.time() > end:
        print("no device", flush=True)
        sys.exit(1)
print("ready", flush=True)
failed = 0
for i in range(1, count + 1):
    print("sent", flush=True)
    t = time.monotonic()
    ok = ask(i, 30)
    print("got %.3f %d" % ((time.monotonic() - t) * 1000, 1 if ok else 0), flush=True)
    failed += 0 if ok else 1
sys.exit(1 if failed else 0)
)";

}  // namespace

int main() {
  const bool short_run =
      std::getenv("TAVO_BENCH_SHORT") != nullptr && std::string(std::getenv("TAVO_BENCH_SHORT")) == "1";
  const int requests = short_run ? 20 : 200;
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_relay-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  const uint16_t device_port = free_port();
  // Nothing holds the first port yet, so a second call could return the same number; the loop
  // below draws again until they differ.
  uint16_t cloud_port = free_port();
  while (cloud_port == device_port) cloud_port = free_port();
  if (!prepare(dir, device_port)) return 1;

  const std::string ca = dir + "/mqtt-ca";
  // The device's listener speaks TLS and demands a client certificate; the cloud script's is plain
  // TCP on loopback. Started as root, mosquitto would switch to a user of its own, which may lack
  // access to this folder, hence "user root".
  std::ofstream(dir + "/mosquitto.conf")
      << "per_listener_settings false\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
      << (getuid() == 0 ? "user root\n" : "") << "pid_file " << dir << "/mosquitto.pid\n"
      << "listener " << device_port << " 127.0.0.1\ncafile " << ca << "/ca.crt\ncertfile " << ca
      << "/broker.crt\nkeyfile " << ca << "/broker.key\nrequire_certificate true\n"
      << "listener " << cloud_port << " 127.0.0.1\n";
  // The shell puts mosquitto in the background and returns at once, so this status doesn't tell
  // whether the broker came up. The pid file does, polled for up to 500 * 10 ms = 5 s.
  if (run_command("mosquitto -c " + dir + "/mosquitto.conf >" + dir + "/mosquitto.log 2>&1 &").status != 0) return 1;
  for (int i = 0; i < 500 && slurp(dir + "/mosquitto.pid").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string broker_pid = slurp(dir + "/mosquitto.pid");
  if (broker_pid.empty()) {
    std::fprintf(stderr, "bench_relay: mosquitto did not start:\n%s", slurp(dir + "/mosquitto.log").c_str());
    return 1;
  }

  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{0, -1, dir.c_str(), HostCardSdhc, 0, nullptr, nullptr};
  host_chip_configure(&chip);
  // Set before the firmware's thread starts, so the kept log includes the boot.
  host_chip_set_log_sink(
      [](const void* data, size_t size, void*) {
        std::lock_guard lock(log_mutex);
        log_text.append(static_cast<const char*>(data), size);
      },
      nullptr);
  host_coprocessor_wifi_configure(host_coprocessor_wifi_default_config());
  host_coprocessor_attach(nullptr);
  // Detached, as the bench never joins the firmware: the process ends with _exit while it may
  // still be running.
  std::thread([] { t52_main(); }).detach();
  while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::ofstream(dir + "/cloud.py") << kCloud;
  std::vector<double> wall_ms, device_ms;
  std::atomic<bool> done{false};
  int status = 1;
  // Reading the script's pipe blocks, so it has its own thread while main runs the kernel. The
  // vectors and status need no lock: main reads them after join().
  std::thread cloud([&] {
    const std::string command = "timeout 600 /usr/bin/python3 " + dir + "/cloud.py " + std::to_string(cloud_port) +
                                " " + std::to_string(requests);
    FILE* peer = popen(command.c_str(), "r");
    char line[128];
    uint64_t sent_ns = 0;
    while (peer != nullptr && std::fgets(line, sizeof line, peer) != nullptr) {
      // Read before the line is parsed, to keep that work out of the device time. A "sent" at
      // 5,000,000 ns and a "got" at 17,500,000 ns give 12.5 ms.
      const uint64_t now = kernel_clock_now_ns();
      if (std::strncmp(line, "sent", 4) == 0) {
        sent_ns = now;
      } else if (std::strncmp(line, "got ", 4) == 0) {
        wall_ms.push_back(std::strtod(line + 4, nullptr));
        device_ms.push_back(static_cast<double>(now - sent_ns) / 1e6);
      }
    }
    // pclose returns a wait status, not an exit code: the script's exit 1 shows up as 256. Zero
    // still means success.
    status = peer != nullptr ? pclose(peer) : 1;
    done = true;
  });
  // If this limit runs out first, join() still waits for the script, which "timeout" ends after
  // 600 s of wall time.
  kernel_run_until([](void* d) { return static_cast<std::atomic<bool>*>(d)->load(); }, &done, 3'600'000);
  cloud.join();
  // mosquitto removes its pid file on its way out: the folder goes only
  // once it has gone (it is not this process's child: no wait for it).
  const pid_t broker = std::stoi(broker_pid);
  kill(broker, SIGTERM);
  // Signal 0 delivers nothing and just tests that the process exists. The wait ends when either
  // the process or its pid file is gone, or after about 10 s.
  for (int i = 0; i < 1000 && kill(broker, 0) == 0 && std::filesystem::exists(dir + "/mosquitto.pid"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its last step after the file

  std::printf(
      "GET /api/version relayed over MQTT 5 (TLS, QoS 2) through a local mosquitto, %d requests one after the other\n",
      requests);
  std::printf("%-12s %12s %12s\n", "", "median ms", "p99 ms");
  std::printf("%-12s %12.3f %12.3f\n", "wall", percentile(wall_ms, 0.5), percentile(wall_ms, 0.99));
  std::printf("%-12s %12.3f %12.3f\n", "device", percentile(device_ms, 0.5), percentile(device_ms, 0.99));
  std::printf("replies %zu of %d\n", wall_ms.size(), requests);
  // _exit below doesn't flush stdio, so the table would be lost when stdout is a pipe or a file.
  std::fflush(stdout);
  // Both tests are needed: failed requests also add a "got" time, so the count alone would miss
  // them, while the status reports them. On failure the folder stays, with the broker's log in it.
  const bool ok = status == 0 && static_cast<int>(wall_ms.size()) == requests;
  if (!ok) {
    std::lock_guard lock(log_mutex);
    std::fprintf(stderr, "bench_relay: the cloud client failed (status %d)\n%s", status, log_text.c_str());
  } else {
    // Whatever is left of the broker's is no fault of the relay's.
    std::error_code error;
    // The error_code form doesn't throw, so a leftover file costs a message and not the result.
    std::filesystem::remove_all(dir, error);
    if (error) std::fprintf(stderr, "bench_relay: %s left behind: %s\n", dir.c_str(), error.message().c_str());
  }
  // Skips static destructors, which would tear down globals such as log_text under the firmware's
  // detached thread.
  _exit(ok ? 0 : 1);
}
