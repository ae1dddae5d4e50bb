// The cloud client on the whole firmware in virtual time, against the
// distribution's mosquitto on free host ports: a TLS listener that wants the
// device's certificate (the data folder's own CA, as docs/simulator.md sets it up)
// and a plain one on the loopback for the cloud's side, played by
// python3-paho-mqtt. The device reaches the host's loopback as 10.0.2.2.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "free_port.h"
#include "new_folder.h"
#include "run_command.h"
#include "sim_script.h"
#include "text_count.h"

namespace {

// Prepares a device data folder and a broker folder beside it, then lets tests start and stop
// mosquitto and run Python scripts against it. SetUp runs the simulator once to write the settings
// into the data folder and ends with the broker's conf; it starts no broker, so a test calls
// start_broker itself before the device or cloud() can connect. Both ports stay fixed for the
// whole test, which lets a restarted broker be found at the address already in the device's
// config. The broker's log is shared state: it grows across restarts, and broker_starts_ marks
// where the latest start begins in it.
class MqttCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs of the same test in different processes out of each other's
    // folders.
    dir_ = ::testing::TempDir() + "mqtt-cloud-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir_ + "-broker");
    std::filesystem::create_directories(dir_ + "-broker");
    make_firmware_folder(TAVOBAR_SIM, dir_);
    // A fatal assertion in a helper returns only from that helper, so the caller has to stop by
    // itself.
    if (HasFatalFailure()) return;
    device_port_ = free_port();
    cloud_port_ = free_port();
    while (cloud_port_ == device_port_) cloud_port_ = free_port();
    const std::string wifi = kSimWifiSettings;
    const std::string config = R"({"broker_url":"mqtts://10.0.2.2:)" + std::to_string(device_port_) + "\"}";
    // The folder has to exist before config.json and session.json are written into it, so this
    // command leads the script.
    std::string script = "@2000 storage mkdir /ext/apps_data/mqtt_client\n";
    // The two text files serve the relay tests: small.txt is read back with 200, while the 50,000
    // bytes of big.txt get 502.
    for (const auto& [path, text] : {std::pair<std::string, std::string>{"/ext/apps_data/wifi/settings.json", wifi},
                                     {"/ext/apps_data/mqtt_client/config.json", config},
                                     {"/ext/small.txt", "small file\n"},
                                     {"/ext/big.txt", std::string(50'000, 'b')}}) {
      script += sim_script_write_file(path, text);
    }
    // With session_ empty no file is written, and the device has to be linked during the test.
    if (!session_.empty()) script += sim_script_write_file("/ext/apps_data/mqtt_client/session.json", session_);
    std::ofstream(dir_ + ".script") << script;
    CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                      " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 "
                                      "--console stdio <" +
                                      dir_ + ".script 2>&1",
                                  false);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string ca = dir_ + "/mqtt-ca";
    ASSERT_TRUE(std::filesystem::exists(ca + "/ca.crt"));
    // Order matters here: the certificate lines belong to the listener above them, so only the
    // device's port uses TLS. Without persistence, a restarted broker has forgotten retained
    // messages and sessions.
    std::ofstream(broker_dir() + "/conf")
        << "per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
        << "pid_file " << broker_dir() << "/pid\n"
        << "listener " << device_port_ << " 127.0.0.1\ncafile " << ca << "/ca.crt\ncertfile " << ca
        << "/broker.crt\nkeyfile " << ca << "/broker.key\nrequire_certificate true\n"
        << "listener " << cloud_port_ << " 127.0.0.1\n";
  }
  // The broker stops first because its log, conf and pid lie in a folder removed here. After a
  // failure both folders stay for inspection; only the console script goes.
  void TearDown() override {
    stop_broker();
    if (!HasFailure()) {
      std::filesystem::remove_all(dir_);
      std::filesystem::remove_all(dir_ + "-broker");
    }
    std::filesystem::remove(dir_ + ".script");
  }

  std::string broker_dir() const { return dir_ + "-broker"; }
  std::string broker_log() const { return firmware_read_file(broker_dir() + "/log"); }

  // In the background, its log in a file, for at most `seconds` (0: the
  // fixture's guard); back once it listens.
  void start_broker(int seconds = 0) {
    // A pid left by an earlier broker would make stop_broker signal the wrong process.
    std::filesystem::remove(broker_dir() + "/pid");
    const int bound = seconds > 0 ? seconds : broker_guard_s_;
    // The shell returns at once because of the &, so status 0 does not mean the broker runs; the
    // wait below finds that out. Tests search the log for the connects and subscriptions that -v
    // adds, and >> keeps earlier offsets valid.
    ASSERT_EQ(run_command("timeout " + std::to_string(bound) + " mosquitto -v -c " + broker_dir() + "/conf >>" +
                          broker_dir() + "/log 2>&1 &")
                  .status,
              0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only a " running" from this start counts. If the first was at offset 900, broker_starts_ is
    // 901, and a restart waits until a later one appears.
    while (broker_log().rfind(" running") == std::string::npos || broker_log().rfind(" running") < broker_starts_) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << broker_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    broker_starts_ = broker_log().rfind(" running") + 1;
  }
  // Does nothing when no pid is on file, so TearDown may call it after a test already has. The
  // wait gives up after 30 seconds without failing the test.
  void stop_broker() {
    const std::string pid = firmware_read_file(broker_dir() + "/pid");
    if (pid.empty()) return;
    kill(std::stoi(pid), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searching from broker_starts_ skips the "terminating" of an earlier stop, which would end
    // the wait too soon.
    while (broker_log().find("terminating", broker_starts_) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::filesystem::remove(broker_dir() + "/pid");
  }

  // A python3-paho-mqtt script playing the cloud, the cloud port as `port`
  // (sys.argv[1]), `args` after it.
  CommandResult cloud(const std::string& script, int seconds = 120, const std::string& args = "") {
    const std::string path = broker_dir() + "/cloud.py";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // Python reads it. Each call overwrites the same file.
    std::ofstream(path) << kCloudPrelude << script;
    // If the bound runs out, timeout exits with 124, which callers see in status. The shell splits
    // args at spaces; the first word becomes sys.argv[2].
    return run_command("timeout " + std::to_string(seconds) + " /usr/bin/python3 " + path + " " +
                       std::to_string(cloud_port_) + " " + args);
  }

  // The cloud's side: link requests, relayed requests and their replies.
  static constexpr const char* kCloudPrelude = R"(
import queue, sys, time
import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
port = int(sys.argv[1])
q = queue.Queue()
c = mqtt.Client(client_id="cloud", protocol=mqtt.MQTTv5)
c.on_message = lambda cl, u, m: q.put(m)
acks = queue.Queue()
c.on_subscribe = lambda cl, u, mid, *granted: acks.put(mid)
c.connect("127.0.0.1", port)
c.loop_start()
# The script goes on once the broker has taken every subscription.
mids = {c.subscribe(t, qos=2)[1] for t in ("devices/+/up/v1/link/request", "replies/#", "sessions/+/up/v1/#")}
while mids:
    mids.discard(acks.get(timeout=100))
def get(wait):
    try:
        return q.get(timeout=wait)
    except queue.Empty:
        return None
def pub(topic, payload):
    c.publish(topic, payload, qos=2).wait_for_publish()
# A relayed request; what comes back: topic, correlation data, status line.
def ask(payload, topic="replies/1", corr=b"c1", wait=5, session="s1"):
    p = Properties(PacketTypes.PUBLISH)
    p.ResponseTopic = topic
    p.CorrelationData = corr
    c.publish("sessions/%s/down/v1/http-request" % session, payload, qos=2, properties=p).wait_for_publish()
    m = get(wait)
    if m is None:
        return "none"
    cd = getattr(m.properties, "CorrelationData", b"")
    return "%s %s %s" % (m.topic, cd.decode(), m.payload.decode().split("\r\n")[0])
def body(m):
    return m.payload.decode().split("\r\n\r\n", 1)[1]
def link(pin="314159", session="s1", token="tok-1"):
    m = get(120)
    serial = m.topic.split("/")[1]
    print("link request", m.payload.decode(), m.qos, len(serial))
    pub("devices/%s/down/v1/link/otp" % serial, '{"code":"%s"}' % pin)
    time.sleep(0.5)
    pub("devices/%s/down/v1/link/token" % serial, '{"session_id":"%s","token":"%s"}' % (session, token))
    return serial
version = b"GET /api/version HTTP/1.1\r\nHost: tavobar\r\n\r\n"
# Until the device is back with the session's subscription.
def until_relayed(wait=60):
    end = time.time() + wait
    while time.time() < end:
        r = ask(version, corr=b"c0", wait=1)
        if r != "none":
            while get(1) is not None:
                pass
            return r
    return "none"
)";

  std::string dir_;
  std::string session_;       // a session file for the device, set before SetUp: linked at boot
  int broker_guard_s_ = 280;  // the broker's bound in host time
  uint16_t device_port_ = 0, cloud_port_ = 0;
  // Offset in the broker's log one past the latest " running"; 0 until the first start.
  size_t broker_starts_ = 0;
};

}  // namespace
