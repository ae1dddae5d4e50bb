// The simulator's USB network against real peers: the computer's side is a
// TAP interface in a network namespace of the test's own (each case runs in
// its own process, which leaves the machine's namespace first), and the
// distribution's udhcpc, iperf and an mDNS query of ours talk to the device
// through it. Real time: the peers keep their own clocks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_guard.h"
#include "log_line.h"
#include "net_namespace.h"
#include "run_command.h"

namespace {

constexpr const char* kTap = "tavo0";

class UsbNetworkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = net_namespace_enter(); !why.empty()) GTEST_SKIP() << why;
    for (const char* peer : {"udhcpc", "iperf", "ip"}) {
      ASSERT_EQ(run_command(std::string("command -v ") + peer + " >/dev/null").status, 0)
          << peer << " is not installed (scripts/setup.sh)";
    }
    dir_ = ::testing::TempDir() + "usbnet-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    log_ = dir_ + "/sim.log";
    sim_ = fork();
    if (sim_ == 0) {
      const std::string data = dir_ + "/data";
      int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDERR_FILENO);
      dup2(out, STDOUT_FILENO);
      execl(TAVOBAR_SIM, TAVOBAR_SIM, "--data", data.c_str(), "--no-view", "--usb-net", kTap, "--run-for", "900000",
            "--log-level", "debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The first boot sets up the card; the computer brings its adapter up
    // once the NCM function is bound. Under the race checker the new card's
    // interface assets alone take most of a minute to draw and write.
    const auto until = std::chrono::steady_clock::now() + kHostGuard;
    while (!net_interface_up(kTap) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(net_interface_up(kTap)) << "the computer's adapter never came up; simulator log:\n" << sim_log();
  }

  void TearDown() override {
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      waitpid(sim_, nullptr, 0);
    }
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string sim_log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // udhcpc asks the device's DHCP server; its script puts the lease on the adapter.
  CommandResult lease() {
    const std::string script = dir_ + "/udhcpc.sh";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "case \"$1\" in bound|renew)\n"
           "  ip addr add \"$ip/${mask:-24}\" dev \"$interface\" && echo \"lease $ip domain $domain\";;\n"
           "esac\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return run_command(host_guard_timeout() + "udhcpc -i " + std::string(kTap) + " -n -q -f -t 5 -T 1 -s " + script);
  }

  std::string dir_, log_;
  pid_t sim_ = -1;
};

TEST_F(UsbNetworkPeers, UdhcpcGetsALeaseFromTheDevice) {
  CommandResult r = lease();
  ASSERT_EQ(r.status, 0) << r.output << "\nsimulator log:\n" << sim_log();
  EXPECT_NE(r.output.find("lease of 10.0.4.21 obtained from 10.0.4.20, lease time 86400"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("lease 10.0.4.21 domain usb"), std::string::npos) << r.output;
}

TEST_F(UsbNetworkPeers, UdhcpcRenewsItsLease) {
  // A renewing client names its address in ciaddr only (no option 50).
  const std::string script = dir_ + "/renew.sh", out = dir_ + "/udhcpc.out";
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = bound ] && ip addr add \"$ip/${mask:-24}\" dev \"$interface\"\n"
                           "echo \"$1 $ip\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  CommandResult r = run_command("udhcpc -i " + std::string(kTap) + " -f -t 5 -T 1 -s " + script + " >" + out +
                                " 2>&1 & pid=$!; "
                                "for i in $(seq 100); do grep -q '^bound' " +
                                out +
                                " && break; sleep 0.1; done; "
                                "kill -USR1 $pid; "
                                "for i in $(seq 100); do grep -q '^renew' " +
                                out +
                                " && break; sleep 0.1; done; "
                                "kill $pid; wait $pid; cat " +
                                out);
  EXPECT_NE(r.output.find("bound 10.0.4.21"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("renew 10.0.4.21"), std::string::npos) << r.output;
}

TEST_F(UsbNetworkPeers, IperfReachesTheDevicesServer) {
  ASSERT_EQ(lease().status, 0);
  CommandResult r = run_command(host_guard_timeout() + "iperf -c 10.0.4.20 -t 1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("connected with 10.0.4.20 port 5001"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bits/sec"), std::string::npos) << r.output;
}

