// "HTTPS Test" opened from the simulator's console ("loader open"), its URL
// setting pointed at servers on this computer (10.0.2.2 through the
// simulated Wi-Fi) with the test CA as the card's bundle: a page, a server
// that hangs up without a reply, one that takes the connection and never
// answers (the test ends after its bound, in device time), a URL of
// another scheme, and no bundle.
// Each run ends by itself; the page's body never reaches the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fetch_peers.h"
#include "log_line.h"
#include "run_command.h"
#include "sim_script.h"

namespace {

std::string info(const std::string& text) { return log_line('I', "HttpsTest") + text + "\r\n"; }
std::string error(const std::string& text) { return log_line('E', "HttpsTest") + text + "\r\n"; }

constexpr const char* kBody = "page body, not for the log";

struct Case {
  std::string name;
  std::string url;
  bool remove_bundle;
  std::vector<std::string> lines;  // in this order, then the loader's return
  long long min_ms, max_ms;        // from the start to the loader's return
  uint64_t window_ms;              // device time the case has before the next (it runs at the
                                   // host's pace while a connection to the host is open)
};

// Long (a minute or more): each case has its window of device time, which
// runs at the host's pace while a connection is open, the silent server's
// case the longest.
TEST(HttpsTestSim, EndsByItselfOnAReplyAHangUpASilentServerABadUrlAndNoBundle) {
  const std::string dir = ::testing::TempDir() + "tavobar-https-test-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  FetchPeerFiles files(dir + "-peer");
  ASSERT_EQ(files.make_error, "");
  std::ofstream(files.dir + "/page.txt") << kBody;
  FetchPeer https, http, silent;
  ASSERT_TRUE(https.start(files.python("https"), "ready", files.dir)) << https.output();
  ASSERT_TRUE(http.start(files.python("http"), "ready", files.dir)) << http.output();
  ASSERT_TRUE(silent.start(files.python("silent"), "ready", files.dir)) << silent.output();
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";
  CommandResult first = run_command(sim + " --run-for 2000 </dev/null >/dev/null");
  ASSERT_EQ(first.status, 0) << first.output;
  std::ofstream(dir + ".script") << "@2000 "
                                 << sim_script_write_file("/ext/apps_data/wifi/settings.json", kSimWifiSettings)
                                 << "storage mkdir /ext/apps_data/https_test\n";
  CommandResult saved = run_command(sim + " --console stdio <" + dir + ".script 2>/dev/null");
  ASSERT_EQ(saved.status, 0) << saved.output;

  // clang-format off
  const std::vector<Case> cases = {
      {"page", https.url("https", "/page.txt"), false,
       {info("TLS handshake successful"),
        info("Data received: HTTP/1.0 200 OK, " + std::to_string(strlen(kBody)) + " bytes of body")},
       0, 5000, 8000},
      {"hang-up", https.url("https", "/hangup"), false,
       {info("TLS handshake successful"), error("Connection closed without a reply")}, 0, 5000, 8000},
      {"silent", silent.url("https", "/"), false, {error("Error occurred: No reply within 30 s")}, 30000, 31500,
       34000},
      {"not https", "ftp://10.0.2.2/", false, {error("Error occurred: the URL is neither https nor http")}, 0, 1000,
       3000},
      {"no bundle", https.url("https", "/page.txt"), true,
       {error("Failed to read CA bundle from /ext/apps_assets/ca/cacert.pem"), error("Connection closed without a reply")},
       0, 5000, 8000},
  };
  // clang-format on
  // Once Wi-Fi is up, the test CA takes the bundle's place (fetched over
  // plain HTTP: the console's line ends are no PEM's); then one case after
  // the other, each in a window of its own.
  std::ofstream script(dir + ".script");
  script << "@3000 fetch " << http.url("http", "/ca.pem") << " /ext/apps_assets/ca/cacert.pem\n";
  uint64_t at = 5000;
  for (const Case& c : cases) {
    script << "@" << at << " "
           << sim_script_write_file("/ext/apps_data/https_test/config.json", R"({"url":")" + c.url + "\"}");
    if (c.remove_bundle) script << "storage remove /ext/apps_assets/ca/cacert.pem\n";
    script << "loader open https_test\n";
    at += c.window_ms;
  }
  script.close();
  CommandResult ran = run_command(sim + " --run-for " + std::to_string(at) + " --console stdio <" + dir + ".script >" +
                                  dir + ".log 2>&1");
  const std::string log = sim_read_file(dir + ".log");
  ASSERT_EQ(ran.status, 0) << log;

  const std::regex start_line(R"((\d+) .*\[Loader\] .*Starting HTTPS Test)");
  const std::regex return_line(R"((\d+) .*\[Loader\] .*App returned: 0)");
  size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::smatch started, returned;
    std::string rest = log.substr(from);
    ASSERT_TRUE(std::regex_search(rest, started, start_line)) << log.substr(from);
    const size_t begin = from + started.position(0) + started.length(0);
    const long long started_ms = std::stoll(started[1]);  // `started` points into `rest`, which goes next
    rest = log.substr(begin);
    ASSERT_TRUE(std::regex_search(rest, returned, return_line)) << "the test did not end\n" << rest;
    const std::string section = rest.substr(0, returned.position(0));
    size_t pos = 0;
    for (const std::string& line : c.lines) {
      const size_t found = section.find(line, pos);
      ASSERT_NE(found, std::string::npos) << line << " missing from\n" << section;
      pos = found + line.size();
    }
    EXPECT_EQ(section.find(error("Connection closed without a reply"), pos), std::string::npos) << section;
    const long long took = std::stoll(returned[1]) - started_ms;
    EXPECT_GE(took, c.min_ms) << section;
    EXPECT_LE(took, c.max_ms) << section;
    from = begin + returned.position(0) + returned.length(0);
  }
  EXPECT_EQ(log.find(kBody), std::string::npos) << "the page's body went to the log";
  https.stop();
  http.stop();
  silent.stop();
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext_name : {".script", ".log"}) std::filesystem::remove(dir + ext_name);
  }
}

}  // namespace
