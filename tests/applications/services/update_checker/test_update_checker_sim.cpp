// The checker on the simulator: its settings file points it at a directory
// served from this computer (10.0.2.2 through the simulated Wi-Fi); it finds
// the channel's newer version, and a period of 0 in the file is raised, not
// a loop of checks; a directory sent without end and without a length is
// cut off at its cap as it arrives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fetch_peers.h"
#include "log_line.h"
#include "run_command.h"
#include "sim_script.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

// Boots the simulator on `dir` with the checker pointed at `url` (its first
// check at 5 s), runs it for `run_ms` of device time and returns the log.
std::string check_against(const std::string& dir, const std::string& url, int run_ms) {
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";
  CommandResult first = run_command(sim + " --run-for 2000 </dev/null >/dev/null");
  EXPECT_EQ(first.status, 0) << first.output;
  const std::string config = R"({"reboot_examination_interval":5000,"examination_interval":600000,)"
                             R"("url_directory_json":")" +
                             url + R"(","current_channel":"beta"})";
  std::ofstream(dir + ".script") << "@2000 "
                                 << sim_script_write_file("/ext/apps_data/wifi/settings.json", kSimWifiSettings)
                                 << "storage mkdir /ext/apps_data/update_checker\n"
                                 << sim_script_write_file("/ext/apps_data/update_checker/config.json", config);
  CommandResult saved = run_command(sim + " --console stdio <" + dir + ".script 2>/dev/null");
  EXPECT_EQ(saved.status, 0) << saved.output;
  std::ofstream(dir + ".script") << "@" << run_ms - 100 << " storage stat /ext/update/directory.json\n";
  CommandResult ran = run_command(sim + " --run-for " + std::to_string(run_ms) + " --console stdio <" + dir +
                                  ".script >" + dir + ".log 2>&1");
  EXPECT_EQ(ran.status, 0);
  return sim_read_file(dir + ".log");
}

TEST(UpdateCheckerSim, ADirectoryWithoutEndIsCutOffAtItsCap) {
  const std::string dir = ::testing::TempDir() + "tavobar-checker-endless-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  FetchPeerFiles files(dir + "-peer");
  ASSERT_EQ(files.make_error, "");
  FetchPeer http;
  ASSERT_TRUE(http.start(files.python("http"), "ready", files.dir)) << http.output();
  const std::string log = check_against(dir, http.url("http", "/endless"), 30000);
  EXPECT_NE(log.find("Error: Download larger than 65536 bytes"), std::string::npos) << log;
  // The check fails once, without parsing a file it never kept.
  EXPECT_NE(log.find(log_line('E', "UpdateCheckerSvc", "Update error occurred")), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to parse update JSON"), std::string::npos) << log;
  // Nothing of it stays on the card.
  const size_t stat = log.find("storage stat /ext/update/directory.json");
  ASSERT_NE(stat, std::string::npos) << log;
  EXPECT_EQ(log.find("Storage error: file/dir not exist", stat), log.find("Storage error", stat)) << log;
  EXPECT_NE(log.find("Storage error: file/dir not exist", stat), std::string::npos) << log;
  http.stop();
  if (!::testing::Test::HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext_name : {".script", ".log"}) std::filesystem::remove(dir + ext_name);
  }
}

TEST(UpdateCheckerSim, FindsTheChannelsNewerVersionOnALocalServer) {
  const std::string dir = ::testing::TempDir() + "tavobar-checker-sim-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  FetchPeerFiles files(dir + "-peer");
  ASSERT_EQ(files.make_error, "");
  std::ofstream(files.dir + "/directory.json")
      << R"({"channels":[{"id":"development","versions":[{"version":"0.1","files":[]}]},)"
      << R"({"id":"beta","versions":[{"version":"7.0","files":[{"target":"t52","type":"update_tar",)"
      << R"("url":"https://10.0.2.2/b.tar","sha256":"00ff"}]},{"version":"7.1","files":[{"target":"t53",)"
      << R"("type":"update_tar","url":"x","sha256":"y"}]}]}]})";
  FetchPeer http;
  ASSERT_TRUE(http.start(files.python("http"), "ready", files.dir)) << http.output();
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";
  CommandResult first = run_command(sim + " --run-for 2000 </dev/null >/dev/null");
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string config = R"({"reboot_examination_interval":5000,"examination_interval":0,"url_directory_json":")" +
                             http.url("http", "/directory.json") + R"(","current_channel":"beta"})";
  // Once the services have read their files at boot.
  std::ofstream(dir + ".script") << "@2000 "
                                 << sim_script_write_file("/ext/apps_data/wifi/settings.json", kSimWifiSettings)
                                 << "storage mkdir /ext/apps_data/update_checker\n"
                                 << sim_script_write_file("/ext/apps_data/update_checker/config.json", config);
  CommandResult saved = run_command(sim + " --console stdio <" + dir + ".script 2>/dev/null");
  ASSERT_EQ(saved.status, 0) << saved.output;

  CommandResult ran = run_command(sim + " --run-for 9000 </dev/null >" + dir + ".log 2>&1");
  const std::string log = sim_read_file(dir + ".log");
  EXPECT_EQ(ran.status, 0) << log;
  EXPECT_NE(log.find(log_line('I', "CheckUpdate", "New version available: 7.0")), std::string::npos) << log;
  EXPECT_NE(log.find(log_line('W', "UpdateCheckerSvc", "examination_interval of 0 ms raised to 1000 ms")),
            std::string::npos)
      << log;
  // After the first check at 5 s, at most one a second until 9 s.
  const size_t checks = count(log, log_line('I', "UpdateCheckerSvc", "Update started"));
  EXPECT_GE(checks, 1u) << log;
  EXPECT_LE(checks, 5u) << log;
  http.stop();
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext_name : {".script", ".log"}) std::filesystem::remove(dir + ext_name);
  }
}

}  // namespace
