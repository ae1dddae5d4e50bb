// The simulator as a user runs it: a child process, its log on stderr.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exfat_peer.h"
#include "free_port.h"
#include "host_guard.h"
#include "log_line.h"
#include "new_folder.h"
#include "run_command.h"
#include "sim_child.h"
#include "sim_script.h"
#include "soc/host_chip.h"
#include "update_bundle.h"
#include "version_build.h"

namespace {

// The version the build read from the tree: "unknown" without git.
#ifdef TAVO_VERSION
constexpr const char* kTreeVersion = TAVO_VERSION;
#else
constexpr const char* kTreeVersion = "unknown";
#endif

// This test program's own folder: data folders are locked by a run, and
// another program may run the same tests at once.
const std::string& base() {
  static const std::string path = [] {
    std::string p = ::testing::TempDir() + "tavobar-sim-test-" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

class RemoveBase : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(base()); }
};
const auto* const remove_base = ::testing::AddGlobalTestEnvironment(new RemoveBase);

struct SimRun {
  int status;
  std::string err;
};

// The banner's line on what the simulated network reaches, by default.
constexpr const char* kSealed =
    "tavobar-sim: simulated Wi-Fi: the network reaches this computer only (10.0.2.2 is its loopback; no name "
    "resolves; --internet opens it)\n";

// Runs of the tests take no host ports: several run at once.
constexpr const char* kNoPorts = " --http-port 0 --console-port 0 --iperf-port 0";

// A data folder of this test process.
std::string sim_dir(const std::string& name) { return base() + "sim-" + name; }

SimRun sim(const std::string& args) {
  std::string dir = sim_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string command = std::string(TAVOBAR_SIM) + " --data " + dir + " " + args + kNoPorts + " 2>&1 >/dev/null";
  CommandResult run = run_command(command, false);
  return SimRun{run.status, run.output};
}

std::string test_dir(const std::string& suffix = "") {
  return sim_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A whole run: `input` on its standard input, then closed.
SimResult run(const std::vector<std::string>& args, const std::string& input = "") {
  SimChild child(TAVOBAR_SIM, args);
  std::thread writer([&] {
    child.type(input);
    child.end_input();
  });
  SimResult result = child.finish(false);
  writer.join();
  return result;
}

size_t find(const std::string& text, const std::string& what, size_t from = 0) {
  size_t at = text.find(what, from);
  EXPECT_NE(at, std::string::npos) << "missing \"" << what << "\" in:\n" << text;
  return at == std::string::npos ? from : at;
}

// The simulator in real time with its console on a pipe pair and its keys
// from a named pipe, driven the way a user at the terminal would.
class LiveSim {
 public:
  // `http_port` 0: no port; otherwise with `extra` (--wifi, --api-access).
  explicit LiveSim(const std::string& name, int http_port = 0, const std::vector<std::string>& extra = {}) {
    const std::string dir = sim_dir(name);
    keys_ = dir + "-keys";
    unlink(keys_.c_str());
    EXPECT_EQ(mkfifo(keys_.c_str(), 0600), 0);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      int err = open((dir + "-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      std::vector<std::string> args = {TAVOBAR_SIM,
                                       "--data",
                                       dir,
                                       "--console",
                                       "stdio",
                                       "--input",
                                       keys_,
                                       "--run-for",
                                       "600000",
                                       "--http-port",
                                       std::to_string(http_port),
                                       "--console-port",
                                       "0",
                                       "--iperf-port",
                                       "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TAVOBAR_SIM, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    keys_fd_ = open(keys_.c_str(), O_WRONLY);  // waits for the simulator to open it
    log_ = dir + "-stderr.txt";
  }
  // The log (standard error) so far.
  std::string log() const { return sim_read_file(log_); }
  ~LiveSim() {
    close(to_);
    close(keys_fd_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(from_);
    unlink(keys_.c_str());
  }
  void type(const std::string& bytes) { EXPECT_EQ(write(to_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void key(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(keys_fd_, text.data(), text.size()), ssize_t(text.size()));
  }
  // The console's output up to and including `expected` (the host's guard
  // at most).
  std::string read_until(const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + kHostGuard;
    for (;;) {
      size_t at = seen_.find(expected);
      if (at != std::string::npos) {
        std::string out = seen_.substr(0, at + expected.size());
        seen_.erase(0, at + expected.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      char buffer[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(from_, buffer, sizeof buffer)) <= 0) {
        ADD_FAILURE() << "no \"" << expected << "\" in:\n" << seen_;
        return seen_;
      }
      seen_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, keys_fd_ = -1;
  std::string keys_, seen_, log_;
};

}  // namespace

TEST(Simulator, BootsInBothTimeModes) {
  // Real time: until the boot's last line, however long a slow host (a
  // sanitizer build, a busy machine) takes; then ended by a signal.
  const std::string last = log_line('I', "Loader", "All start hooks returned\r\n");
  for (const bool virtual_time : {true, false}) {
    const char* mode = virtual_time ? "virtual time" : "real time";
    const SimResult boot = virtual_time ? run({"--data", test_dir(), "--virtual-time", "--run-for", "500"})
                                        : SimChild(TAVOBAR_SIM, {"--data", test_dir(), "--no-view"}).finish_after(last);
    EXPECT_EQ(boot.status, virtual_time ? 0 : 128 + SIGTERM) << mode << "\n" << boot.err;
    // The version is the tree's (its tag or commit) as the build read it;
    // "unknown" only for a tree without git (an exported source archive).
    size_t at =
        find(boot.err, log_line('I', "Tessand", std::string("\r\n\tFirmware version:\t") + kTreeVersion + "\r\n"));
    at = find(boot.err, "\r\n\tBuild date:\t\t", at);
    at = find(boot.err, log_line('I', "Tessand", "Boot mode 0\r\n"), at);
    at = find(boot.err, log_line('I', "SvcStartup", "Starting 24 services\r\n"), at);
    size_t started = find(boot.err, log_line('I', "Tessand", "Startup complete\r\n"), at);
    find(boot.err, log_line('I', "Tessand", "Heap in use: "), started);
    at = find(boot.err, log_line('I', "Loader", "Executing system start hooks\r\n"), at);
    find(boot.err, log_line('I', "Loader", "All start hooks returned\r\n"), at);
  }
}

TEST(Simulator, VirtualTimeRunsAreTheSame) {
  // A new chip and card are set up once, and the services save their
  // settings files in a first run as long as the compared ones.
  sim("--virtual-time --run-for 10");
  sim("--virtual-time --run-for 2000");
  EXPECT_EQ(sim("--virtual-time --run-for 2000").err, sim("--virtual-time --run-for 2000").err);
}

TEST(Simulator, LogLevelFiltersTheBootLines) {
  SimRun run = sim("--virtual-time --run-for 10 --log-level warn");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("Startup complete"), std::string::npos) << run.err;
}

// The room's light reaches the light sensor service, and its level the
// status lights, at every boot.
TEST(Simulator, TheScriptedRoomLightSetsTheLightLevel) {
  SimRun run = sim("--virtual-time --run-for 3500 --log-level debug --room-light 0:5,1500:2000");
  EXPECT_EQ(run.status, 0);
  // The sensor is read once a second from its start: the two changes are a
  // period apart, whatever the boot before it took. The new card's own boot
  // writes its files meanwhile, which may hold the sensor's reads back, so
  // the boot after it is the one measured.
  const std::string boot = run.err.substr(find(run.err, "new card partitioned and formatted: OK"));
  const size_t dark = find(boot, " " + log_line('D', "LightSensor", "Light level changed: 10 -> 0\r\n"));
  size_t at = find(boot, log_line('D', "StatusLights", "Light level: 0 (clamped 5), brightness: 5\r\n"), dark);
  const size_t bright = find(boot, " " + log_line('D', "LightSensor", "Light level changed: 0 -> 5\r\n"), at);
  ASSERT_NE(bright, std::string::npos);
  auto time_before = [&](size_t pos) {
    const size_t line = boot.rfind('\n', pos) + 1;
    return std::stol(boot.substr(line, pos - line));
  };
  EXPECT_EQ(time_before(bright) - time_before(dark), 1000);
}

// The front matrix's automatic brightness follows the room's light level
// (25 in the dark, 73 at level 8), and without a battery it stays off.
TEST(Simulator, TheFrontBrightnessFollowsTheRoomLight) {
  SimRun run = sim("--virtual-time --run-for 4500 --log-level debug --room-light 0:5,1500:2000");
  EXPECT_EQ(run.status, 0);
  size_t at = find(run.err, log_line('D', "LightSensor", "Light level changed: 10 -> 0\r\n"));
  at = find(run.err, log_line('D', "FrontDisplaySrv", "Brightness 25 (setting 255, light level 0)\r\n"), at);
  at = find(run.err, log_line('D', "LightSensor", "Light level changed: 0 -> 5\r\n"), at);
  at = find(run.err, log_line('D', "FrontDisplaySrv", "Brightness 43 (setting 255, light level 5)\r\n"), at);
  at = find(run.err, log_line('D', "LightSensor", "Light level changed: 6 -> 7\r\n"), at);
  find(run.err, log_line('D', "FrontDisplaySrv", "Brightness 61 (setting 255, light level 7)\r\n"), at);
  EXPECT_EQ(run.err.find("No battery ready"), std::string::npos);
  SimRun flat = sim("--virtual-time --run-for 500 --log-level debug --no-battery");
  EXPECT_EQ(flat.status, 0);
  find(flat.err, log_line('D', "FrontDisplaySrv", "No battery ready: the matrix stays off\r\n"));
}

// What the amplifier plays goes to a WAV file of its own; without a sound
// device --audio is one line per boot, never a failed run.
TEST(Simulator, TheSoundGoesToAWavFileAndNoSoundDeviceIsNoError) {
  const std::string wav = test_dir(".wav");
  SimRun run = sim("--virtual-time --run-for 500 --audio --audio-out " + wav);
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(wav, std::ios::binary);
  std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(header.size(), 44u);  // nothing plays at boot
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(header.substr(24, 4), std::string("\x62\xAE\x00\x00", 4));  // 44642 Hz
  size_t told = 0, boots = 0;
  for (size_t at = run.err.find("--audio plays nothing"); at != std::string::npos;
       at = run.err.find("--audio plays nothing", at + 1)) {
    ++told;
  }
  for (size_t at = run.err.find("Startup complete"); at != std::string::npos;
       at = run.err.find("Startup complete", at + 1)) {
    ++boots;
  }
  EXPECT_LE(told, boots);
  EXPECT_EQ(sim("--virtual-time --run-for 10 --audio-out /nonexistent-folder/out.wav").status, 2);
}

TEST(Simulator, BadOptionsAreRefused) {
  EXPECT_EQ(sim("--log-level loud").status, 2);
  EXPECT_EQ(sim("--run-for soon").status, 2);
  EXPECT_EQ(sim("--radio-test errors=101").status, 2);
  EXPECT_EQ(sim("--radio-test loud").status, 2);
  SimRun help = sim("--help 2>&1");
  EXPECT_EQ(help.status, 0);
}

TEST(Simulator, NewCardIsPartitionedAndFormattedOnlyOnce) {
  std::filesystem::remove_all(base() + "sim-NewCardIsPartitionedAndFormattedOnlyOnce");
  SimRun first = sim("--virtual-time --run-for 100");
  EXPECT_EQ(first.status, 0);
  find(first.err, "tavobar-sim: new card partitioned and formatted: OK");
  SimRun second = sim("--virtual-time --run-for 100");
  EXPECT_EQ(second.err.find("new card"), std::string::npos);
  EXPECT_EQ(second.err.find("mount failed"), std::string::npos) << second.err;
  // Both partitions hold exFAT, clean to the distribution's checker.
  const std::string card = sim_dir("NewCardIsPartitionedAndFormattedOnlyOnce") + "/card.img";
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(ExfatPeer(card, mbr_partition(card, i).first).valid()) << i;
    EXPECT_EQ(partition_fsck(card, i), "") << i;
  }
}

// The new card comes with the generated interface assets and the web
// page: the console lists them, and the status bar finds every icon.
TEST(Simulator, ANewCardComesWithTheInterfaceAssets) {
  const std::string dir = test_dir();
  const SimResult first = run({"--data", dir, "--virtual-time", "--run-for", "2000"});
  EXPECT_EQ(first.status, 0) << first.err;
  find(first.err, log_line('I', "CardSetup", "Wrote "));
  // The boot after the setup's own.
  const std::string boot = first.err.substr(find(first.err, "new card partitioned and formatted: OK"));
  find(boot, "Startup complete");
  EXPECT_EQ(boot.find("No icon"), std::string::npos) << boot;
  EXPECT_EQ(boot.find("Failed to open file /ext/apps_assets"), std::string::npos) << boot;
  const SimResult listed =
      run({"--data", dir, "--virtual-time", "--console", "stdio"},
          "storage tree /ext/apps_assets\nstorage stat /ext/apps_assets/tavo/sounds/countdown_tick.snd\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const char* file :
       {"status_bar/images/battery_8x18.bin", "status_bar/images/wifi_8x8.bin",
        "gui/animations/wave_invitation_72x16.anim", "tavo/animations/transition_select_72x16.anim",
        "tavo/images/header_tavo_39x16.bin", "tavo/sounds/session_completed.snd",
        "custom/animations/keepout_label_72x16.anim", "web_server/www/index.html", "web_server/www/tavobar.js"}) {
    find(listed.out, std::string("[F] /ext/apps_assets/") + file + " ");
  }
  find(listed.out, "File, size: 5292b");  // 60 ms of 16-bit samples at 44.1 kHz
}

// A card set up before the partitions became exFAT: two FAT32 partitions.
TEST(Simulator, OlderFatCardStillMounts) {
  const std::string dir = sim_dir("OlderFatCardStillMounts");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string card = dir + "/card.img";
  { std::ofstream(card, std::ios::binary); }
  std::filesystem::resize_file(card, 1024ull << 20);
  unsigned char mbr[512] = {};
  const uint32_t parts[2][2] = {{2048, 0x80000}, {2048 + 0x80000, (1024u << 11) - 2048 - 0x80000}};
  for (int i = 0; i < 2; i++) {
    unsigned char* e = mbr + 446 + 16 * i;
    e[4] = 0x0C;
    for (int k = 0; k < 4; k++) {
      e[8 + k] = static_cast<unsigned char>(parts[i][0] >> (8 * k));
      e[12 + k] = static_cast<unsigned char>(parts[i][1] >> (8 * k));
    }
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  {
    std::fstream f(card, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
  }
  for (const auto& p : parts) {
    std::string mkfs = "mkfs.fat -F 32 --offset " + std::to_string(p[0]) + " '" + card + "' " +
                       std::to_string(p[1] / 2) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(mkfs.c_str()), 0) << mkfs;
  }
  SimRun run = sim("--virtual-time --run-for 100");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("new card"), std::string::npos);
  EXPECT_EQ(run.err.find("[Storage]"), std::string::npos) << run.err;  // no mount or check failure
  EXPECT_EQ(partition_fsck(card, 1), "");
}

TEST(Simulator, InputFileReportsUnknownLinesAndGoesOn) {
  const std::string input = base() + "sim-input-keys.txt";
  {
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("ok click\nswitch 2\nwiggle left\nup click\n", f);
    std::fclose(f);
  }
  SimRun run = sim("--virtual-time --run-for 300 --input " + input + " </dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  find(run.err, "tavobar-sim: unknown input line 'wiggle left' ignored\n");
  EXPECT_EQ(run.err.find("unknown input line 'ok click'"), std::string::npos);
  EXPECT_EQ(sim("--input " + base() + "no-such-keys --run-for 10").status, 2);
  FILE* p = popen((std::string(TAVOBAR_SIM) + " --help").c_str(), "r");
  std::string help;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) help.append(buffer, n);
  pclose(p);
  find(help, "--input FILE");
  find(help, "Up/Down arrows: menu up/down (encoder -1/+1; the same as --input's and the\nAPI's \"up\" and \"down\")");
}

// The link is up with its channels open: key reports of the co-processor
// reach the input service, and the co-processor's console answers.
TEST(Simulator, KeysReachTheInputServiceAndTheCoprocessorConsoleAnswers) {
  LiveSim sim("live");
  sim.read_until("\r\n>: ");
  sim.type("input dump\r");
  sim.read_until("Press CTRL+C to stop\r\n");
  sim.key("ok click");
  EXPECT_EQ(sim.read_until("key: InputKeyOk type: InputTypeRelease\r\n"),
            "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
            "key: InputKeyOk type: InputTypeRelease\r\n");
  sim.key("switch 3");
  find(sim.read_until("key: InputKeyApps type: InputTypeRelease\r\n"), "key: InputKeyApps type: InputTypePress\r\n");
  sim.type("\x03");
  sim.read_until("\r\n>: ");
  sim.type("sl_cli\r");
  sim.read_until("917>: ");
  sim.type("version\r");
  find(sim.read_until("917>: "), "version\r\n2.10.0-sim\r\n");
  sim.type("exit\r");
  sim.read_until("\r\n>: ");
  sim.type("echo back\r");
  find(sim.read_until("\r\n>: "), "back\r\n");
}

// ---- The simulator as a user meets it --------------------------------------

// The boot log's lines, each whole: nothing of the console's output inside
// one. A prompt waiting for input goes out once the console has been quiet
// for a moment, so a log line may follow it on its line.
void expect_whole_log_lines(const std::string& both) {
  const std::string info = "[I][";  // an Info line's level
  for (size_t at = both.find(info); at != std::string::npos; at = both.find(info, at + 1)) {
    const size_t start = both.rfind('\n', at);
    std::string head = both.substr(start + 1, at - start - 1);
    if (head.starts_with(">: ")) head.erase(0, 3);
    EXPECT_EQ(head.find_first_not_of("0123456789 "), std::string::npos) << "a log line begins mid-line: " << head;
  }
}

// The log's colours only where someone looks at them: on a terminal each
// line carries its level's colour, in a pipe it is plain.
TEST(Simulator, LogHasColoursOnlyOnATerminal) {
  const SimRun piped = sim("--virtual-time --run-for 500");
  find(piped.err, " " + log_line('I', "Tessand", "Boot mode 0\r\n"));
  EXPECT_EQ(piped.err.find('\033'), std::string::npos) << piped.err;

  int terminal = -1, far_end = -1;
  ASSERT_EQ(openpty(&terminal, &far_end, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(far_end, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(far_end, TCSANOW, &raw), 0);
  const std::string dir = test_dir("-terminal");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(far_end, STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execl(TAVOBAR_SIM, TAVOBAR_SIM, "--data", dir.c_str(), "--virtual-time", "--run-for", "500", "--http-port", "0",
          "--console-port", "0", "--iperf-port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(far_end);
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + kHostGuard;
  for (char buffer[4096]; std::chrono::steady_clock::now() < until;) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the simulator has ended: the terminal hangs up
    seen.append(buffer, static_cast<size_t>(n));
  }
  int status = -1;
  waitpid(pid, &status, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  find(seen, " \033[0;32m[I][Tessand] \033[0mBoot mode 0\r\n");
}

TEST(Simulator, OneRunPerDataFolder) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  SimChild first(TAVOBAR_SIM, {"--data", dir, "--virtual-time", "--console", "stdio"});
  ASSERT_TRUE(first.until("\r\n>: ")) << first.seen().err;
  const SimResult second = run({"--data", dir, "--virtual-time", "--run-for", "10"});
  EXPECT_EQ(second.status, 2);
  find(second.err, "tavobar-sim: data folder '" + dir + "' is in use by another run (process " +
                       std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(second.err.find("[Tessand]"), std::string::npos) << "the second run booted";
  EXPECT_EQ(first.finish().status, 0);
  EXPECT_EQ(run({"--data", dir, "--virtual-time", "--run-for", "10"}).status, 0);
}

// The firmware's child ends with the simulator, however that ends.
TEST(Simulator, TheFirmwareEndsWithItsParent) {
  for (int signal : {SIGKILL, SIGTERM}) {
    const std::string dir = test_dir(std::to_string(signal));
    SimChild sim(TAVOBAR_SIM, {"--data", dir, "--virtual-time", "--console", "stdio"});
    ASSERT_TRUE(sim.until("\r\n>: ")) << sim.seen().err;
    std::string children;
    std::ifstream(std::string("/proc/") + std::to_string(sim.pid()) + "/task/" + std::to_string(sim.pid()) +
                  "/children") >>
        children;
    const pid_t firmware = std::stoi(children);
    kill(sim.pid(), signal);
    const SimResult ended = sim.finish();
    EXPECT_EQ(ended.status, signal == SIGTERM ? 128 + SIGTERM : -1);
    // Gone, or a zombie waiting for init: nothing holds the card any more.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      std::string state;
      std::ifstream stat("/proc/" + std::to_string(firmware) + "/stat");
      std::string skip;
      gone = !(stat >> skip >> skip >> state) || state == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "signal " << signal << ": the firmware's child " << firmware << " still runs";
    EXPECT_EQ(run({"--data", dir, "--virtual-time", "--run-for", "10"}).status, 0) << signal;
  }
}

TEST(Simulator, AFolderOrStateFileThatCannotBeWrittenIsAnErrorAtStart) {
  const std::string base = test_dir();
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/state-folder/option_bytes.bin");
  write_file(base + "/a-file", "");
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {base + "/a-file", "tavobar-sim: data folder '" + base + "/a-file' is not a folder\n"},
      {base + "/a-file/below", "tavobar-sim: cannot make data folder '" + base + "/a-file/below': Not a directory\n"},
      {base + "/state-folder",
       "tavobar-sim: cannot write chip state file '" + base + "/state-folder/option_bytes.bin': not a file\n"},
  };
  for (const Case& c : cases) {
    const SimResult r = run({"--data", c.data, "--virtual-time", "--no-restart"});
    EXPECT_EQ(r.status, 2) << c.data;
    EXPECT_EQ(r.err, c.message);  // said once, and nothing booted
  }
}

TEST(Simulator, StateFilesOfTheWrongSizeOrContentAreReported) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  write_file(dir + "/uid.bin", "12345");
  write_file(dir + "/backup.bin", std::string(std::filesystem::file_size(dir + "/backup.bin"), 'x'));
  const SimResult r = run({"--data", dir, "--virtual-time", "--run-for", "10"});
  EXPECT_EQ(r.status, 0);
  find(r.err, "host chip: " + dir + "/uid.bin held 5 bytes, not 12: replaced by a fresh one\n");
  find(r.err, "host chip: backup.bin held no backup domain: the domain starts from its reset state\n");
  EXPECT_EQ(std::filesystem::file_size(dir + "/uid.bin"), 12u);
}

// A first start cut short leaves no half card: the next start sets it up
// again. A card whose /ext lost its file system is made again by "storage
// mkfs /".
TEST(Simulator, AnInterruptedFirstStartIsSetUpAgainAndABrokenCardIsRepaired) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir + "/card.img.new", std::string(4096, 'x'));  // what a setup cut short leaves
  SimResult first = run({"--data", dir, "--virtual-time", "--run-for", "500"});
  EXPECT_EQ(first.status, 0);
  size_t at =
      find(first.err, "tavobar-sim: the new card's setup did not complete at an earlier start: setting it up again\n");
  at = find(first.err, "tavobar-sim: new card partitioned and formatted: OK\n", at);
  EXPECT_FALSE(std::filesystem::exists(dir + "/card.img.new"));
  EXPECT_EQ(first.err.find("mount failed", at), std::string::npos) << first.err;

  // /ext's boot sector gone: its partition starts where the table says.
  {
    std::fstream card(dir + "/card.img", std::ios::in | std::ios::out | std::ios::binary);
    uint8_t entry[16];
    card.seekg(446 + 16);
    card.read(reinterpret_cast<char*>(entry), sizeof entry);
    const uint32_t lba = entry[8] | entry[9] << 8 | entry[10] << 16 | uint32_t{entry[11]} << 24;
    card.seekp(std::streamoff{lba} * 512);
    card.write(std::string(4096, '\0').data(), 4096);
  }
  const SimResult broken = run({"--data", dir, "--virtual-time", "--run-for", "500"});
  find(broken.err, log_line('E', "Storage", "External mount failed"));

  const SimResult repair = run({"--data", dir, "--virtual-time", "--console", "stdio"}, "storage mkfs /\ny");
  EXPECT_EQ(repair.status, 0) << repair.err;
  at = find(repair.out, "Filesystem was successfully created.\r\nRebooting...\r\n");
  at = find(repair.err, "tavobar-sim: reset (cause 1), booting again\n");
  EXPECT_EQ(repair.err.find("mount failed", at), std::string::npos) << repair.err.substr(at);
  const SimResult after = run({"--data", dir, "--virtual-time", "--run-for", "500"});
  EXPECT_EQ(after.err.find("mount failed"), std::string::npos) << after.err;
}

// A card image cut short (a copy that stopped) can be neither mounted nor
// formatted: the start says so, names the image and how to start a new
// card, and stops instead of booting into the card's warning for ever.
TEST(Simulator, ACardImageCutShortIsRefusedAtStartWithTheWayToANewCard) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir));
  const std::string image = dir + "/card.img";
  for (const uintmax_t size : {uintmax_t{100} << 20, uintmax_t{4096}}) {
    std::filesystem::resize_file(image, size);
    const SimResult cut = run({"--data", dir, "--virtual-time", "--run-for", "30000"});
    EXPECT_EQ(cut.status, 2) << cut.err;
    const std::string told =
        "tavobar-sim: the card image '" + image + "' holds " + std::to_string(size >> 20) + " MiB, but ";
    find(cut.err, told);
    find(cut.err, "To start with a new card, remove it (rm '" + image + "') and start again");
    EXPECT_EQ(cut.err.find("Startup complete"), std::string::npos) << cut.err;
  }
  // As it says: a new card, set up at the next start.
  std::filesystem::remove(image);
  const SimResult fresh = run({"--data", dir, "--virtual-time", "--run-for", "500"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  const size_t set_up = find(fresh.err, "tavobar-sim: new card partitioned and formatted: OK\n");
  EXPECT_EQ(fresh.err.find("mount failed", set_up), std::string::npos) << fresh.err.substr(set_up);
}

TEST(Simulator, OptionValuesAreChecked) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--data", "--virtual-time"}, "tavobar-sim: --data needs a value, not the option '--virtual-time'\n"},
      {{"--data", dir, "--input", "--run-for"}, "tavobar-sim: --input needs a value, not the option '--run-for'\n"},
      {{"--data", dir, "--heap-size", "99999999999999"},
       "tavobar-sim: bad --heap-size '99999999999999' (65536 to 268435456 bytes)\n"},
      {{"--data", dir, "--heap-size", "8000000000"},
       "tavobar-sim: bad --heap-size '8000000000' (65536 to 268435456 bytes)\n"},
      {{"--data", dir, "--card-size", "100"},
       "tavobar-sim: bad --card-size '100' (320 to 2097152 MiB: the backup partition alone takes 256)\n"},
      {{"--data", dir, "--run-for", "-5"}, "tavobar-sim: --run-for needs a value, not the option '-5'\n"},
      {{"--data", dir, "--run-for", "abc"},
       "tavobar-sim: bad --run-for 'abc' (milliseconds of device time, such as 60000)\n"},
      {{"--data", dir, "--log-level", "loud"},
       "tavobar-sim: unknown log level 'loud' (none, error, warn, info, debug or trace)\n"},
      // One line from getopt and one to the list, not the whole list.
      {{"--data", dir, "--bogus"},
       std::string(TAVOBAR_SIM) + ": unrecognized option '--bogus'\ntavobar-sim: --help lists the options\n"},
      {{"--data", dir, "stray"}, "tavobar-sim: unexpected argument 'stray' (--help lists the options)\n"},
      {{"--data", dir, "--room-light", "0:5,x:20"},
       "tavobar-sim: bad --room-light: bad step 'x:20' (MS:LUX, lux 0 to 40000)\n"},
      {{"--data", dir, "--room-light", "0:40001"},
       "tavobar-sim: bad --room-light: bad step '0:40001' (MS:LUX, lux 0 to 40000)\n"},
      {{"--data", dir, "--room-light", "1500:5,0:20"},
       "tavobar-sim: bad --room-light: step '0:20' comes before the one before it\n"},
      {{"--data", dir, "--input", ::testing::TempDir()},
       "tavobar-sim: --input '" + ::testing::TempDir() + "' is not a file or named pipe\n"},
  };
  for (const Case& c : cases) {
    const SimResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "a refused start wrote nothing";
  EXPECT_FALSE(std::filesystem::exists("--virtual-time"));
  EXPECT_EQ(run({"--data", dir, "--card-size", "320", "--virtual-time", "--run-for", "10"}).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir + "/card.img"), 320ull << 20);
}

// A script on standard input: LF or CR LF ends a line, the last line runs
// without one, and the end of the input ends the run; so does "exit".
TEST(Simulator, AScriptedConsoleEndsItsLinesWithLfAndEndsTheRunAtItsEnd) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  const SimResult script =
      run({"--data", dir, "--virtual-time", "--console", "stdio"}, "uptime\necho hi\r\necho one\necho last");
  EXPECT_EQ(script.status, 0) << script.err;
  size_t at = find(script.out, ">: uptime\r\nUptime: 00d 00h 00m ");
  at = find(script.out, ">: echo hi\r\nhi\r\n", at);
  at = find(script.out, ">: echo one\r\none\r\n", at);
  at = find(script.out, ">: echo last\r\nlast\r\n", at);
  find(script.out, ">: ^D\r\n", at);
  // The log is let out to its last line before the end.
  EXPECT_NE(script.err.rfind(log_line('I', "CliStdio", "Console closed\r\n")), std::string::npos) << script.err;

  const SimResult exited = run({"--data", dir, "--virtual-time", "--console", "stdio"}, "echo a\nexit\necho never\n");
  EXPECT_EQ(exited.status, 0);
  find(exited.out, ">: exit\r\n");
  EXPECT_EQ(exited.out.find("never"), std::string::npos) << exited.out;

  // With --run-for the end of the console is not the end of the run.
  const SimResult timed = run({"--data", dir, "--virtual-time", "--console", "stdio", "--run-for", "3000"}, "echo a\n");
  EXPECT_EQ(timed.status, 0);
  find(timed.err, "Console closed");
}

// A payload is bytes: a chunk upload through a script keeps its line feeds
// and carriage returns, and takes no byte of what follows.
TEST(Simulator, AScriptedChunkKeepsItsLineEnds) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  const SimResult r = run({"--data", dir, "--virtual-time", "--console", "stdio"},
                          "storage write_chunk /ext/lf.txt 6\na\nb\nc\necho after lf\n"
                          "storage write_chunk /ext/crlf.txt 6\r\na\r\nb\r\necho after crlf\r\n"
                          "storage read /ext/lf.txt\nstorage read /ext/crlf.txt\n");
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = find(r.out, ">: echo after lf\r\nafter lf\r\n");
  at = find(r.out, ">: echo after crlf\r\nafter crlf\r\n", at);
  at = find(r.out, "Size: 6\r\na\nb\nc\n", at);
  find(r.out, "Size: 6\r\na\r\nb\r\n", at);
}

// A new chip resets once at its first boot (its option bytes load), before
// its console is up: every line piped into that start still reaches the
// shell, with a card set up first and without one.
TEST(Simulator, EveryLinePipedIntoANewFoldersFirstStartReachesTheShell) {
  for (const char* card : {"none", "sdhc"}) {
    const std::string dir = test_dir(std::string("-") + card);
    const SimResult r = run({"--data", dir, "--card", card, "--virtual-time", "--console", "stdio"},
                            "echo one\necho two\necho three\n");
    EXPECT_EQ(r.status, 0) << card << r.err;
    size_t at = find(r.out, ">: echo one\r\none\r\n");
    at = find(r.out, ">: echo two\r\ntwo\r\n", at);
    find(r.out, ">: echo three\r\nthree\r\n", at);
  }
}

// Seconds since 1970 of the console's "date" answer ("2026-12-16 17:33:28 3").
long long shown_date(const std::string& out) {
  const size_t at = find(out, ">: date\r\n");
  tm t{};
  if (std::sscanf(out.c_str() + at + 9, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6) {
    ADD_FAILURE() << "no date in:\n" << out;
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t));
}

// A user's new folder has the clock of a device set at its factory: the
// RTC keeps local time, so the computer's time in the device's default zone
// (+04:00); tests in virtual time keep its fixed start.
TEST(Simulator, ANewFoldersClockShowsTheComputersTimeInRealTime) {
  const SimResult live = run({"--data", test_dir("-live"), "--console", "stdio"}, "date\n");
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_NEAR(static_cast<double>(shown_date(live.out)), static_cast<double>(std::time(nullptr) + 4 * 3600), 120)
      << live.out;
  const SimResult fixed = run({"--data", test_dir("-virtual"), "--virtual-time", "--console", "stdio"}, "date\n");
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_LT(shown_date(fixed.out) - 1'735'689'600, 60) << fixed.out;  // 2025-01-01 00:00:00
}

// A script that ends while a command runs until Ctrl+C (or inside the
// nested Matter shell, or the co-processor's console): its end ends what
// runs, then the shell, and so the run.
TEST(Simulator, AScriptEndingInACommandThatRunsUntilCtrlCEndsTheRun) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  const struct {
    const char* script;
    const char* running;  // what shows while the command runs
  } cases[] = {
      {"echo a\ninput dump\n", ">: input dump\r\nPress CTRL+C to stop\r\n"},
      {"log", ">: log\r\nCurrent log level: info\r\n"},
      {"matter\n", "matter>: ^D\r\n"},
      // Inside the co-processor's console: its last answer still comes.
      {"@3000 sl_cli\nversion\n", "917>: version\r\n2.10.0-sim\r\n"},
  };
  for (const auto& c : cases) {
    const SimResult r = run({"--data", dir, "--virtual-time", "--console", "stdio"}, c.script);
    EXPECT_EQ(r.status, 0) << c.script << r.err;
    const size_t at = find(r.out, c.running);
    find(r.out, ">: ^D\r\n", at);
    EXPECT_NE(r.err.rfind(log_line('I', "CliStdio", "Console closed\r\n")), std::string::npos) << c.script << r.err;
  }
}

// Three megabytes through the console's reader, a character at a time: the
// longest of the simulator's tests (a third of a minute under the
// sanitizers), and minutes on a machine that runs two suites at once: its
// guard counts from the last input the run took.
TEST(Simulator, ALineOfThreeMegabytesIsRefusedAndTheShellGoesOn) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  const SimResult r = run({"--data", dir, "--virtual-time", "--console", "stdio"},
                          "echo " + std::string(3 * 1024 * 1024, 'z') + "\necho alive\n");
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = find(r.out, "line too long: at most 4096 characters; the rest is dropped and the line will not run");
  at = find(r.out, "line not run: longer than 4096 characters", at);
  find(r.out, ">: echo alive\r\nalive\r\n", at);
  EXPECT_EQ(r.err.find("CRASH"), std::string::npos) << r.err;
}

// Log and console on one descriptor: neither splits the other's lines.
TEST(Simulator, LogAndConsoleShareATerminalLineByLine) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  // The desktop asks the loader after its fade: the next line waits for it,
  // and comes before the power service reports its source at about 1 s.
  FILE* p = popen(("printf 'loader open Foo\\n@700 help\\n' | " + std::string(TAVOBAR_SIM) + " --data " + dir +
                   " --virtual-time --console stdio" + kNoPorts + " 2>&1")
                      .c_str(),
                  "r");
  std::string both;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) both.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  find(both, "Application \"Foo\" not found");
  expect_whole_log_lines(both);
}

