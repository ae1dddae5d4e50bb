// The web server as a user of the simulator meets it: curl and
// python3-websockets on the host port forwarded to the device's port 80
// over the simulated Wi-Fi. The simulator runs in real time (the peers are
// real programs); the access settings are written through its console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "free_port.h"
#include "run_command.h"

namespace {

const std::string kNoPorts = " --console-port 0 --iperf-port 0";
const std::string kWifi =
    R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";
const std::string kAccessFile = "/ext/apps_data/web_server/access.json";
const std::string kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
    "Access-Control-Allow-Headers: *\r\n";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A reply as the API sends it: status line, headers, length, body.
std::string api_reply(const std::string& status, const std::string& body, bool cors = true) {
  return "HTTP/1.1 " + status + "\r\n" + (cors ? kCors : "") + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tavobar-web-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    // A first start writes the defaults; then the network to join.
    ASSERT_EQ(console("--run-for 2000", "").status, 0);
    ASSERT_EQ(console("", "storage remove /ext/apps_data/wifi/settings.json\n" + write_chunk("/ext/apps_data/wifi/settings.json", kWifi)).status, 0);
  }
  void TearDown() override {
    stop();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  static std::string write_chunk(const std::string& path, const std::string& text) {
    return "storage write_chunk " + path + " " + std::to_string(text.size()) + "\n" + text + "\n";
  }

  // A run in virtual time with a console script.
  CommandResult console(const std::string& args, const std::string& script) {
    std::ofstream(dir_ + ".script") << script;
    return run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ + " --virtual-time --no-view --http-port 0" +
                           kNoPorts + " " + args + " --console stdio <" + dir_ + ".script 2>&1",
                       false);
  }

  void set_access(const std::string& json) {
    // Once the server has read (and made) the file at boot.
    ASSERT_EQ(console("", "@2000 storage remove " + kAccessFile + "\n" + write_chunk(kAccessFile, json)).status, 0);
  }

