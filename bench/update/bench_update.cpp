// bench_update: `update install_tar` of an update bundle of 8 MiB (many
// small files and one large) in virtual time, on the whole firmware, on two
// cards of the same size: the one the firmware made (exFAT) and one whose
// "/ext" mkfs.fat made FAT32. Beside it, mcopy of the same files onto that
// FAT32 card (mtools cannot write exFAT), in the same run. It prints the
// install's wall time from the command to the reset, its device time, and
// the ratio to mcopy (the goal: at most 5), and beside it the check of
// the signed bundle within the install (the manifest's signature by the
// data folder's key, the SHA-256 of every file), from the log's first line
// of it to its last, and its share of the install's wall time. The short mode installs a bundle of about 1 MiB.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_mode.h"
#include "board/coprocessor/host_coprocessor.h"
#include "console/host_console.h"
#include "exfat_peer.h"
#include "kernel/kernel_controller.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "start/host_start.h"
#include "update_bundle.h"

int t52_main(void);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Beside the update folder: at a start, an upload left in it is a cut one.
constexpr const char* kBundle = "/ext/bench/bundle.tar";
constexpr size_t kPiece = 65536;
constexpr double kGoal = 5;  // times mcopy's wall time

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_update: %s\n", what.c_str());
  std::fflush(nullptr);
  _exit(1);
}

void shell(const std::string& command) {
  CommandResult r = run_command(command);
  if (r.status != 0) fail("failed: " + command + "\n" + r.output);
}

// The bundle's files: `small` files of 8 KiB in 16 folders, one large
// resource, the stage and the manifest. No byte is a line end, so the
// console's typing passes the archive as it is.
void make_bundle(const fs::path& folder, const fs::path& key, int small, size_t large) {
  for (int i = 0; i < small; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "resources/d%02d/f%04d.bin", i % 16, i);
    update_host_put(folder / name, update_stage_image(8192, static_cast<uint32_t>(i + 10)).substr(8));
  }
  update_host_put(folder / "resources" / "large.bin", update_stage_image(large, 3));
  update_host_put(folder / "stage.bin", update_stage_image(16384));
  update_host_put(folder / "update.json", update_manifest_json(update_zlib_crc32(folder / "stage.bin")));
  if (!update_sign_folder(folder, key)) fail("signing the bundle");
}

// ---- One boot of the firmware in a child process, driven at its console ----

int g_report = -1;
Clock::time_point g_wall_start;
uint64_t g_device_start = 0;
std::string g_console;

// The console's output until `text` shows (device time, at most `max_ms`).
bool console_until(const std::string& text, uint64_t max_ms) {
  return kernel_run_until(
      [](void* t) {
        g_console += host_console_take_output();
        return g_console.find(*static_cast<const std::string*>(t)) != std::string::npos;
      },
      const_cast<std::string*>(&text), max_ms);
}

void type(const std::string& bytes) {
  g_console.clear();
  host_console_feed(bytes.data(), bytes.size());
}

// The signed bundle's check, as the log tells it: wall and device time at
// its first and its last line.
constexpr const char* kCheckStart = "Checking manifest ";
constexpr const char* kCheckEnd = "Signed bundle checked: ";
std::string g_log;
Clock::time_point g_check_wall[2];
uint64_t g_check_device[2] = {0, 0};
bool g_check_seen[2] = {false, false};
std::atomic<bool> g_hooks_done{false};

void watch_log(const void* data, size_t size, void*) {
  g_log.append(static_cast<const char*>(data), size);
  if (g_log.find("All start hooks returned") != std::string::npos) g_hooks_done = true;
  for (int i = 0; i < 2; ++i) {
    if (!g_check_seen[i] && g_log.find(i == 0 ? kCheckStart : kCheckEnd) != std::string::npos) {
      g_check_seen[i] = true;
      g_check_wall[i] = Clock::now();
      g_check_device[i] = kernel_clock_now_ns();
    }
  }
  // Only the tail can still hold the start of a line looked for.
  if (g_log.size() > 4096) g_log.erase(0, g_log.size() - 256);
}

// The reset ends the boot: the install's figures go to the parent first.
void report_at_reset() {
  const bool checked = g_check_seen[0] && g_check_seen[1];
  const double figures[4] = {std::chrono::duration<double>(Clock::now() - g_wall_start).count(),
                             double(kernel_clock_now_ns() - g_device_start) / 1e9,
                             checked ? std::chrono::duration<double>(g_check_wall[1] - g_check_wall[0]).count() : -1,
                             checked ? double(g_check_device[1] - g_check_device[0]) / 1e9 : -1};
  if (write(g_report, figures, sizeof figures) != sizeof figures) _exit(1);
}