// "up" and "down" mean one move wherever they are sent: a key script's
// line and the API's key of the same word reach the firmware as the same
// key (the encoder's -1 for "up", the firmware's Down key).
TEST(Simulator, AKeyScriptAndTheApiMoveTheSameWayForTheSameWord) {
  std::filesystem::remove_all(test_dir());
  const int port = free_port();
  LiveSim sim(::testing::UnitTest::GetInstance()->current_test_info()->name(), port,
              {"--wifi", "Tavobar Sim=tavobar-sim", "--api-access", "open"});
  const auto deadline = std::chrono::steady_clock::now() + kHostGuard;
  while (sim.log().find("IP: 10.0.2.15") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(sim.log().find("IP: 10.0.2.15"), std::string::npos) << sim.log();
  sim.type("input dump\n");
  sim.read_until("Press CTRL+C to stop");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/input?key=";
  for (const auto& [word, key] : {std::pair<std::string, std::string>{"up", "InputKeyDown"}, {"down", "InputKeyUp"}}) {
    const std::string press = "key: " + key + " type: InputTypePress\r\n";
    sim.key(word + " click");
    const std::string by_script = sim.read_until(press);
    const CommandResult api = run_command(host_guard_timeout() + "curl -s -X POST '" + url + word + "'", false);
    EXPECT_EQ(api.output, "{\"result\":\"OK\"}\n") << word;
    const std::string by_api = sim.read_until(press);
    // Each the one press since the last: the same key both ways.
    for (const std::string& seen : {by_script, by_api}) {
      EXPECT_EQ(seen.find("InputTypePress"), seen.rfind("InputTypePress")) << word << ": " << seen;
    }
  }
}

// Ctrl+C reaches openssl as well while a new folder's factory files are
// made (here an openssl that ends itself so): the start ends as on Ctrl+C
// and says it was interrupted, not that openssl is broken; the next start
// makes them.
TEST(Simulator, CtrlCWhileOpensslMakesTheFactoryFilesEndsTheStartAndSaysSo) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const std::string bin = dir + "-bin";
  std::filesystem::create_directories(bin);
  write_file(bin + "/openssl", "#!/bin/sh\nkill -INT $$\n");
  std::filesystem::permissions(bin + "/openssl", std::filesystem::perms::owner_all);
  const std::string start = std::string(TAVOBAR_SIM) + " --data " + dir + " --virtual-time --run-for 100" + kNoPorts;
  const CommandResult cut = run_command("PATH=" + bin + ":$PATH " + start + " </dev/null 2>&1 >/dev/null", false);
  EXPECT_EQ(cut.status, 130) << cut.output;
  find(cut.output,
       "tavobar-sim: interrupted while making the device's cloud identity; the next start makes it again\n");
  EXPECT_EQ(cut.output.find("openssl failed"), std::string::npos) << cut.output;
  const CommandResult again = run_command(start + " </dev/null 2>&1 >/dev/null", false);
  EXPECT_EQ(again.status, 0) << again.output;
  find(again.output, "tavobar-sim: new card partitioned and formatted: OK");
  EXPECT_EQ(again.output.find("no update key"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("no cloud identity"), std::string::npos) << again.output;
}

// The card image grows as the card is written: a full disk on this
// computer is named as such, not only as a file the card could not take.
TEST(Simulator, AFullDiskDuringANewCardsSetupIsNamed) {
  if (getuid() != 0 || run_command("unshare -m true").status != 0) GTEST_SKIP() << "needs root for a small tmpfs";
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const CommandResult r = run_command("unshare -m sh -c 'mount -t tmpfs -o size=2m tmpfs " + dir + " && " +
                                          TAVOBAR_SIM + " --data " + dir + "/d --card-size 320 --virtual-time" +
                                          " --run-for 100" + kNoPorts + " </dev/null 2>&1 >/dev/null'",
                                      false);
  EXPECT_EQ(r.status, 3) << r.output;
  find(r.output, "chip: cannot write the card image: No space left on device (this computer's disk is full)\n");
  find(r.output, "(no space left on this computer's disk for the card image)\n");
}

// In virtual time a named pipe holds the clock until its first line, so a
// script that starts the simulator and then writes gets its keys in, however
// late it writes: here well after the run's 300 ms would have gone by.
TEST(Simulator, InVirtualTimeANamedPipeHoldsTheRunUntilItsFirstLine) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run({"--data", dir, "--virtual-time", "--run-for", "10"}).status, 0);  // the new card's setup first
  const std::string keys = dir + "-keys";
  unlink(keys.c_str());
  ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
  SimChild child(TAVOBAR_SIM,
                 {"--data", dir, "--virtual-time", "--run-for", "300", "--console", "stdio", "--input", keys});
  child.type("@100 input dump\n");
  // The banner is out before the keys are read: the run has started. An
  // unheld run ends within a fraction of a second from here.
  ASSERT_TRUE(child.until("tavobar-sim: simulated Wi-Fi: the network reaches")) << child.seen().err;
  EXPECT_TRUE(child.runs_for(3000)) << "the run ended before its first line\n" << child.seen().err;
  // Not blocking: a pipe whose run has ended has no reader left.
  const int writer = open(keys.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(writer, 0) << "no reader: " << strerror(errno);
  const std::string line = "@150 ok click\n";  // released 100 ms later, inside the run
  if (writer >= 0) {
    EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(writer);
  }
  const SimResult r = child.finish();
  unlink(keys.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // The line's click, whole.
  find(r.out,
       "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
       "key: InputKeyOk type: InputTypeRelease\r\n");
}

TEST(Simulator, InputLinesAreEscapedAndTheLastOneIsRead) {
  const std::string dir = test_dir();
  const std::string input = test_dir("-keys");
  constexpr char kLines[] = "switch 2\n\x01od\0d\x1b[2J\nwiggle";
  write_file(input, std::string(kLines, sizeof kLines - 1));
  const SimResult r = run({"--data", dir, "--virtual-time", "--run-for", "300", "--input", input});
  EXPECT_EQ(r.status, 0);
  find(r.err, "tavobar-sim: unknown input line '\\x01od\\x00d\\x1B[2J' ignored\n");
  find(r.err, "tavobar-sim: unknown input line 'wiggle' ignored\n");
}

// Three clicks written at once are three clicks, one after the other.
TEST(Simulator, ClicksAreQueuedOneAfterTheOther) {
  const std::string dir = test_dir();
  const std::string keys = test_dir("-keys");
  write_file(keys, "@1000 ok click\nok click\nback click");
  const SimResult r = run({"--data", dir, "--virtual-time", "--run-for", "2000", "--console", "stdio", "--input", keys},
                          "@500 input dump\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ok =
      "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
      "key: InputKeyOk type: InputTypeRelease\r\n";
  find(r.out, "Press CTRL+C to stop\r\n" + ok + ok +
                  "key: InputKeyBack type: InputTypePress\r\nkey: InputKeyBack type: InputTypeShort\r\n"
                  "key: InputKeyBack type: InputTypeRelease\r\n");
}

// ---- Runs that are the same every time ---------------------------------------

constexpr const char* kUid = "0123456789abcdef01234567";

// One scripted session: boot, keys at their times, console commands at theirs.
SimResult scripted_session(const std::string& dir) {
  const std::string keys = dir + "-keys";
  write_file(keys, "@1000 ok click\nok click\nswitch 3\n@1800 up click\n");
  return run(
      {"--data", dir, "--uid", kUid, "--virtual-time", "--run-for", "3000", "--console", "stdio", "--input", keys},
      "@500 uptime\n@600 input dump\n@2500 \x03\n@2600 echo done\n");
}

TEST(Simulator, TheSameScriptedSessionRunsTheSameFiveTimes) {
  std::vector<SimResult> runs;
  for (int i = 0; i < 5; ++i) {
    const std::string dir = test_dir(std::to_string(i));
    std::filesystem::remove_all(dir);
    runs.push_back(scripted_session(dir));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  }
  const std::string& out = runs[0].out;
  size_t at = find(out, ">: uptime\r\nUptime: 00d 00h 00m 00s");
  at = find(out, "Press CTRL+C to stop\r\n", at);
  const std::string ok =
      "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
      "key: InputKeyOk type: InputTypeRelease\r\n";
  at = find(out, ok + ok + "key: InputKeyApps type: InputTypePress\r\n", at);
  at = find(out, "key: InputKeyDown type: InputTypePress\r\n", at);  // "up": a menu's highlight up
  find(out, ">: echo done\r\ndone\r\n", at);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(runs[i].err, runs[0].err) << "run " << i << "'s log differs";
    EXPECT_EQ(runs[i].out, runs[0].out) << "run " << i << "'s console differs";
  }
}

// Lines without times come at device times of the run's own (after the
// device takes its console), never when the host read them: the same
// input over copies of one folder gives the same output, byte for byte.
TEST(Simulator, UntimedConsoleLinesGiveTheSameOutputOverCopiesOfOneFolder) {
  const std::string model = test_dir("-model");
  std::filesystem::remove_all(model);
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, model));
  std::vector<SimResult> runs;
  for (int i = 0; i < 5; ++i) {
    const std::string dir = test_dir(std::to_string(i));
    std::filesystem::remove_all(dir);
    const CommandResult copied = run_command("cp -a --sparse=always '" + model + "' '" + dir + "'");
    ASSERT_EQ(copied.status, 0) << copied.output;
    runs.push_back(run({"--data", dir, "--virtual-time", "--console", "stdio"}, "uptime\r\necho one\r\nfree\r\n"));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  }
  size_t at = find(runs[0].out, ">: uptime\r\nUptime: 00d 00h 00m 00s");
  at = find(runs[0].out, ">: echo one\r\none\r\n", at);
  find(runs[0].out, "Minimum heap size: ", at);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(runs[i].out, runs[0].out) << "run " << i << "'s console differs";
    EXPECT_EQ(runs[i].err, runs[0].err) << "run " << i << "'s log differs";
  }
}

