// `nc 127.0.0.1 PORT` on a running simulator: the console over its forwarded
// port, in real time, with the distribution's netcat as the peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_guard.h"
#include "host_peer.h"
#include "log_line.h"
#include "run_command.h"

namespace {

TEST(CliSocketSim, NetcatThroughTheForwardedPortGetsAConsole) {
  const std::string dir = ::testing::TempDir() + "tavobar-cli-socket-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir + " --no-view --http-port 0 --iperf-port 0";
  // The network to join and the API's access with a key, saved through the
  // console on standard input once the first start has written its defaults.
  CommandResult first = run_command(sim + " --virtual-time --console-port 0 --run-for 2000 </dev/null >/dev/null");
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string json =
      "{\"version\":0,\"credentials\":{\"ssid\":\"Tavobar Sim\",\"psk\":\"tavobar-sim\",\"security\":\"wpa2\"},"
      "\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}";
  const std::string access = R"({"access_mode":2,"access_key":"sim-key1"})";
  // Once the Wi-Fi service has read its file at boot (it has it open then).
  std::ofstream(dir + ".script") << "@2000 storage remove /ext/apps_data/wifi/settings.json\n"
                                 << "storage write_chunk /ext/apps_data/wifi/settings.json " << json.size() << "\n"
                                 << json << "\n"
                                 << "storage remove /ext/apps_data/web_server/access.json\n"
                                 << "storage write_chunk /ext/apps_data/web_server/access.json " << access.size()
                                 << "\n"
                                 << access << "\n";
  CommandResult saved = run_command(sim + " --virtual-time --console-port 0 --run-for 3000 --console stdio <" + dir +
                                    ".script >/dev/null");
  ASSERT_EQ(saved.status, 0) << saved.output;

  // Real time: wait for the address, then one session; the shell's "exit"
  // closes the connection, which ends nc. The console asks for the API's key
  // first; lines end with CR LF, and a chunk's payload starts after it.
  const std::string port = std::to_string(host_peer_free_port());
  const std::string http = std::to_string(host_peer_free_port());
  const std::string script =
      sim + " --console-port " + port + " --http-port " + http + " --run-for 900000 >/dev/null 2>" + dir +
      ".log & pid=$!\n" + "for i in $(seq " + std::to_string(kHostGuardSeconds * 10) +
      "); do grep -aq 'IP: 10.0.2.15' " + dir + ".log && break; sleep 0.1; done\n" +
      "printf 'sim-key1\\r\\nstorage write_chunk /ext/chunk.txt 8\\r\\nABCDEFGH\\r\\n"
      "storage read /ext/chunk.txt\\r\\ndevice_info\\r\\ndate 2026-03-04 05:06:07 3\\r\\n"
      "echo over tcp\\r\\nexit\\r\\n' | " +
      host_guard_timeout() + "nc 127.0.0.1 " + port + "; status=$?\n" +
      // The API closed again: the next console connection is refused.
      "curl -s -X POST -H 'X-API-Token: sim-key1' 'http://127.0.0.1:" + http +
      "/api/access?mode=disabled' >/dev/null || status=9\n" + "echo '--- closed'\n" + host_guard_timeout() +
      "nc 127.0.0.1 " + port + " </dev/null || status=8\n" + "kill $pid; wait $pid; exit $status\n";
  std::ofstream(dir + ".sh") << script;
  CommandResult run = run_command("bash " + dir + ".sh", false);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("Key: "), 0u) << run.output;
  EXPECT_EQ(run.output.find("sim-key1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Welcome to TAVO Bar"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Size: 8\r\nABCDEFGH\r\n"), std::string::npos) << run.output;
  // The device's own commands, the co-processor's console behind one of them.
  EXPECT_NE(run.output.find(">: device_info\r\nname                          : TAVO Bar\r\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\r\nsl_intercom_status            : ok\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(">: date 2026-03-04 05:06:07 3\r\nNew datetime is: 2026-03-04 05:06:07 3\r\n>: "),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(">: echo over tcp\r\nover tcp\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--- closed\nForbidden: the console follows the API's access settings\r\n"),
            std::string::npos)
      << run.output;
  std::ifstream log_file(dir + ".log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(log_line("CliSocketServer", "Accepted 10.0.2.2:")), std::string::npos) << log;
  EXPECT_NE(log.find("Key accepted for 10.0.2.2:"), std::string::npos) << log;
  EXPECT_EQ(log.find("sim-key1"), std::string::npos) << log;
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext : {".script", ".sh", ".log"}) std::filesystem::remove(dir + ext);
  }
}

}  // namespace
