// The cloud link in real time, as it runs on the device: the simulator
// (linked at boot by its session file) against mosquitto with TLS and the
// device's certificate, python3-paho-mqtt playing the cloud. Requests come
// for three minutes with a quiet spell between that the keep-alive's ping
// spans, each answered whatever host it names; then the broker goes away
// and comes back, and the client's back-off shows in its log.
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "host_guard.h"
#include "log_line.h"
#include "mqtt_cloud_fixture.h"

namespace {

class MqttCloudRealTime : public MqttCloud {
 protected:
  MqttCloudRealTime() {
    session_ = R"({"client_id":"tavobar-rt","session_id":"s1","token":"tok-rt"})";
    broker_guard_s_ = 600;
  }
  void TearDown() override {
    stop_sim();
    MqttCloud::TearDown();
  }

  std::string sim_log() const { return firmware_read_file(dir_ + "-broker/sim.log"); }
  void start_sim() {
    const std::string log = broker_dir() + "/sim.log";
    ASSERT_EQ(
        run_command("sh -c 'echo $$ >" + broker_dir() + "/sim.pid; exec timeout 600 " + TAVOBAR_SIM + " --data " +
                    dir_ + " --no-view --log-level debug --http-port 0 --console-port 0 --iperf-port 0' </dev/null >" +
                    log + " 2>&1 &")
            .status,
        0);
  }
  void stop_sim() {
    const std::string pid = firmware_read_file(broker_dir() + "/sim.pid");
    if (pid.empty()) return;
    kill(std::stoi(pid), SIGTERM);
    // Its end shows as the pid going; the guard only bounds the wait.
    const auto end = std::chrono::steady_clock::now() + kHostGuard;
    while (kill(std::stoi(pid), 0) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(broker_dir() + "/sim.pid");
  }
  // Until the simulator's log holds `text` after `from`; the guard counts
  // from the log's last growth, so a slow machine only takes longer.
  bool sim_logged(const std::string& text, size_t from = 0) {
    size_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      const std::string log = sim_log();
      if (log.find(text, from) != std::string::npos) return true;
      if (log.size() != seen) seen = log.size(), last = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - last > kHostGuard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// 120 requests over three minutes (one a second, a minute each side of a
// quiet spell of one keep-alive ping), the hosts they name of every kind.
constexpr const char* kTraffic = R"(
broker_log = sys.argv[2]
print(until_relayed(120))
hosts = (b"cloud.tavobar.example", b"api.example.com:443", b"tavobar", None)
def request(i):
    host = hosts[i % len(hosts)]
    path = (b"/api/version", b"/api/status")[i % 2]
    return b"GET " + path + b" HTTP/1.1\r\n" + (b"Host: " + host + b"\r\n" if host else b"") + b"\r\n"
def phase(first, n):
    answered = 0
    start = time.time()
    for i in range(first, first + n):
        time.sleep(max(0, start + (i - first) - time.time()))
        r = ask(request(i), corr=b"r%d" % i, wait=6)
        if r == "replies/1 r%d HTTP/1.1 200 OK" % i:
            answered += 1
        else:
            print("request", i, "got", r)
    return answered
def pings():
    return open(broker_log).read().count("Received PINGREQ from tavobar-rt")
began = time.time()
answered = phase(0, 60)
# Quiet until the device's keep-alive ping and its answer.
before = pings()
end = time.time() + 100
while pings() == before and time.time() < end:
    time.sleep(0.2)
print("ping in the quiet spell", pings() > before)
time.sleep(2)
answered += phase(60, 60)
print("answered", answered, "of 120 in at least 180 s", time.time() - began >= 180)
)";

TEST_F(MqttCloudRealTime, RelaysForThreeMinutesAcrossPingsAndComesBackAfterTheBroker) {
  start_broker();
  if (HasFatalFailure()) return;
  start_sim();
  if (HasFatalFailure()) return;
  CommandResult r = cloud(kTraffic, 500, broker_dir() + "/log");
  ASSERT_EQ(r.status, 0) << r.output << sim_log();
  EXPECT_EQ(r.output,
            "replies/1 c0 HTTP/1.1 200 OK\n"
            "ping in the quiet spell True\n"
            "answered 120 of 120 in at least 180 s True\n")
      << sim_log();
  const std::string up = sim_log();
  EXPECT_EQ(count(up, "keep-alive timeout"), 0u) << up;
  EXPECT_EQ(count(up, "MQTT died before response is sent"), 0u) << up;
  EXPECT_EQ(count(up.substr(up.find("MQTT Connected")), "MQTT Connection close"), 0u) << up;

  // The broker goes: the client tries again after 2 s, then after 4 s, and
  // is back on the broker's return.
  const size_t mark = up.size();
  stop_broker();
  ASSERT_TRUE(sim_logged("Reconnecting in 4000 ms", mark)) << sim_log().substr(mark);
  start_broker();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(sim_logged("MQTT Connected", mark)) << sim_log().substr(mark);
  r = cloud("print(until_relayed(120))\n", 200);
  EXPECT_EQ(r.output, "replies/1 c0 HTTP/1.1 200 OK\n") << sim_log().substr(mark);
  const std::string after = sim_log().substr(mark);
  const std::regex delay(R"(Reconnecting in (\d+) ms)");
  std::vector<std::string> delays;
  for (std::sregex_iterator it(after.begin(), after.end(), delay), end; it != end; ++it) delays.push_back((*it)[1]);
  ASSERT_GE(delays.size(), 2u) << after;
  EXPECT_EQ(delays[0], "2000") << after;
  EXPECT_EQ(delays[1], "4000") << after;
  EXPECT_EQ(count(sim_log(), "keep-alive timeout"), 0u);
}

}  // namespace