// A script's times are the run's: a reset does not play a key file again
// from its start (its first line comes once), a later line comes at its run
// time in the next boot, as does a console line, and --run-for ends the
// whole run. Leaving Ble PER Test (Back at 2.5 s) restarts the device.
TEST(Simulator, AnInputScriptGoesOnOverABootThatResets) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir));
  const std::string keys = test_dir("-keys");
  write_file(keys, "@1000 first-line\n@2500 back click\n@5000 second-line\n@7900 last-line\n@8100 after-the-end\n");
  SimChild child(TAVOBAR_SIM,
                 {"--data", dir, "--virtual-time", "--run-for", "8000", "--console", "stdio", "--input", keys});
  child.type("@1500 loader open ble_per_test\n");
  ASSERT_TRUE(child.until("booting again")) << child.seen().err;
  // The next boot's console: at 7990 ms of the run, some 5 s into the boot.
  child.type("@7990 uptime\n@8500 echo too-late\n");
  const SimResult r = child.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string reset_line = "tavobar-sim: reset (cause 1), booting again\n";
  const size_t reset = find(r.err, reset_line);
  EXPECT_EQ(r.err.find("booting again", reset + reset_line.size()), std::string::npos) << r.err;
  const std::string first = "unknown input line 'first-line' ignored";
  const size_t once = find(r.err, first);
  EXPECT_LT(once, reset);
  EXPECT_EQ(r.err.find(first, once + 1), std::string::npos) << r.err;
  const size_t second = find(r.err, "unknown input line 'second-line' ignored", reset);
  find(r.err, "unknown input line 'last-line' ignored", second);
  EXPECT_EQ(r.err.find("after-the-end"), std::string::npos) << r.err;
  find(r.out, ">: uptime\r\nUptime: 00d 00h 00m 05s");
  EXPECT_EQ(r.out.find("too-late"), std::string::npos) << r.out;
}

