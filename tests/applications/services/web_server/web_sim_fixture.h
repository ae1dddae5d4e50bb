// The web server as a user of the simulator meets it: curl and
// python3-websockets on the host port forwarded to the device's port 80
// over the simulated Wi-Fi. The simulator runs in real time (the peers are
// real programs); the access settings are written through its console, and
// the card is read afterwards with mtools and checked with fsck.fat.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exfat_peer.h"
#include "free_port.h"
#include "host_guard.h"
#include "new_folder.h"
#include "run_command.h"
#include "sim_script.h"

namespace {

const std::string kNoPorts = " --console-port 0 --iperf-port 0";
const std::string kAccessFile = "/ext/apps_data/web_server/access.json";
const std::string kWelcomeDoneFile = "/ext/apps_data/power_on/done.txt";
const std::string kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
    "Access-Control-Allow-Headers: *\r\n";

// A reply as the API sends it: status line, headers, length, body.
std::string api_reply(const std::string& status, const std::string& body, bool cors = true) {
  return "HTTP/1.1 " + status + "\r\n" + (cors ? kCors : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tavobar-web-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    // A new folder; then the network to join.
    ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir_, 0));
    after_first_start();
    if (HasFatalFailure()) return;
    // Once the Wi-Fi service has started (it writes its defaults over a
    // file it could not read). The welcome of a first boot was passed (its
    // marker), so the applications the routes start are the only ones on
    // the displays.
    ASSERT_EQ(console("", "@2000 storage remove /ext/apps_data/wifi/settings.json\n" +
                              write_chunk("/ext/apps_data/wifi/settings.json", kSimWifiSettings) +
                              "storage mkdir /ext/apps_data/power_on\n" + write_chunk(kWelcomeDoneFile, ""))
                  .status,
              0);
  }
  void TearDown() override {
    stop();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Changes to the new card before the settings go onto it.
  virtual void after_first_start() {}

  // Formats "/ext" as FAT32, as a card prepared on another computer; the
  // firmware makes its folders on it at the next start.
  // With `kib`, a smaller FAT12 file system at the partition's start.
  void format_ext_fat(uint64_t kib = 0) {
    const auto [start, length] = mbr_partition(card(), 1);
    ASSERT_EQ(
        run_command(std::string(kib != 0 ? "mkfs.fat -F 12" : "mkfs.fat -F 32") + " --offset " +
                    std::to_string(start / 512) + " '" + card() + "' " + std::to_string(kib != 0 ? kib : length / 1024))
            .status,
        0);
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
  void start(const std::vector<std::string>& extra = {}) {
    port_ = free_port();
    log_ = dir_ + "-log.txt";
    std::filesystem::remove(log_);  // an earlier run's lines are not this run's
    const std::string port = std::to_string(port_);
    // Virtual time runs free until stop(): host peers pace it.
    std::vector<std::string> args = {TAVOBAR_SIM,      "--data", dir_,           "--no-view",
                                     "--run-for",      "900000", "--http-port",  port,
                                     "--console-port", "0",      "--iperf-port", "0"};
    if (virtual_time_) {
      args.erase(args.begin() + 4, args.begin() + 6);
      args.insert(args.begin() + 4, "--virtual-time");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(TAVOBAR_SIM, argv.data());
      _exit(127);
    }
    // A boot of some seconds, many more on a loaded machine.
    ASSERT_TRUE(wait_until([this] { return log().find("IP: 10.0.2.15") != std::string::npos; })) << log();
  }

  // Polls until `done` holds: the event a test of the simulator in real
  // time waits for. False at the host's guard only (a hang).
  static bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kHostGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl's view of one request: the whole reply, head and body.
  std::string curl(const std::string& method, const std::string& path, const std::string& options = "",
                   int seconds = kHostGuardSeconds) {
    CommandResult r = run_command(
        "timeout " + std::to_string(seconds) + " curl -s -i -X " + method + " " + options + " '" + url(path) + "'",
        false);
    EXPECT_EQ(r.status, 0) << method << " " << path;
    return r.output;
  }

  // A python3-websockets client script, the URL base as its argument.
  CommandResult websocket(const std::string& script) {
    const std::string path = dir_ + "-peer.py";
    std::ofstream(path) << "import asyncio, sys, websockets\nbase = sys.argv[1]\n" << script;
    return run_command(host_guard_timeout() + "/usr/bin/python3 " + path + " ws://127.0.0.1:" + std::to_string(port_));
  }

  // A python3 peer of raw sockets (requests cut short, bodies past their
  // length), the forwarded port as `port`, bounded by `seconds`.
  CommandResult python(const std::string& script, int seconds = kHostGuardSeconds) {
    const std::string path = dir_ + "-raw.py";
    std::ofstream(path) << "import json, socket, sys, threading, time, urllib.request\nport = int(sys.argv[1])\n"
                        << script;
    return run_command("timeout " + std::to_string(seconds) + " /usr/bin/python3 " + path + " " +
                       std::to_string(port_));
  }

  std::string log() const { return sim_read_file(log_); }

  // The card after a run, as another computer sees "/ext" (its second
  // partition): mtools' output and exit status, and fsck.fat's verdict.
  std::string card() const { return dir_ + "/card.img"; }
  CommandResult mtools(const std::string& command) const {
    return run_command("MTOOLS_SKIP_CHECK=1 " + command + " -i '" + card() + "@@" +
                       std::to_string(mbr_partition(card(), 1).first) + "'");
  }
  bool ext_is_exfat() const { return ExfatPeer(card(), mbr_partition(card(), 1).first).valid(); }
  // A file's contents (on FAT: mtools' error text when it is missing).
  std::string ext_read(const std::string& path) const {
    if (!ext_is_exfat()) return mtools("mtype '::" + path + "'").output;
    std::string out;
    return ExfatPeer(card(), mbr_partition(card(), 1).first).read(path.substr(1), &out) ? out : "";
  }
  bool ext_exists(const std::string& path) const { return mtools("mdir -b '::" + path + "'").status == 0; }
  std::string ext_fsck() const { return partition_fsck(card(), 1); }

  std::string dir_, log_;
  bool virtual_time_ = false;  // start(): device time paced by the peers, not the host's clock
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace
