// The simulator joins the simulated network at boot with the settings saved
// on its card (written here through its own console), on the networks its
// options name; a wrong passphrase fails to join, and neither shows up in
// the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log_line.h"
#include "run_command.h"

namespace {

const std::string kNoPorts = " --http-port 0 --console-port 0 --iperf-port 0";

class WifiBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tavobar-wifi-boot-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  CommandResult sim(const std::string& args, const std::string& script = "") {
    std::string input = "</dev/null";
    if (!script.empty()) {
      std::ofstream(dir_ + ".script") << script;
      input = "--console stdio <" + dir_ + ".script";
    }
    return run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ + " --virtual-time --no-view " + args + kNoPorts +
                           " " + input + " 2>&1 >/dev/null",
                       false);
  }

  // The settings file, written by the firmware's storage console command.
  void save(const std::string& json) {
    // Once the Wi-Fi service has read the file at boot (it has it open then).
    const std::string script =
        "@2000 storage remove /ext/apps_data/wifi/settings.json\nstorage write_chunk "
        "/ext/apps_data/wifi/settings.json " +
        std::to_string(json.size()) + "\n" + json + "\n";
    CommandResult run = sim("--run-for 3000", script);
    ASSERT_EQ(run.status, 0) << run.output;
  }

  static std::string settings(const std::string& ssid, const std::string& psk) {
    return "{\"version\":0,\"credentials\":{\"ssid\":\"" + ssid + "\",\"psk\":\"" + psk +
           "\",\"security\":\"wpa2\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}";
  }

  std::string dir_;
};

TEST_F(WifiBoot, JoinsWithTheSavedSettingsOnTheNetworksOfItsOptions) {
  const std::string networks = " --wifi-network 'Home=correct-horse' --wifi-network Guest";
  CommandResult first = sim("--run-for 2000" + networks);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("No SSID specified"), std::string::npos) << first.output;
  save(settings("Home", "correct-horse"));
  // A boot writes to its card: the repeat starts from the same folder.
  std::filesystem::copy(dir_, dir_ + ".before", std::filesystem::copy_options::recursive);
  CommandResult run = sim("--run-for 5000" + networks);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find(log_line('I', "WifiSrv", "Connected to \"Home\"\r\n")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(log_line('I', "WifiSrv", "IP: 10.0.2.15\r\n")), std::string::npos);
  EXPECT_EQ(run.output.find("correct-horse"), std::string::npos) << "the passphrase stays out of the log";
  // The same run again gives the same log: the network is on the kernel's clock.
  std::filesystem::remove_all(dir_);
  std::filesystem::rename(dir_ + ".before", dir_);
  EXPECT_EQ(sim("--run-for 5000" + networks).output, run.output);
}

TEST_F(WifiBoot, WrongPassphraseDoesNotJoin) {
  // A first start saves the defaults, so the write below comes after them.
  ASSERT_EQ(sim("--run-for 2000").status, 0);
  save(settings("Tavobar Sim", "not-the-one"));
  CommandResult run = sim("--run-for 3000");
  EXPECT_NE(run.output.find(log_line('E', "WifiSrv", "Failed to connect\r\n")), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("IP: "), std::string::npos);
  EXPECT_EQ(run.output.find("not-the-one"), std::string::npos);
}

TEST_F(WifiBoot, BadNetworkOptionsAreRefused) {
  for (const char* option : {"--wifi-network ''", "--wifi-network 'Home=short'", "--http-port 70000"}) {
    EXPECT_EQ(sim(std::string("--run-for 10 ") + option).status, 2) << option;
  }
}

}  // namespace