// A time before a line puts it there in device time: uptime at 61.5 s.
TEST(Simulator, ScriptLinesComeAtTheirDeviceTimes) {
  const std::string dir = test_dir();
  const SimResult r =
      run({"--data", dir, "--virtual-time", "--run-for", "62000", "--console", "stdio"}, "@61500 uptime\n");
  EXPECT_EQ(r.status, 0) << r.err;
  find(r.out, ">: uptime\r\nUptime: 00d 00h 01m 01s");
}

TEST(Simulator, TheUniqueIdOfANewFolderCanBeGiven) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run({"--data", dir, "--uid", kUid, "--virtual-time", "--run-for", "10"}).status, 0);
  std::ifstream file(dir + "/uid.bin", std::ios::binary);
  const std::string uid((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(uid, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67", 12));
  EXPECT_EQ(run({"--data", dir, "--uid", kUid, "--virtual-time", "--run-for", "10"}).status, 0);
  const SimResult other = run({"--data", dir, "--uid", "ffffffffffffffffffffffff", "--run-for", "10"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, "tavobar-sim: the chip of data folder '" + dir +
                           "' already has another unique id; --uid is for a new one\n");
  EXPECT_EQ(run({"--data", dir, "--uid", "12345"}).err, "tavobar-sim: bad --uid '12345' (24 hex digits)\n");
}

// The Matter service runs at every boot: its console shows the switch and
// the co-processor's pairing codes, the same codes at every boot of a chip.
TEST(Simulator, TheMatterConsoleShowsTheCoprocessorsCodesAndSwitch) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const std::string script = "matter\ncomm\nswitch on\nexit\nmatter\nexit\nmatter fabrics\n";
  std::string codes;
  for (int boot = 0; boot < 2; ++boot) {
    const SimResult r = run({"--data", dir, "--uid", kUid, "--virtual-time", "--console", "stdio"}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = find(r.out, ">: matter\r\n");
    at = find(r.out, "  \033[31mOFF\033[0m\r\n", at);
    at = find(r.out, "matter>: comm\r\nManual pairing code : ", at);
    const size_t end = find(r.out, "Ready to pair for   : 900 seconds\r\n", at);
    if (boot == 0) codes = r.out.substr(at, end - at);
    EXPECT_EQ(r.out.substr(at, end - at), codes) << "boot " << boot;
    EXPECT_NE(codes.find("QR code payload     : MT:"), std::string::npos) << codes;
    // The switch set in the first sub-shell greets the second.
    at = find(r.out, "  \033[32mON\033[0m\r\n", end);
    find(r.out, ">: matter fabrics\r\ndevice is not commissioned to any fabric\r\n", at);
    find(r.err, log_line('I', "MatterSrv", "QR code: MT:"));
  }
}

TEST(Simulator, ALowBatteryBootsGoesLowAndUsbPowerBringsItBack) {
  const std::string script = test_dir("-power");
  write_file(script, "@5000 usb plug\n");
  SimRun run = sim("--virtual-time --run-for 8000 --log-level debug --battery 15 --no-usb --power-input " + script);
  EXPECT_EQ(run.status, 0);
  size_t at = find(run.err, log_line('I', "Power", "Running event loop\r\n"));
  at = find(run.err, log_line('D', "Power", "Battery state transition: Normal -> Low\r\n"), at);
  at = find(run.err, "\tVbus present\r\n", at);
  find(run.err, log_line('D', "Power", "Battery state transition: Low -> Normal\r\n"), at);
  EXPECT_EQ(sim("--virtual-time --run-for 10 --no-usb --no-battery").status, 2);
  EXPECT_EQ(sim("--virtual-time --run-for 10 --battery 101").status, 2);
  EXPECT_EQ(sim("--virtual-time --run-for 10 --usb-pd 48v").status, 2);
}

TEST(Simulator, ThePowerCommandShowsTheModelsFigures) {
  SimResult r = run({"--data", test_dir(), "--virtual-time", "--run-for", "4000", "--console", "stdio", "--no-view",
                     "--usb-pd", "5-9-pps", "--battery", "50"},
                    "@3000 power info\n@3100 power pd_info\n");
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = find(r.out, "state                         : charging\r\n");
  at = find(r.out, "USB.voltage                   : 9000 mV\r\n", at);
  at = find(r.out, "PD.voltage                    : 9000 mV\r\n", at);
  find(r.out, "PD.cap_3                      : PPS 3300-11000 mV 3000 mA\r\n", at);
}

// The slide switch and the console's "loader open" both reach the desktop,
// which asks the loader. Start ends the first boot's welcome, which holds
// the switch until then.
TEST(Simulator, TheSwitchAndLoaderOpenGoThroughTheDesktop) {
  const std::string keys = test_dir("-keys");
  write_file(keys, "@500 start click\n@1000 switch 4\n");
  SimRun run = sim("--virtual-time --run-for 2000 --log-level debug --input " + keys);
  EXPECT_EQ(run.status, 0);
  size_t at = find(run.err, log_line('D', "Desktop", "Starting application 'power_on' with no args\r\n"));
  at = find(run.err, log_line('D', "Desktop", "Switch interaction started\r\n"), at);
  at = find(run.err, log_line('D', "Desktop", "Starting application 'settings' with no args\r\n"), at);
  find(run.err, log_line('I', "Loader", "Starting Settings\r\n"), at);

  const SimResult r = ::run({"--data", test_dir(), "--virtual-time", "--log-level", "debug", "--console", "stdio"},
                            "loader open settings  two words  \n@1500 loader kill\n");
  EXPECT_EQ(r.status, 0) << r.err;
  find(r.out, ">: loader open settings  two words  \r\n\r\n>: loader kill\r\n");
  find(r.out, "App stopped successfully\r\n");
  at = find(r.err, log_line('D', "Desktop", "Starting application 'settings' with args 'two words'\r\n"));
  find(r.err, log_line('I', "Loader", "Starting Settings\r\n"), at);
}

TEST(Simulator, AFlatBatteryWithoutUsbEndsTheRunAsAPowerCut) {
  const std::string script = test_dir("-power");
  write_file(script, "@2000 battery charge 0\n");
  SimRun run = sim("--virtual-time --run-for 5000 --no-usb --power-input " + script);
  EXPECT_EQ(run.status, 4) << run.err;  // power off
  EXPECT_EQ(run.err.find("booting again"), std::string::npos);
}

// A cell taken out with nothing else behind the system is a power cut too,
// as is USB pulled from a device without a cell; with USB the run goes on.
TEST(Simulator, ABatteryRemovedWithoutUsbEndsTheRunAsAPowerCut) {
  const std::string removed = test_dir("-removed");
  write_file(removed, "@2000 battery fault removed\n");
  SimRun run = sim("--virtual-time --run-for 5000 --no-usb --power-input " + removed);
  EXPECT_EQ(run.status, 4) << run.err;  // power off
  EXPECT_EQ(run.err.find("booting again"), std::string::npos);
  const std::string unplugged = test_dir("-unplugged");
  write_file(unplugged, "@2000 usb unplug\n");
  EXPECT_EQ(sim("--virtual-time --run-for 5000 --no-battery --power-input " + unplugged).status, 4);
  EXPECT_EQ(sim("--virtual-time --run-for 5000 --power-input " + removed).status, 0);
}

// A card pulled before the boot: the supervisor checks it again each second,
// offers to format only after the third failure, and clears the warning
// once the card is back; an unknown line is reported and skipped.
TEST(Simulator, APulledCardShowsTheCardWarningUntilItIsPutBack) {
  const std::string script = test_dir("-card");
  write_file(script, "@0 card pull\n@1 card eject\n@5000 card insert\n");
  SimRun run = sim("--virtual-time --run-for 7000 --card-input " + script);
  EXPECT_EQ(run.status, 0);
  find(run.err, "tavobar-sim: unknown card input line 'card eject'\n");
  size_t at = find(run.err, log_line('W', "Supervisor", "Card check failed, checking again\r\n"));
  at = find(run.err, log_line('E', "Supervisor", "No partitions found\r\n"), at);
  find(run.err, log_line('I', "Supervisor", "All partitions are OK\r\n"), at);
  EXPECT_EQ(run.err.find("Creating filesystem"), std::string::npos);
  EXPECT_EQ(sim("--virtual-time --run-for 10 --card-input /nonexistent/card").status, 2);
}

// A card pulled while the device runs and put back: the write while it is
// out fails, the one after it is back lands on the card, with no reboot.
TEST(Simulator, ACardPutBackWhileRunningIsMountedAgain) {
  const std::string dir = test_dir();
  ASSERT_EQ(run({"--data", dir, "--virtual-time", "--run-for", "2000"}).status, 0);
  const std::string card = test_dir("-card");
  write_file(card, "@3000 card pull\n@4000 card insert\n");
  const SimResult r = run({"--data", dir, "--virtual-time", "--card-input", card, "--console", "stdio"},
                          "@2500 storage write_chunk /ext/before.txt 6\nbefore\n"
                          "@3500 storage write_chunk /ext/out.txt 3\nout\n"
                          "@5500 storage write_chunk /ext/back.txt 4\nback\n"
                          "storage read /ext/back.txt\nstorage read /ext/before.txt\n"
                          "storage read /ext/out.txt\n");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = find(r.err, log_line('W', "Storage", "Card lost, starting it again\r\n"));
  find(r.err, log_line('I', "Storage", "Card mounted again\r\n"), at);
  at = find(r.out, "Storage error: ");
  at = find(r.out, "back", at);
  at = find(r.out, "before", at);
  find(r.out, "Storage error: file/dir not exist", at);
}

namespace {

// The host's date in UTC, as "YYYY-MM-DD".
std::string utc_date() {
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &t);
  return text;
}

}  // namespace

// A user's run: the device joins the simulated access point, and once the
// time service's boot delay (300 s by default) has passed its clock is set
// from the router's time server, which tells the host's time.
TEST(Simulator, TheClockIsSetFromTheAccessPointsTimeServer) {
  const std::string dir = test_dir();
  const std::string wifi =
      R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";
  // The time service's shortest boot delay keeps the run short (the
  // sanitizer build runs the firmware several times slower); the server
  // stays the default one.
  const std::string sntp = R"({"boot_delay":60})";
  // A first start writes the defaults; the network to join and the delay go over them.
  ASSERT_EQ(run({"--data", dir, "--virtual-time", "--run-for", "2000"}).status, 0);
  const SimResult saved = run({"--data", dir, "--virtual-time", "--console", "stdio"},
                              "@2000 storage remove /ext/apps_data/wifi/settings.json\n"
                              "storage write_chunk /ext/apps_data/wifi/settings.json " +
                                  std::to_string(wifi.size()) + "\n" + wifi + "\n" +
                                  "storage remove /ext/apps_data/sntp/settings.json\n"
                                  "storage write_chunk /ext/apps_data/sntp/settings.json " +
                                  std::to_string(sntp.size()) + "\n" + sntp + "\n");
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string keys = test_dir("-keys");
  write_file(keys, "@500 start click\n");
  const std::string before = utc_date();
  const SimResult r = run({"--data", dir, "--virtual-time", "--run-for", "75000", "--input", keys});
  const std::string after = utc_date();
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = find(r.err, log_line('I', "WifiSrv", "IP: 10.0.2.15\r\n"));
  const std::string exact = log_line('I', "SntpTimeUpdate", "Exact UTC time: ");
  at = find(r.err, exact, at);
  ASSERT_NE(r.err.find(exact), std::string::npos);
  // Not before the boot delay: the line's tick count.
  const size_t line = r.err.rfind('\n', at) + 1;
  EXPECT_GE(std::stoul(r.err.substr(line, at - line)), 60000u) << r.err.substr(line, 80);
  const std::string date = r.err.substr(at + exact.size(), 10);
  EXPECT_TRUE(date == before || date == after) << date << " is not the host's " << before;
  at = find(r.err, log_line('I', "SntpTimeUpdate", "Time adjustment from RTC: "), at);
  find(r.err, log_line('I', "SntpSvc", "SNTP time update successful\r\n"), at);
  EXPECT_EQ(r.err.find("SNTP time update failed"), std::string::npos) << r.err;
}

namespace {

// Each address a traced process sent to or connected to (strace's
// "inet_addr(\"...\")" and "inet_pton(AF_INET6, \"...\""), with its line.
std::vector<std::pair<std::string, std::string>> traced_addresses(const std::string& trace) {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("connect(") == std::string::npos && line.find("sendto(") == std::string::npos &&
        line.find("sendmsg(") == std::string::npos && line.find("sendmmsg(") == std::string::npos) {
      continue;
    }
    for (const char* mark : {"inet_addr(\"", "AF_INET6, \""}) {
      for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at + 1)) {
        const size_t from = at + std::strlen(mark);
        found.emplace_back(line.substr(from, line.find('"', from) - from), line);
      }
    }
  }
  return found;
}

