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
#include "text_count.h"

namespace {

// Four clients that never give the key, one more that finds no place, the
// four closed by the device once their time is up, and a place again.
constexpr const char* kIdleClients = R"(import socket, sys, time
port = int(sys.argv[1])
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=90)
def read_until(s, text):
    data = b""
    while text not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data
def read_all(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
idle = [connect() for _ in range(4)]
for s in idle:
    print("prompt:", read_until(s, b"Key: "))
start = time.monotonic()
print("extra:", read_all(connect()))
for s in idle:
    print("idle:", read_all(s))
elapsed = time.monotonic() - start
print("elapsed:", "ok" if elapsed >= 25 else elapsed)
print("next:", read_until(connect(), b"Key: "))
)";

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
                                 << access << "\n"
                                 << "sysctl debug 1\n";  // the local console keeps it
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
      "echo over tcp\\r\\nsysctl debug 0\\r\\nfactory_reset\\r\\notp program OTP3 DEADBEEF\\r\\n"
      "sysctl storage_bkp_unlock 1\\r\\nupdate 917 /ext/chunk.txt\\r\\nupdate 917_ta /ext/chunk.txt\\r\\n"
      "exit\\r\\n' | " +
      host_guard_timeout() + "nc 127.0.0.1 " + port + "; status=$?\n" +
      // Sessions that end inside the co-processor's console and the Matter
      // console, more of them than there are places: each runs its lines
      // and ends with its input.
      "echo '--- inside'\n" + "for i in 1 2 3 4 5; do\n" + "  printf 'sim-key1\\nsl_cli\\nversion\\n' | " +
      host_guard_timeout() + "nc -N 127.0.0.1 " + port + " || status=5\n" +
      "  printf 'sim-key1\\r\\nmatter\\r\\nfabrics\\r\\n' | " + host_guard_timeout() + "nc -N 127.0.0.1 " + port +
      " || status=6\n" + "done\n" + "echo '--- idle'\n" + host_guard_timeout() + "/usr/bin/python3 " + dir + ".py " +
      port + " || status=7\n" +
      // The API closed again: the next console connection is refused.
      "curl -s -X POST -H 'X-API-Token: sim-key1' 'http://127.0.0.1:" + http +
      "/api/access?mode=disabled' >/dev/null || status=9\n" + "echo '--- closed'\n" + host_guard_timeout() +
      "nc 127.0.0.1 " + port + " </dev/null || status=8\n" + "kill $pid; wait $pid; exit $status\n";
  auto otp = [&] {
    std::ifstream file(dir + "/otp.bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const std::string otp_before = otp();
  ASSERT_NE(otp_before, "");
  std::ofstream(dir + ".sh") << script;
  std::ofstream(dir + ".py") << kIdleClients;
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
  // What steers trust or cannot be undone is the owner's at the device.
  for (const char* line :
       {"sysctl debug 0", "factory_reset", "otp program OTP3 DEADBEEF", "sysctl storage_bkp_unlock 1",
        "update 917 /ext/chunk.txt", "update 917_ta /ext/chunk.txt"}) {
    EXPECT_NE(run.output.find(">: " + std::string(line) + "\r\nRefused for a remote console: "), std::string::npos)
        << line << run.output;
  }
  EXPECT_EQ(run.output.find("Are you sure"), std::string::npos) << run.output;
  EXPECT_EQ(otp(), otp_before);
  const size_t inside = run.output.find("--- inside\n");
  const size_t idle = run.output.find("--- idle\n");
  ASSERT_NE(inside, std::string::npos) << run.output;
  ASSERT_NE(idle, std::string::npos) << run.output;
  const std::string sessions = run.output.substr(inside, idle - inside);
  EXPECT_EQ(count(sessions, "917>: version\r\n2.10.0-sim\r\n"), 5u) << sessions;
  EXPECT_EQ(count(sessions, "matter>: fabrics\r\ndevice is not commissioned to any fabric\r\n"), 5u) << sessions;
  EXPECT_EQ(count(sessions, "\r\n>: ^D"), 10u) << sessions;
  EXPECT_EQ(sessions.find("busy"), std::string::npos) << sessions;
  EXPECT_EQ(sessions.find("Too many"), std::string::npos) << sessions;
  const std::string idle_text = run.output.substr(idle);
  EXPECT_EQ(count(idle_text, "prompt: b'Key: '\n"), 4u) << idle_text;
  EXPECT_NE(idle_text.find("extra: b'Too many console connections, try again later\\r\\n'\n"), std::string::npos)
      << idle_text;
  EXPECT_EQ(count(idle_text, "idle: b'\\r\\nNo key given in time\\r\\n'\n"), 4u) << idle_text;
  EXPECT_NE(idle_text.find("elapsed: ok\nnext: b'Key: '\n"), std::string::npos) << idle_text;
  EXPECT_NE(run.output.find("--- closed\nForbidden: the console follows the API's access settings\r\n"),
            std::string::npos)
      << run.output;
  std::ifstream log_file(dir + ".log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(log_line("CliSocketServer", "Accepted 10.0.2.2:")), std::string::npos) << log;
  EXPECT_NE(log.find("Key accepted for 10.0.2.2:"), std::string::npos) << log;
  EXPECT_EQ(log.find("sim-key1"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused for a remote console: factory_reset wipes /ext"), std::string::npos) << log;
  // The same folder's standard input still programs OTP, and the card kept
  // what the network console wrote.
  std::ofstream(dir + ".local") << "@2000 storage read /ext/chunk.txt\notp program OTP3 DEADBEEF\ny\n";
  CommandResult local =
      run_command(sim + " --virtual-time --console-port 0 --run-for 3000 --console stdio <" + dir + ".local");
  EXPECT_EQ(local.status, 0) << local.output;
  // (The log's lines share standard output with the console's and may
  // come between a command's lines.)
  const size_t size_line = local.output.find("Size: 8\r\n");
  ASSERT_NE(size_line, std::string::npos) << local.output;
  EXPECT_NE(local.output.find("ABCDEFGH\r\n", size_line), std::string::npos) << local.output;
  EXPECT_NE(local.output.find("Programming OTP...\r\nDone\r\n"), std::string::npos) << local.output;
  EXPECT_NE(otp(), otp_before);
  if (!HasFailure()) {
    std::filesystem::remove(dir + ".local");
    std::filesystem::remove_all(dir);
    for (const char* ext : {".script", ".sh", ".log", ".py"}) std::filesystem::remove(dir + ext);
  }
}

}  // namespace
