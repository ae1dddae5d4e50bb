// bench_session: the focus timer's default session, 3 x (20 + 5) minutes,
// in virtual time from the Ok on the start screen to the last Start, on the
// whole firmware with every service of the build running and the new
// card's generated assets. It prints the host's wall time for the session
// (the goal: under one second), the process's CPU time for it (the goal:
// the host platform's share no larger than the firmware's own, about 4 s)
// with the counts behind it a device second (register accesses, bytes on
// SPI1, task switches), and the firmware heap in use while it runs,
// against the device's heap (the goal: at most 60 %), side by side.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "bench_mode.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/memmgr.h"
#include "soc/host_soc_spi.h"
#include "tavo_session.h"

namespace {

int32_t power_on_done(void*) { return 0; }  // the card has its assets already

constexpr TessandInternalApplication kSystemRows[] = {
    {power_on_done, "PowerOn", "power_on", 8192, TessandInternalApplicationFlagDefault},
};
constexpr TessandInternalApplication kAppRows[] = {
    {tavo_app, "Tavo", "tavo", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kAppTables[] = {{kSystemRows, 1}, {kAppRows, 1}};
const LoaderTables kTables{kAppTables, 2, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, ""};

// Device time, sampled once a second of it: the heap in use at its most,
// and every five minutes a line of progress (a long run shows its pace).
size_t g_peak_in_use = 0;
uint32_t g_samples = 0;
std::chrono::steady_clock::time_point g_wall_start;
void sample_heap(void*) {
  size_t in_use = memmgr_get_total_heap() - memmgr_get_free_heap();
  if (in_use > g_peak_in_use) g_peak_in_use = in_use;
  if (++g_samples % 300 == 0) {
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_wall_start).count();
    std::fprintf(stderr, "bench_session: %3u min of device time after %.1f s, heap in use %zu B\n", g_samples / 60,
                 wall, in_use);
  }
  kernel_clock_schedule(kernel_clock_now_ns() + 1'000'000'000, sample_heap, nullptr);
}

// The session as tavo_session::run_default_session drives it, but looking
// at the log once a second of device time instead of every millisecond:
// the figure is the firmware's, not the test harness's polling.
bool run_session() {
  using tavo_session::click;
  click(HostCoprocessorButtonOk);
  size_t from = firmware_log().size();
  static const char* const kSteps[] = {"Current state: Work", "Current state: Rest", "Current state: Work",
                                       "Current state: Rest", "Current state: Work"};
  // The short mode: the first step only.
  for (const char* ended : std::span(kSteps, bench_short() ? 1 : std::size(kSteps))) {
    for (int s = 0; !tavo_session::logged(ended, from); ++s) {
      if (s > 26 * 60) return false;
      kernel_run_for(1000);
    }
    from = firmware_log().find(ended, from) + 1;
    kernel_run_for(1000 + 4000 + 1000);  // the move on, the progress screen, the next screen
    click(HostCoprocessorButtonStart, 1500);
  }
  return true;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_session: %s\n%s", what, firmware_log().c_str());
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

// The firmware's tasks are host threads that hand one processor to each
// other: on one host CPU a hand-over is a plain switch, where across CPUs
// each one also wakes an idle CPU. --any-cpu leaves the placement to the
// host, for comparison.
static void keep_to_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("bench_session: sched_setaffinity");
}

int main(int argc, char** argv) {
  const bool any_cpu = argc > 1 && std::strcmp(argv[1], "--any-cpu") == 0;
  if (argc > 1 && !any_cpu) {
    std::fprintf(stderr, "usage: bench_session [--any-cpu]\n");
    return 2;
  }
  if (!any_cpu) keep_to_one_cpu();  // before any thread starts: they all inherit it
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-session-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  make_firmware_folder(TAVOBAR_SIM, dir);
  if (!std::filesystem::exists(dir + "/card.img")) return fail("no data folder");

  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{0, -1, dir.c_str(), HostCardSdhc, 0, nullptr, nullptr};
  host_chip_configure(&chip);
  firmware_capture_log();
  host_coprocessor_attach(nullptr);
  loader_set_tables_for_tests(&kTables);
  std::thread([] { t52_main(); }).detach();
  while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!tavo_session::boot_to_start_screen()) return fail("the focus timer did not start");

  const size_t total = memmgr_get_total_heap();
  const size_t at_start = total - memmgr_get_free_heap();
  g_peak_in_use = at_start;
  const uint64_t device_start = kernel_clock_now_ns();
  const uint64_t switches_start = kernel_task_switch_count();
  const uint64_t accesses_start = host_chip_access_count();
  const uint64_t spi_start = host_chip_spi_frames(&host_chip_spi1);
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  g_wall_start = wall_start;
  kernel_clock_schedule(kernel_clock_now_ns(), sample_heap, nullptr);
  if (!run_session()) return fail("the session did not end");
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  const double cpu_s = cpu_seconds() - cpu_start;
  const uint64_t accesses = host_chip_access_count() - accesses_start;
  const uint64_t spi_bytes = host_chip_spi_frames(&host_chip_spi1) - spi_start;
  const double device_s = double(kernel_clock_now_ns() - device_start) / 1e9;
  const uint64_t switches = kernel_task_switch_count() - switches_start;
  const size_t at_end = total - memmgr_get_free_heap();
  const size_t since_boot = total - memmgr_get_minimum_free_heap();

  const double wall_s = std::chrono::duration<double>(wall).count();
  auto pct = [&](size_t bytes) { return 100.0 * double(bytes) / double(total); };
  std::printf("default session 3 x (20 + 5) min%s: %.0f s of device time\n",
              bench_short() ? " (short mode: its first step only)" : "", device_s);
  std::printf("  wall time      %8.3f s   goal < 1 s        %s  (%.0fx faster than the device's clock)\n", wall_s,
              wall_s < 1.0 ? "met" : "MISSED", device_s / wall_s);
  // 4 s for the whole session's 75 minutes; a short run's goal is its share.
  const double cpu_goal = 4.0 * device_s / (75 * 60);
  std::printf(
      "  CPU time       %8.3f s   goal <= %.1f s     %s  (the host platform's share no larger than the "
      "firmware's own)\n",
      cpu_s, cpu_goal, cpu_s <= cpu_goal ? "met" : "MISSED");
  std::printf("  accesses       %8.1f M   %.0f a second of device time, %.2f ns of CPU each at most\n",
              double(accesses) / 1e6, double(accesses) / device_s, cpu_s * 1e9 / double(accesses));
  std::printf("  SPI1 bytes     %8.1f M   %.0f a second of device time\n", double(spi_bytes) / 1e6,
              double(spi_bytes) / device_s);
  std::printf("  task switches  %8llu     %.0f a second of device time, %.2f us of wall time each at most\n",
              static_cast<unsigned long long>(switches), double(switches) / device_s, wall_s * 1e6 / double(switches));
  std::printf("  host CPUs      %s\n", any_cpu ? "any (--any-cpu)" : "one, the one it started on");
  std::printf("  heap in use    %8zu B   at the session's start, %zu B at its end\n", at_start, at_end);
  std::printf("  heap peak      %8zu B   %5.1f %% of the device's %zu B, goal <= 60 %%  %s\n", g_peak_in_use,
              pct(g_peak_in_use), total, pct(g_peak_in_use) <= 60.0 ? "met" : "MISSED");
  std::printf("  heap low water %8zu B   %5.1f %% since boot (boot and session)\n", since_boot, pct(since_boot));
  std::fflush(nullptr);
  std::filesystem::remove_all(dir);
  _exit(0);
}