// The shell lines that run the simulator (`options` after its path) in a
// network namespace of its own, with nothing but loopback, its system calls
// on the network traced to the file `trace`.
std::string own_network_script(const std::string& trace, const std::string& options) {
  // Traced, the leak checker cannot stop the threads it walks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ip link set lo up && export ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
         ":detect_leaks=0 && exec strace -f -qq --seccomp-bpf -e trace=network -o " + trace + " " + TAVOBAR_SIM + " " +
         options;
}

// Every address in the trace is this computer's loopback; true when a
// connection to 127.0.0.1 port `port` is among them.
bool only_loopback_in(const std::string& trace, int port = 0) {
  const std::string calls = sim_read_file(trace);
  EXPECT_FALSE(calls.empty()) << "nothing traced";
  bool seen = false;
  const std::string mark = "htons(" + std::to_string(port) + ")";
  for (const auto& [address, line] : traced_addresses(calls)) {
    EXPECT_TRUE(address.rfind("127.", 0) == 0 || address == "::1") << line;
    seen |= address == "127.0.0.1" && line.find(mark) != std::string::npos;
  }
  return seen;
}

// A network namespace of the test's own, and its system calls traced.
bool can_trace_in_own_network() {
  return run_command("unshare -n strace -qq --seccomp-bpf -f -e trace=network -o /dev/null true").status == 0;
}

}  // namespace