// Boots the data folder's firmware, waits for its console's prompt, runs `body`.
template <typename Body>
void boot(const fs::path& folder, int report, Body body) {
  g_report = report;
  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{0, 0, folder.c_str(), HostCardSdhc, 0, nullptr, nullptr};
  host_console_open(-1, -1, nullptr);
  host_chip_configure(&chip);
  host_chip_set_log_sink(watch_log, nullptr);
  host_coprocessor_attach(nullptr);
  host_start_add_hooks();  // the console on standard input, as the simulator's
  std::thread([] { t52_main(); }).detach();
  while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!console_until(">: ", 20'000)) fail("no console prompt");
  // The start hooks hold the update files a moment (a cut upload's leftovers).
  if (!kernel_run_until([](void*) { return g_hooks_done.load(); }, nullptr, 20'000))
    fail("the start hooks never returned");
  body();
}

// The bundle onto the card through the storage command, as a user would.
void put_bundle(const fs::path& folder, const std::string& bundle) {
  std::fflush(nullptr);  // the child's end flushes what it inherited
  const pid_t child = fork();
  if (child == 0) {
    boot(folder, -1, [&] {
      type("storage mkdir /ext/bench\r");
      if (!console_until(">: ", 10'000)) fail("no mkdir");
      type("storage write_chunk " + std::string(kBundle) + " " + std::to_string(bundle.size()) + "\r");
      if (!console_until("Ready", 10'000)) fail("write_chunk not ready");
      // In pieces, each taken before the next, as a terminal's bytes come.
      g_console.clear();
      for (size_t at = 0; at < bundle.size(); at += kPiece) {
        const size_t n = std::min(kPiece, bundle.size() - at);
        host_console_feed(bundle.data() + at, n);
        kernel_run_until([](void*) { return host_console_input_available() == 0; }, nullptr, 60'000);
      }
      if (!console_until(">: ", 600'000)) fail("the bundle was not written");
      _exit(0);
    });
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("putting the bundle on " + folder.string());
}

struct Install {
  double wall_s, device_s;
  double check_wall_s, check_device_s;  // the signed bundle's check; -1 when the log did not tell it
};

// `update install_tar` from the prompt to the reset.
Install install(const fs::path& folder) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    boot(folder, fds[1], [] {
      host_chip_set_end_hook(report_at_reset);
      g_wall_start = Clock::now();
      g_device_start = kernel_clock_now_ns();
      type("update install_tar " + std::string(kBundle) + "\r");
      console_until("never", 3'600'000);
      fail("the install did not reset the device:\n" + g_console);
    });
  }
  close(fds[1]);
  double figures[4] = {0, 0, 0, 0};
  const bool got = read(fds[0], figures, sizeof figures) == sizeof figures;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != kHostExitResetBase + HostResetSoftware) {
    fail("the install on " + folder.string() + " did not end in a reset");
  }
  return Install{figures[0], figures[1], figures[2], figures[3]};
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  shell("cp -r --sparse=always '" + from.string() + "' '" + to.string() + "'");
}

std::string mtools_image(const fs::path& folder) {
  const std::string card = (folder / "card.img").string();
  return "'" + card + "@@" + std::to_string(mbr_partition(card, 1).first) + "'";
}

}  // namespace

int main(int argc, char**) {
  const bool short_mode = bench_short();
  if (argc > 1) {
    std::fprintf(stderr, "usage: bench_update (TAVO_BENCH_SHORT=1 for the short run)\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-update-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // The bundle: 8 MiB (2 MiB in 256 small files, one of 6 MiB), or about 1 MiB.
  const int small = short_mode ? 32 : 256;
  const size_t large = short_mode ? (size_t{3} << 18) : (size_t{6} << 20);
  // The card the firmware made, and the same card with a FAT32 "/ext".
  shell(std::string(TAVOBAR_SIM) + " --data '" + (dir / "exfat").string() +
        "' --virtual-time --run-for 10 --no-view --card-size 320 --http-port 0 --console-port 0 --iperf-port 0 "
        "</dev/null");
  if (!fs::exists(dir / "exfat" / "card.img")) fail("no data folder");
  // Signed with that folder's key, which both cards' chip holds.
  make_bundle(dir / "files", update_data_key(dir / "exfat"), small, large);
  if (update_pack("tar", dir / "files", dir / "bundle.tar") != 0) fail("tar");
  const std::string bundle = update_host_get(dir / "bundle.tar");
  copy_folder(dir / "exfat", dir / "fat32");
  const auto [start, length] = mbr_partition((dir / "fat32" / "card.img").string(), 1);
  shell("mkfs.fat -F 32 -s 1 -n TESSAND --offset=" + std::to_string(start / 512) + " '" +
        (dir / "fat32" / "card.img").string() + "' " + std::to_string(length / 1024));

  // mcopy of the same files onto fresh copies of the FAT32 card: the best of three.
  double mcopy_s = 1e9;
  for (int trial = 0; trial < 3; ++trial) {
    copy_folder(dir / "fat32", dir / "mcopy");
    const auto begin = Clock::now();
    shell("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + mtools_image(dir / "mcopy") + " '" + (dir / "files").string() +
          "' ::/update");
    mcopy_s = std::min(mcopy_s, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  if (run_command("MTOOLS_SKIP_CHECK=1 mdir -i " + mtools_image(dir / "mcopy") + " ::/update/stage.bin").status != 0) {
    fail("mcopy left no stage");
  }

  std::printf("update bundle: %zu bytes (%d small files, one of %zu bytes), install_tar in virtual time\n",
              bundle.size(), small, large);
  std::printf("  mcopy -s onto the FAT32 card   %8.3f s wall\n", mcopy_s);
  for (const char* card : {"exfat", "fat32"}) {
    put_bundle(dir / card, bundle);
    const Install r = install(dir / card);
    const double ratio = r.wall_s / mcopy_s;
    std::printf("  install on the %-5s card      %8.3f s wall  %8.3f s device  ratio %5.2f (goal <= %.0f)  %s\n",
                std::strcmp(card, "exfat") == 0 ? "exFAT" : "FAT32", r.wall_s, r.device_s, ratio, kGoal,
                ratio <= kGoal ? "met" : "MISSED");
    std::printf(
        "    of it the signature check   %8.3f s wall  %8.3f s device  %3.0f%% of the wall time (signature, SHA-256 of "
        "%d files)\n",
        r.check_wall_s, r.check_device_s, r.check_wall_s >= 0 ? 100 * r.check_wall_s / r.wall_s : -1.0, small + 2);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
