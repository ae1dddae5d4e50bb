// MqttTest started by the loader by name in the whole firmware, against
// mosquitto: the back display shows the client's state before the broker
// runs, once connected, with the link PIN after Short Start while the cloud
// answers the request, linked with the session's id, and not linked again
// after Long Start; Short Back ends it. The PIN is on the screen only.
// Without the device's certificate it shows the error.
#include <sstream>

#include "firmware_screens.h"
#include "log_line.h"
#include "mqtt_cloud_fixture.h"

namespace {

class MqttTestScreens : public MqttCloud {
 protected:
  // The cloud script in a host thread while the firmware runs, `press`
  // once the script has subscribed (it touches `ready`).
  CommandResult cloud_while(
      const std::string& script, const std::function<void()>& press = [] {}) {
    const std::string ready = broker_dir() + "/ready";
    std::filesystem::remove(ready);
    std::atomic<bool> done{false};
    CommandResult result;
    std::thread peer([&] {
      result = cloud("open('" + ready + "', 'w').close()\n" + script);
      done = true;
    });
    firmware_run_until([&] { return done.load() || std::filesystem::exists(ready); }, 3'600'000);
    press();
    firmware_run_until([&] { return done.load(); }, 3'600'000);
    peer.join();
    return result;
  }
  // The screens once they have settled after `text` was logged (its `n`th time).
  void expect_after(const std::string& text, size_t n, const std::string& golden) {
    ASSERT_TRUE(firmware_run_until([&] { return count(firmware_log(), text) >= n; }, 600'000))
        << text << "\n"
        << firmware_log() << broker_log();
    ASSERT_TRUE(firmware_run_until_screens_still(500, 5000));
    expect_screens_golden(GOLDEN_DIR, golden);
  }
};

TEST_F(MqttTestScreens, ShowsTheClientsStateAndTheLinkPinOnTheBackDisplay) {
  run_firmware_child(dir_, firmware_build_tables({}, "mqtt_test"), [&] {
    ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Loader", "Starting MqttTest\r\n"), 5000)) << firmware_log();
    expect_after("Reconnecting in", 2, "not_connected");
    if (HasFatalFailure()) return;
    start_broker();
    if (HasFatalFailure()) return;
    expect_after(log_line('I', "MqttClient", "MQTT Connected"), 1, "connected_not_linked");
    if (HasFatalFailure()) return;

    // The cloud answers the device's link request with a PIN.
    CommandResult r = cloud_while(R"(
m = get(120)
print(m.topic.split("/")[1])
pub("devices/%s/down/v1/link/otp" % m.topic.split("/")[1], '{"code":"314159"}')
)",
                                  [] { ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonStart)); });
    ASSERT_EQ(r.status, 0) << r.output << firmware_log();
    const std::string serial = r.output.substr(0, r.output.find('\n'));
    expect_after(log_line('I', "MqttClient", "Link PIN received"), 1, "link_pin");
    if (HasFatalFailure()) return;

    // The token links the device to the session, whose id shows.
    r = cloud("pub('devices/" + serial + "/down/v1/link/token', '{\"session_id\":\"s1\",\"token\":\"tok-1\"}')\n");
    ASSERT_EQ(r.status, 0) << r.output;
    expect_after(log_line('I', "MqttClient", "MQTT Connected"), 2, "linked");
    if (HasFatalFailure()) return;

    // Long Start forgets the link: connected again, not linked.
    ASSERT_TRUE(host_coprocessor_button(HostCoprocessorButtonStart, true));
    kernel_run_for(1000);
    ASSERT_TRUE(host_coprocessor_button(HostCoprocessorButtonStart, false));
    expect_after(log_line('I', "MqttClient", "MQTT Connected"), 3, "connected_not_linked");
    if (HasFatalFailure()) return;

    const size_t mark = firmware_log().size();
    ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonBack));
    ASSERT_TRUE(
        firmware_run_until([&] { return firmware_logged(log_line('I', "Loader", "App returned: 0\r\n"), mark); }, 2000))
        << firmware_log().substr(mark);

    // Neither the PIN nor the token in any log line.
    for (const char* secret : {"314159", "tok-1"}) EXPECT_EQ(firmware_log().find(secret), std::string::npos) << secret;
  });
}

// Without the device's certificate the client cannot connect at all.
TEST_F(MqttTestScreens, ShowsTheErrorWhenTheCertificatesAreMissing) {
  std::ofstream(dir_ + ".script") << "storage remove /ext/apps_assets/mqtt_client/device.crt\n";
  CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 "
                                "--console stdio <" +
                                dir_ + ".script 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  run_firmware_child(dir_, firmware_build_tables({}, "mqtt_test"), [&] {
    ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Loader", "Starting MqttTest\r\n"), 5000)) << firmware_log();
    expect_after(log_line('E', "MqttClient", "Certificates load error"), 1, "error");
  });
}

}  // namespace