// A user's run in a network of its own with nothing but loopback: the
// device joins the simulated Wi-Fi, looks up an outside name and fetches
// from an outside address, and stays past the update checker's first check
// (60 s); the system calls of the simulator and its firmware show that
// nothing was sent anywhere but to this computer's loopback, while the
// checker did reach the loopback (10.0.2.2:8443, where nothing listens).
TEST(Simulator, TheSimulatedNetworkSendsNothingOffThisComputer) {
  if (!can_trace_in_own_network()) GTEST_SKIP() << "no network namespace (needs root) or no tracing (strace) here";
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const std::string script = test_dir("-script"), trace = test_dir("-trace");
  write_file(script,
             "@20000 fetch http://updates.tavobar.io/tavobar-firmware/directory.json\n"
             "@22000 fetch http://192.0.2.1/directory.json\n");
  const CommandResult r =
      run_command("unshare -n sh -c '" +
                      own_network_script(trace, "--data " + dir +
                                                    " --virtual-time --run-for 70000 --console stdio --wifi \"Tavobar "
                                                    "Sim=tavobar-sim\"" +
                                                    kNoPorts + " <" + script) +
                      "' 2>&1",
                  false);
  EXPECT_EQ(r.status, 0) << r.output;
  find(r.output, kSealed);
  size_t at = find(r.output, log_line('I', "WifiSrv", "IP: 10.0.2.15\r\n"));
  at = find(r.output, log_line('I', "UpdateCheckerSvc", "Update started\r\n"), at);
  find(r.output, log_line('E', "UpdateCheckerSvc", "Update error occurred\r\n"), at);
  find(r.output, "cannot resolve http://updates.tavobar.io/");
  EXPECT_TRUE(only_loopback_in(trace, 8443)) << "the checker's connection to the loopback is not in the trace";
}