TEST_F(UsbNetworkPeers, NetcatGetsTheConsoleOnPort23) {
  ASSERT_EQ(lease().status, 0);
  ASSERT_EQ(run_command("command -v nc >/dev/null").status, 0) << "nc is not installed (scripts/setup.sh)";
  // The console follows the web API's access settings, so it serves the
  // USB network's computer once the web server runs (it answers this
  // computer in every mode).
  ASSERT_EQ(run_command("for i in $(seq 300); do curl -s -o /dev/null -w '%{http_code}' --max-time 2 "
                        "http://10.0.4.20/api/version | grep -q 200 && exit 0; sleep 0.2; done; exit 1")
                .status,
            0)
      << sim_log();
  // The shell's "exit" closes the connection, which ends nc.
  CommandResult r =
      run_command("printf 'echo over usb\\r\\nexit\\r\\n' | " + host_guard_timeout() + "nc 10.0.4.20 23", false);
  ASSERT_EQ(r.status, 0) << r.output << "\nsimulator log:\n" << sim_log();
  EXPECT_NE(r.output.find(">: echo over usb\r\nover usb\r\n"), std::string::npos) << r.output;
  EXPECT_NE(sim_log().find(log_line("CliSocketServer", "Accepted 10.0.4.21:")), std::string::npos) << sim_log();
}

TEST_F(UsbNetworkPeers, AnMdnsQueryForTavobarLocalGetsTheDevicesAddress) {
  ASSERT_EQ(lease().status, 0);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.4.21", &local.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr)), 0);
  timeval timeout{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // One question: tavobar.local, type A, class IN. From a port other than
  // 5353, so the responder answers this socket directly.
  const uint8_t query[] = {0,   1,   0,   0,   0, 1,   0,   0,   0,   0,   0, 0, 7, 't', 'a', 'v',
                           'o', 'b', 'a', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0,   1};
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  // A resolver asks again when no answer came within a second (RFC 6762
  // 5.2): the responder answers only once it has probed its name (three
  // probes 250 ms apart after its start), and the lease comes sooner.
  uint8_t reply[1500];
  sockaddr_in from{};
  ssize_t n = -1;
  for (int attempt = 0; attempt < 5 && n < 0; ++attempt) {
    ASSERT_EQ(sendto(s, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
              ssize_t(sizeof(query)));
    socklen_t from_size = sizeof(from);
    n = recvfrom(s, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  }
  close(s);
  ASSERT_GT(n, 12) << "no mDNS answer; simulator log:\n" << sim_log();
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
  EXPECT_STREQ(address, "10.0.4.20");
  EXPECT_TRUE(reply[2] & 0x80);            // a response
  EXPECT_GE(reply[6] << 8 | reply[7], 1);  // with an answer
  // Past the header and the questions echoed, the first answer: its name
  // (labels or a pointer), type A, class IN (cache-flush), the address.
  auto skip_name = [&](size_t at) {
    while (at < size_t(n) && reply[at] != 0) {
      if ((reply[at] & 0xC0) == 0xC0) return at + 2;
      at += 1 + reply[at];
    }
    return at + 1;
  };
  size_t at = 12;
  for (int q = 0; q < (reply[4] << 8 | reply[5]); ++q) at = skip_name(at) + 4;
  at = skip_name(at);
  ASSERT_LE(at + 14, size_t(n));
  EXPECT_EQ(reply[at] << 8 | reply[at + 1], 1);                 // A
  EXPECT_EQ((reply[at + 2] << 8 | reply[at + 3]) & 0x7FFF, 1);  // IN
  EXPECT_EQ(reply[at + 8] << 8 | reply[at + 9], 4);
  EXPECT_EQ(std::vector<uint8_t>(reply + at + 10, reply + at + 14), (std::vector<uint8_t>{10, 0, 4, 20}));
}

}  // namespace

namespace {

// Where no TAP can be made, the run goes on without USB and says why.
TEST(UsbNetworkSimulator, WithoutATapTheRunGoesOnWithoutUsb) {
  const std::string dir = ::testing::TempDir() + "usbnet-notap-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  CommandResult r =
      run_command(std::string(TAVOBAR_SIM) + " --data " + dir +
                      " --no-view --virtual-time --run-for 2000 --usb-net name-longer-than-15 2>&1 >/dev/null",
                  false);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("tavobar-sim: --usb-net name-longer-than-15: interface name must be 1 to 15 characters; "
                          "running without USB"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Startup complete"), std::string::npos) << r.output;
  r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir + " --usb-unplug-at soon");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("bad --usb-unplug-at 'soon'"), std::string::npos) << r.output;
  std::filesystem::remove_all(dir);
}

}  // namespace