  // The simulator in real time, its log in a file, until it has joined.
  void start() {
    port_ = free_port();
    log_ = dir_ + "-log.txt";
    std::filesystem::remove(log_);  // an earlier run's lines are not this run's
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      const std::string port = std::to_string(port_);
      execl(TAVOBAR_SIM, TAVOBAR_SIM, "--data", dir_.c_str(), "--no-view", "--run-for", "120000", "--http-port",
            port.c_str(), "--console-port", "0", "--iperf-port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(log_).find("IP: 10.0.2.15") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << read_file(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl's view of one request: the whole reply, head and body.
  std::string curl(const std::string& method, const std::string& path, const std::string& options = "") {
    CommandResult r = run_command("timeout 20 curl -s -i -X " + method + " " + options + " '" + url(path) + "'", false);
    EXPECT_EQ(r.status, 0) << method << " " << path;
    return r.output;
  }

  // A python3-websockets client script, the URL base as its argument.
  CommandResult websocket(const std::string& script) {
    const std::string path = dir_ + "-peer.py";
    std::ofstream(path) << "import asyncio, sys, websockets\nbase = sys.argv[1]\n" << script;
    return run_command("timeout 30 /usr/bin/python3 " + path + " ws://127.0.0.1:" + std::to_string(port_));
  }

  std::string log() const { return read_file(log_); }

  std::string dir_, log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(WebServer, ANewDeviceRefusesClientsOfTheNetworkAndSavesTheDisabledMode) {
  start();
  EXPECT_EQ(curl("GET", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  EXPECT_EQ(curl("OPTIONS", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  stop();
  const CommandResult file = console("", "storage read " + kAccessFile + "\n");
  EXPECT_NE(file.output.find("\"access_mode\":\t0"), std::string::npos) << file.output;
}

TEST_F(WebServer, OpenAccessAnswersTheRoutesAndTheirErrors) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const std::string version = api_reply("200 OK", "{\"api_semver\":\"0.3.0\"}\n");
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(curl("GET", "/api/version"), version);
  EXPECT_EQ(curl("GET", "/api/version/"), version);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n" + kCors + "Content-Length: 10\r\n\r\nNot found\n";
  EXPECT_EQ(curl("POST", "/api/versionx"), bad);
  EXPECT_EQ(curl("POST", "/api/version"), bad);
  EXPECT_EQ(curl("POST", "/api/accessx"), bad);
  // A GET that no API row takes is looked up among the static files.
  EXPECT_EQ(curl("GET", "/api/versionx"), not_found);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
  EXPECT_EQ(curl("DELETE", "/api/access"), bad);
  EXPECT_EQ(curl("OPTIONS", "/api/version"), "HTTP/1.1 200 OK\r\n" + kCors + "Content-Length: 0\r\n\r\n");
  // The status, whole and by section; the uptime is the device's.
  const std::string status = curl("GET", "/api/status");
  const std::regex system(
      R"(\{"version":"[^"]*","branch":"[^"]*","build_date":"[0-9-]+","commit_hash":"[0-9a-f]+(-dirty)?","uptime":"00d 00h 00m [0-9]{2}s"\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, system)) << status;
  EXPECT_EQ(status, api_reply("200 OK", "{\"system\":" + m.str() + ",\"ble\":{\"state\":\"not implemented\"}}\n"));
  const std::string alone = curl("GET", "/api/status/system");
  ASSERT_TRUE(std::regex_search(alone, m, system)) << alone;
  EXPECT_EQ(alone, api_reply("200 OK", m.str() + "\n"));
  EXPECT_EQ(curl("GET", "/api/status/ble"), api_reply("200 OK", "{\"state\":\"not implemented\"}\n"));
  EXPECT_EQ(curl("GET", "/api/status/wifi"), not_found);  // declined; GET goes on to the static files
  EXPECT_EQ(curl("POST", "/api/status"), bad);
  // The version a client speaks: only the major number counts.
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: 0.9.1'").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: 1.0.0'"),
            api_reply("405 Method Not Allowed", "{\"error\":\"Incompatible API version\"}\n"));
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: x1'"), bad);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver;'"), bad);  // present and empty
  EXPECT_EQ(curl("GET", "/api/version", "-H 'X-API-Sem-Ver: 2.0.0'"), version);
  // Outside the API: static files, GET only.
  EXPECT_EQ(curl("GET", "/none.html"), not_found);
  EXPECT_EQ(curl("HEAD", "/none.html", "--max-time 5").substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(curl("POST", "/none.html"), bad.substr(0, 24) + "\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(curl("GET", "/ws_test"), not_found);  // not an upgrade
  // A body past the bound is refused, and the server goes on.
  const std::string big = dir_ + "-big";
  std::ofstream(big) << std::string(70000, 'x');
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled", "--data-binary @" + big).substr(0, 30), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(curl("GET", "/api/version"), version);
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

TEST_F(WebServer, KeyModeAdmitsTheKeyInTheHeaderAndOnUpgradesInTheQuery) {
  set_access(R"({"access_mode":1})");  // without a key: disabled
  start();
  EXPECT_EQ(curl("GET", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  stop();
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string forbidden = api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false);
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=abc"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=key"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=0123456789a"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=sometimes"), bad);
  EXPECT_EQ(curl("POST", "/api/access"), bad);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
  // A key of ten characters, the longest, works everywhere.
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=0123456789"), ok);
  EXPECT_EQ(curl("GET", "/api/access"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 0123456788'"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 012345678'"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access?x-api-token=0123456789"), forbidden);  // a plain request reads the header
  EXPECT_EQ(curl("OPTIONS", "/api/access"), forbidden);                   // a preflight carries no key
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 0123456789'"),
            api_reply("200 OK", "{\"mode\":\"key\",\"key_valid\":true}\n"));
  const CommandResult ws = websocket(R"(
async def main():
    async with websockets.connect(base + "/ws_test?x-api-token=0123456789") as ws:
        await ws.send("key")
        while (m := await ws.recv()) == "Tick":
            pass
        print("echo", m)
    try:
        async with websockets.connect(base + "/ws_test", extra_headers={"X-API-Token": "0123456789"}):
            print("header admitted")
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code)
asyncio.run(main())
)");
  EXPECT_EQ(ws.output, "echo key\nrefused 403\n");
  // The key stays in force at the next start, and never shows in the log.
  stop();
  EXPECT_EQ(log().find("0123456789"), std::string::npos);
  start();
  EXPECT_EQ(curl("GET", "/api/version"), forbidden);
  EXPECT_EQ(curl("GET", "/api/version", "-H 'X-API-Token: 0123456789'").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled", "-H 'X-API-Token: 0123456789'"), ok);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
}

TEST_F(WebServer, TheEchoTestEchoesTextTicksEachClientAndIsBounded) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const CommandResult ws = websocket(R"(
async def next_text(ws):
    while (m := await ws.recv()) == "Tick":
        pass
    return m
async def main():
    a = await websockets.connect(base + "/ws_test")
    b = await websockets.connect(base + "/ws_test")
    await a.send("hello, device")
    print("a", await next_text(a))
    await a.send(b"\x01\x02")          # binary: logged, not echoed
    await a.send("after")
    print("a", await next_text(a))
    await b.send("x" * 20000)
    print("b", len(await next_text(b)))
    print("a tick", await asyncio.wait_for(a.recv(), 3))
    print("b tick", await asyncio.wait_for(b.recv(), 3))
    more = [await websockets.connect(base + "/ws_test") for _ in range(2)]
    try:
        await websockets.connect(base + "/ws_test")
    except websockets.exceptions.InvalidStatusCode as e:
        print("fifth", e.status_code)
    await a.close()
    print("b tick", await asyncio.wait_for(b.recv(), 3))
    c = await websockets.connect(base + "/ws_test")
    await c.send("again")
    print("c", await next_text(c))
    for w in [b, c] + more:
        await w.close()
    # A message past the library's bound closes the connection: too big.
    d = await websockets.connect(base + "/ws_test", max_size=None)
    await d.send("x" * 40000)
    try:
        while True:
            await d.recv()
    except websockets.exceptions.ConnectionClosed as e:
        print("big", e.rcvd.code if e.rcvd else None)
asyncio.run(main())
)");
  EXPECT_EQ(ws.output,
            "a hello, device\na after\nb 20000\na tick Tick\nb tick Tick\nfifth 503\nb tick Tick\nc again\nbig 1009\n")
      << ws.output;
  const std::string text = log();
  EXPECT_NE(text.find("[I][WsTest] \033[0mOpen\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[I][WsTest] \033[0mMsg flags: 81 len: 13\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mhello, device\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mMsg flags: 82 len: 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mWakeup\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mClose\r\n"), std::string::npos);
}

}  // namespace