// The same in real time, where slirp runs on a thread of its own: the
// device's lookup of an outside name is answered "not found" by the
// simulator, and nothing goes to this computer's resolver.
TEST(Simulator, InRealTimeAnOutsideNameIsNotFoundWithoutAskingTheComputer) {
  if (!can_trace_in_own_network()) GTEST_SKIP() << "no network namespace (needs root) or no tracing (strace) here";
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const std::string trace = test_dir("-trace");
  // The child's port options follow as the script's arguments.
  SimChild child("/usr/bin/unshare",
                 {"-n", "sh", "-c",
                  own_network_script(trace, "--data " + dir +
                                                " --no-view --console stdio --wifi \"Tavobar Sim=tavobar-sim\" "
                                                "\"$0\" \"$@\"")});
  ASSERT_TRUE(child.until("IP: 10.0.2.15")) << child.seen().err;
  child.type("fetch http://updates.tavobar.io/tavobar-firmware/directory.json\n");
  EXPECT_TRUE(child.until("cannot resolve http://updates.tavobar.io/")) << child.seen().out;
  const SimResult r = child.finish();  // the console's end ends the run
  EXPECT_EQ(r.status, 0) << r.err;
  only_loopback_in(trace);
}

namespace {

// `bundle` put on the card's /ext as NAME.tar, as a card reader would (its
// file list and signature hold line ends, which a console script does not
// pass), and the console line that installs it: the bundle unpacks into
// /ext/update.
std::string install_script(const std::string& dir, const std::string& name, const std::string& bundle) {
  const std::string card = dir + "/card.img";
  ExfatPeer peer(card, mbr_partition(card, 1).first);
  EXPECT_TRUE(peer.valid());
  peer.add_file(peer.root(), name + ".tar", ExfatPeer::Bytes(bundle.begin(), bundle.end()));
  return "@1000 update install_tar /ext/" + name + ".tar\n";
}

// A bundle packed by GNU tar on the host and signed with the data folder's
// key, and its stage's CRC32 from zlib.
std::string host_bundle(const std::string& dir, const std::string& folder, long long target, uint32_t* crc) {
  EXPECT_TRUE(update_bundle_folder(folder, update_data_key(dir), 4096, target));
  EXPECT_EQ(update_pack("tar", folder, folder + ".tar"), 0);
  *crc = update_zlib_crc32(std::filesystem::path(folder) / "stage.bin");
  return update_host_get(folder + ".tar");
}

}  // namespace

// The user's way: a bundle written to the card, installed from the console;
// the device resets, the boot-time path hands the stage to the chip, and the
// boot after is a normal one.
TEST(Simulator, AnUpdateBundleInstalledFromTheConsoleReachesItsStage) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  uint32_t crc = 0;
  const std::string bundle = host_bundle(dir, test_dir("-bundle"), 52, &crc);
  const SimResult r = run({"--data", dir, "--virtual-time", "--console", "stdio", "--run-for", "4000"},
                          install_script(dir, "bundle", bundle));
  EXPECT_EQ(r.status, 0) << r.err;
  find(r.out, "Installing update bundle from: /ext/bundle.tar\r\n");
  char line[128];
  std::snprintf(line, sizeof line, "host chip: jump to SRAM: update stage of 4096 bytes, CRC32 %08X, entry 0x20000009",
                static_cast<unsigned>(crc));
  size_t at = find(r.err, log_line('I', "Updater", "Updater stage from manifest: /ext/update/stage.bin\r\n"));
  at = find(r.err, "tavobar-sim: reset (cause 1), booting again\n", at);
  at = find(r.err, line, at);
  at = find(r.err, "tavobar-sim: the firmware jumped to an update stage in SRAM (not run here), booting again\n", at);
  at = find(r.err, log_line('I', "Tessand", "Boot mode 0\r\n"), at);
  find(r.err, log_line('I', "Tessand", "Startup complete\r\n"), at);
  EXPECT_EQ(r.err.find("booting again", at), std::string::npos) << r.err.substr(at);
  // The staged manifest again, installed by its path.
  const SimResult again = run({"--data", dir, "--virtual-time", "--console", "stdio", "--run-for", "3000"},
                              "@1000 update install /ext/update/update.json\n");
  EXPECT_EQ(again.status, 0) << again.err;
  find(again.out,
       "Installing update bundle from: /ext/update/update.json\r\nUpdater configuration valid\r\n"
       "Manifest path written to /ext/.sys_update.txt\r\nBoot mode set to Update. Rebooting...\r\n");
  at = find(again.err, "tavobar-sim: reset (cause 1), booting again\n");
  at = find(again.err, line, at);
  find(again.err, log_line('I', "Tessand", "Startup complete\r\n"), at);
}

// A bundle for another device is refused before any reset; a staged update
// whose card is gone at the next boot ends in a normal boot, once.
TEST(Simulator, AFailedUpdateBootsNormallyWithoutALoop) {
  const std::string dir = test_dir();
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir, 0));
  uint32_t crc = 0;
  const SimResult other = run({"--data", dir, "--virtual-time", "--console", "stdio", "--run-for", "4000"},
                              install_script(dir, "other", host_bundle(dir, test_dir("-other"), 53, &crc)));
  EXPECT_EQ(other.status, 0) << other.err;
  find(other.out,
       "Installing update bundle from: /ext/other.tar\r\nBundle refused: Target mismatch\r\nUpdate failed\r\n");
  find(other.err, log_line('E', "UpdateFwTar", "Failed to load updater configuration: Target mismatch\r\n"));
  EXPECT_EQ(other.err.find("booting again"), std::string::npos) << other.err;

  const SimResult staged =
      run({"--data", dir, "--virtual-time", "--console", "stdio", "--run-for", "4000", "--no-restart"},
          install_script(dir, "good", host_bundle(dir, test_dir("-good"), 52, &crc)));
  EXPECT_EQ(staged.status, kHostExitResetBase + HostResetSoftware) << staged.err;
  const SimResult no_card = run({"--data", dir, "--virtual-time", "--run-for", "3000", "--card", "none"});
  EXPECT_EQ(no_card.status, 0) << no_card.err;
  size_t at = find(no_card.err, "tavobar-sim: reset (cause 1), booting again\n");
  find(no_card.err, log_line('I', "Tessand", "Boot mode 0\r\n"), at);
  EXPECT_EQ(no_card.err.find("host chip: jump"), std::string::npos) << no_card.err;
  EXPECT_EQ(no_card.err.find("booting again", no_card.err.find('\n', at)), std::string::npos) << no_card.err;
  // The card back: the boot mode stayed Normal, the update is not tried again.
  const SimResult back = run({"--data", dir, "--virtual-time", "--run-for", "1000"});
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.err.find("booting again"), std::string::npos) << back.err;
  find(back.err, log_line('I', "Tessand", "Startup complete\r\n"));
}

namespace {

// A real-time run with its HTTP and console ports forwarded: waits for the
// device's address, runs `peers` (a shell script that may use $HTTP and
// $CONSOLE), then ends the run. The output of the peers, and the run's log.
struct PortsRun {
  CommandResult peers;
  std::string log;
};

// The peers run once the log shows `ready` (by default: the device has joined).
PortsRun run_with_ports(const std::string& dir, const std::string& options, const std::string& peers,
                        const std::string& ready = "IP: 10.0.2.15") {
  const std::string http = std::to_string(free_port()), console = std::to_string(free_port());
  // The log of a run before goes first: the wait must not read it before
  // the new run's shell has truncated the file.
  const std::string script =
      "HTTP=" + http + " CONSOLE=" + console + "\nrm -f " + dir + ".log\n" + TAVOBAR_SIM + " --data " + dir + " " +
      options + " --no-view --iperf-port 0 --http-port $HTTP --console-port $CONSOLE" +
      " --run-for 900000 </dev/null >/dev/null 2>" + dir + ".log & pid=$!\n" + "for i in $(seq " +
      std::to_string(kHostGuardSeconds * 10) + "); do grep -aq '" + ready + "' " + dir +
      ".log && break; sleep 0.1; done\n" + peers + "\nstatus=$?; kill $pid; wait $pid; exit $status\n";
  write_file(dir + ".sh", script);
  PortsRun r{run_command("bash " + dir + ".sh", false), ""};
  r.log = sim_read_file(dir + ".log");
  return r;
}

}  // namespace

// The options a new user starts with: the network and the API's access set
// up before the first boot, so the API answers and the console over nc
// runs lines that end in LF alone; Ctrl+D ends the session (and so nc).
TEST(Simulator, WifiAndApiAccessOptionsSetUpTheDeviceBeforeItsBoot) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const PortsRun open = run_with_ports(dir, "--wifi 'Tavobar Sim=tavobar-sim' --api-access open",
                                       host_guard_timeout() +
                                           "curl -s http://127.0.0.1:$HTTP/api/version && echo &&"
                                           "printf 'help\\necho lf\\n\\004' | " +
                                           host_guard_timeout() + "nc 127.0.0.1 $CONSOLE");
  EXPECT_EQ(open.peers.status, 0) << open.peers.output << open.log;
  find(open.peers.output, "{\"api_semver\":\"");
  size_t at = find(open.peers.output, ">: help\r\n");
  at = find(open.peers.output, ">: echo lf\r\nlf\r\n", at);
  EXPECT_EQ(open.peers.output.find(">: ^D", at), open.peers.output.size() - 5) << open.peers.output;
  find(open.log, log_line("WifiSrv", "Connected to \"Tavobar Sim\"\r\n"));
  find(open.log,
       "tavobar-sim: simulated Wi-Fi: the device joins \"Tavobar Sim\" (saved by --wifi) and gets 10.0.2.15\n" +
           std::string(kSealed) + "tavobar-sim:   HTTP API  http://127.0.0.1:");
  EXPECT_EQ(open.log.find("tavobar-sim\r"), std::string::npos) << "the passphrase is never shown";

  // A card that has its settings gets the new ones: the API with a key, an
  // open network.
  const PortsRun keyed = run_with_ports(dir, "--wifi Cafe --api-access key=sim-key1",
                                        "curl -s http://127.0.0.1:$HTTP/api/version; echo; curl -s -H "
                                        "'X-API-Token: sim-key1' http://127.0.0.1:$HTTP/api/version");
  at = find(keyed.peers.output, "{\"error\":\"Forbidden\"}");
  find(keyed.peers.output, "{\"api_semver\":\"", at);
  find(keyed.log, log_line("WifiSrv", "Connected to \"Cafe\"\r\n"));
  EXPECT_EQ(keyed.log.find("sim-key1"), std::string::npos) << keyed.log;
}

// The README's first command joins no network: the addresses its banner
// gives answer all the same, at once, with what is missing; the banner says
// at each what reaches it.
TEST(Simulator, TheForwardedPortsOfADeviceOffTheNetworkAnswerAtOnceWithTheWayOn) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const PortsRun r = run_with_ports(dir, "",
                                    host_guard_timeout() + "curl -s -i http://127.0.0.1:$HTTP/ && echo &&" +
                                        host_guard_timeout() + "nc 127.0.0.1 $CONSOLE </dev/null",
                                    "tavobar-sim:   console");
  EXPECT_EQ(r.peers.status, 0) << r.peers.output << r.log;
  const std::string note =
      "the device has not joined Wi-Fi, so it cannot answer here: start the simulator with --wifi \"Tavobar "
      "Sim=tavobar-sim\" (and --api-access open for the API and its page).";
  size_t at = find(r.peers.output, "HTTP/1.1 503 Service Unavailable\r\n");
  at = find(r.peers.output, "<h1>The device has not joined Wi-Fi</h1>\n<p>" + note + "</p>", at);
  find(r.peers.output, "</html>\n\ntavobar-sim: " + note + "\r\n", at);
  find(r.log, "tavobar-sim:   HTTP API  http://127.0.0.1:");
  find(r.log, "/  (add --wifi \"Tavobar Sim=tavobar-sim\" --api-access open to reach it)\n");
  find(r.log, " (add --wifi \"Tavobar Sim=tavobar-sim\" to reach it)\n");
}

// Bad values are refused before anything is written, and the message never
// repeats a passphrase or key.
TEST(Simulator, BadWifiAndApiAccessValuesAreRefused) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const struct {
    std::vector<std::string> args;
    std::string message;
    // clang-format off
  } cases[] = {
      {{"--wifi", ""}, "tavobar-sim: bad --wifi for '' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n"},
      {{"--wifi", "=secret-pass"}, "tavobar-sim: bad --wifi for '' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n"},
      {{"--wifi", "Home=short"}, "tavobar-sim: bad --wifi for 'Home' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n"},
      {{"--wifi", std::string(34, 's')},
       "tavobar-sim: bad --wifi for '" + std::string(34, 's') + "' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n"},
      {{"--wifi", "Home=" + std::string(64, 'p')},
       "tavobar-sim: bad --wifi for 'Home' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n"},
      {{"--api-access", "closed"}, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n"},
      {{"--api-access", "key=abc"}, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n"},
      {{"--api-access", "key=abcdefghijk"},
       "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n"},
      {{"--api-access", "key=my key"}, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n"},
      {{"--api-access", "key="}, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n"},
      {{"--wifi", "Home", "--card", "none"}, "tavobar-sim: --wifi and --api-access need a card to keep the settings on\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<std::string> args{"--data", dir, "--virtual-time", "--run-for", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const SimResult r = run(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/card.img")) << "a refused start wrote no card";
}

// The banner comes once the first boot has bound the ports: one that is in
// use shows there as not forwarded, a new card without --wifi is said to
// have no network to join, and it says what the network reaches, by
// default and with --internet.
TEST(Simulator, TheBannerSaysWhatEachPortAndTheNetworkHold) {
  const std::string dir = test_dir();
  std::filesystem::remove_all(dir);
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t n = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string busy = std::to_string(ntohs(a.sin_port)), free = std::to_string(free_port());
  const CommandResult r =
      run_command(std::string(TAVOBAR_SIM) + " --data " + dir + " --virtual-time --run-for 100 --iperf-port 0" +
                      " --http-port " + busy + " --console-port " + free + " </dev/null 2>&1 >/dev/null",
                  false);
  close(taken);
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t setup = find(r.output, "tavobar-sim: new card partitioned and formatted");
  const size_t banner = find(r.output,
                             "tavobar-sim: simulated Wi-Fi: a new card has no network saved: the device joins none"
                             " (--wifi \"Tavobar Sim=tavobar-sim\" saves the simulated one)\n" +
                                 std::string(kSealed) + "tavobar-sim:   HTTP API  not forwarded: 127.0.0.1:" + busy +
                                 " cannot be bound (in use?)\n"
                                 "tavobar-sim:   console   nc 127.0.0.1 " +
                                 free + "  (add --wifi \"Tavobar Sim=tavobar-sim\" to reach it)\n");
  EXPECT_GT(banner, setup);
  EXPECT_EQ(r.output.find("joins with its saved settings"), std::string::npos) << r.output;
  // A card that has run (and saved no network): its own settings; the
  // network opened to the computer's.
  const CommandResult again =
      run_command(std::string(TAVOBAR_SIM) + " --data " + dir + " --virtual-time --run-for 100 --internet" + kNoPorts +
                      " </dev/null 2>&1 >/dev/null",
                  false);
  find(again.output,
       "tavobar-sim: simulated Wi-Fi: the device joins the network saved on its card, if any, and gets 10.0.2.15\n"
       "tavobar-sim: simulated Wi-Fi: the network reaches this computer's network and the internet (--internet), "
       "names through its resolver\n");
}
