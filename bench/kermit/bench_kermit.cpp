// bench_kermit: the Kermit sender sends 1 MiB of random bytes to gkermit
// (`gkermit -r -i`) through a line paced at 921,600 baud 8N1 (92,160 bytes a
// second each way) between two ptys; beside it, in the same run, gkermit's
// own sender (`gkermit -s -i`) sends the same file through the same line to
// the same receiver. It prints each payload rate as a share of the line's
// byte rate and ours beside gkermit's (the goal: at least gkermit's own
// rate, what a user compares; the quoting of random bytes alone keeps
// either below 80 %) and checks that the received files are identical.
// Then the same sender, inside the firmware in virtual time, uploads an
// image of the same size with "update 917" to the simulator's co-processor
// boot loader at 921,600 baud: its payload rate in device time is the third
// figure (the image is printable, since the simulator's console carries it
// to the card). TAVO_BENCH_SHORT=1 sends 128 KiB.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap/host_heap.h"
#include "kermit_peer.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "soc/host_chip.h"
#include "toolbox/kermit/kermit.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr double kLineBytesPerSecond = 921'600.0 / 10.0;  // start, 8 data bits, stop

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_kermit: %s\n", what.c_str());
  std::fflush(nullptr);
  _exit(1);
}

// One direction of the line: what `from` sends reaches `to` no faster than
// the line's byte rate, in pieces of about a millisecond.
void pace(int from, int to, std::atomic<bool>* stop) {
  Clock::time_point free_at = Clock::now();
  uint8_t buffer[92];
  while (!*stop) {
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) continue;
    free_at =
        std::max(free_at, Clock::now()) + std::chrono::nanoseconds(static_cast<long>(n * 1e9 / kLineBytesPerSecond));
    std::this_thread::sleep_until(free_at);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
  }
}

// A pty whose slave the sender uses; the line joins its master to the receiver's.
struct Line {
  int master = -1;
  int slave = -1;
  std::atomic<bool> stop{false};
  std::thread out, in;
};

void line_open(Line* line) {
  line->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0) fail("no pty");
  line->slave = open(ptsname(line->master), O_RDWR | O_NOCTTY);
  termios tio{};
  tcgetattr(line->slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(line->slave, TCSANOW, &tio);
}

void line_join(Line* line, const KermitPeer& receiver) {
  line->out = std::thread(pace, line->master, receiver.master, &line->stop);
  line->in = std::thread(pace, receiver.master, line->master, &line->stop);
}

void line_close(Line* line) {
  line->stop = true;
  line->out.join();
  line->in.join();
  close(line->master);
  if (line->slave >= 0) close(line->slave);
}

struct Ours {
  int fd;
  const Bytes* file;
  size_t position;
  std::atomic<bool> done{false};
  bool ok = false;
  double seconds = 0;
} ours;

void pause() { kova_delay_ms(1); }

size_t ours_read(void*, uint8_t* buffer, size_t length) {
  size_t n = std::min(length, ours.file->size() - ours.position);
  std::copy_n(ours.file->begin() + static_cast<long>(ours.position), n, buffer);
  ours.position += n;
  return n;
}

size_t ours_send(void*, const uint8_t* data, size_t length) {
  KermitPeer peer;
  peer.master = ours.fd;
  size_t n = kermit_peer_write(peer, data, length, pause);
  peer.master = -1;
  return n;
}

const kermit_io_t kIo = {ours_read, ours_send};

int32_t ours_body(void*) {
  KermitPeer peer;
  peer.master = ours.fd;
  const Clock::time_point start = Clock::now();
  kermit_t* kermit = kermit_alloc(&kIo, nullptr);
  kermit_start(kermit, 2);
  uint8_t buffer[512];
  bool ok = true;
  while (ok && kermit_is_active(kermit)) {
    size_t n = kermit_peer_read(peer, buffer, sizeof buffer, pause);
    ok = n > 0 && kermit_feed_serial_data(kermit, buffer, n);
  }
  kermit_free(kermit);
  ours.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ours.ok = ok;
  peer.master = -1;
  ours.done = true;
  return 0;
}

void check_received(KermitPeer* receiver, const Bytes& file, const char* who) {
  if (kermit_peer_wait(receiver, 60) != 0) fail(std::string("the receiver failed for ") + who);
  Bytes got;
  if (!kermit_peer_received(*receiver, &got) || got != file) fail(std::string("the file from ") + who + " differs");
  kermit_peer_stop(receiver);
}

// The upload of `size` bytes into the boot-loader model: seconds of device
// time from the Send-Init's answer to the end of the transfer.
double boot_loader_seconds(size_t size) {
  char pattern[] = "/tmp/bench_kermit_sim_XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("no folder");
  const std::string folder = pattern;
  std::string image = "SIM917 M4 bench ";
  std::mt19937 random(917);
  while (image.size() < size) image += static_cast<char>(' ' + random() % 95);
  {
    std::ofstream script(folder + "/script", std::ios::binary);
    script << "@2000 storage write_chunk /ext/bench.rps " << image.size() << "\n"
           << image << "\nupdate 917 /ext/bench.rps\n";
  }
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + folder +
                          "/data --no-view --http-port 0 "
                          "--console-port 0 --iperf-port 0 --virtual-time";
  if (std::system((sim + " --run-for 10 --card-size 320 </dev/null >/dev/null 2>&1").c_str()) != 0) {
    fail("the simulator does not make its folder");
  }
  const std::string run =
      sim + " --console stdio --run-for 600000 <" + folder + "/script >" + folder + "/out.txt 2>" + folder + "/log.txt";
  if (std::system(run.c_str()) != 0) fail("the simulator's run failed");
  std::ifstream log(folder + "/log.txt");
  std::string line;
  long start = -1, end = -1;
  while (std::getline(log, line)) {
    if (line.find("Established max len") != std::string::npos) start = std::atol(line.c_str());
    if (line.find("File transfer done") != std::string::npos) end = std::atol(line.c_str());
  }
  std::ifstream out(folder + "/out.txt");
  const std::string console((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  if (start < 0 || end <= start || console.find("Update succeeded") == std::string::npos) {
    fail("the upload into the boot-loader model did not succeed");
  }
  return (end - start) / 1000.0;
}

}  // namespace

int main() {
  const bool short_run = std::getenv("TAVO_BENCH_SHORT") != nullptr;
  Bytes file(short_run ? 128 * 1024 : 1024 * 1024);
  std::mt19937 random(917);
  for (uint8_t& b : file) b = static_cast<uint8_t>(random());

  KernelConfig config{false, false, 0};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = -1;
  host_chip_configure(&chip);
  memmgr_reset_for_tests();
  kova_hal_init_core();
  kova_init();

  // Ours, from a firmware thread.
  KermitPeer receiver;
  if (!kermit_peer_start(&receiver, {"gkermit", "-r", "-i"})) fail("gkermit does not start");
  Line line;
  line_open(&line);
  line_join(&line, receiver);
  ours.fd = line.slave;
  ours.file = &file;
  ours.position = 0;
  KovaThread* t = kova_thread_alloc_ex("bench", 8192, ours_body, nullptr);
  kova_thread_start(t);
  kernel_scheduler_start_detached();
  if (!kernel_run_until([](void*) { return ours.done.load(); }, nullptr, 600'000) || !ours.ok) {
    fail("our sender did not finish");
  }
  line_close(&line);
  check_received(&receiver, file, "our sender");

  // gkermit's own sender on the slave of the same kind of line.
  if (!kermit_peer_start(&receiver, {"gkermit", "-r", "-i"})) fail("gkermit does not start");
  std::string folder;
  {
    char pattern[] = "/tmp/bench_kermit_XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("no folder");
    folder = pattern;
    std::ofstream(folder + "/firmwa.rps", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
  }
  KermitPeer sender;
  if (!kermit_peer_start(&sender, {"gkermit", "-i", "-s", folder + "/firmwa.rps"})) fail("gkermit -s does not start");
  Line theirs_line;
  theirs_line.master = sender.master;
  line_join(&theirs_line, receiver);
  const Clock::time_point start = Clock::now();
  if (int status = kermit_peer_wait(&sender, 600); status != 0) {
    std::ifstream log(sender.dir + "/stderr.txt");
    fail("gkermit's sender failed (" + std::to_string(status) +
         "): " + std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
  }
  const double theirs = std::chrono::duration<double>(Clock::now() - start).count();
  theirs_line.stop = true;
  theirs_line.out.join();
  theirs_line.in.join();
  check_received(&receiver, file, "gkermit's sender");
  sender.master = -1;
  kermit_peer_stop(&sender);
  std::filesystem::remove_all(folder);

  const double line_rate = kLineBytesPerSecond;
  const double our_share = file.size() / ours.seconds / line_rate * 100.0;
  const double their_share = file.size() / theirs / line_rate * 100.0;
  std::printf("bench_kermit: %zu bytes to gkermit -r -i over a line paced at 921600 baud (%.0f bytes/s)\n", file.size(),
              line_rate);
  std::printf("our sender:      %.2f s, payload %.0f bytes/s, %.1f %% of the line\n", ours.seconds,
              file.size() / ours.seconds, our_share);
  std::printf("gkermit -s -i:   %.2f s, payload %.0f bytes/s, %.1f %% of the line\n", theirs, file.size() / theirs,
              their_share);
  std::printf("ours / gkermit:  %.2f (goal >= 1.00: as fast as gkermit's sender on the same line)\n",
              our_share / their_share);
  // What the quoting alone leaves: each control byte (either half) and each
  // quote costs one byte more on the line.
  size_t quoted = 0;
  for (uint8_t b : file) quoted += (b & 0x60) == 0 || b == 0x7F || b == '#';
  std::printf("quoting alone allows %.1f %% for this file\n", 100.0 * file.size() / (file.size() + quoted));
  kernel_shutdown();
  const double loader = boot_loader_seconds(file.size());
  std::printf(
      "boot-loader model: %.2f s of device time, payload %.0f bytes/s, %.1f %% of the line "
      "(update 917 in tavobar-sim, a printable image)\n",
      loader, file.size() / loader, file.size() / loader / line_rate * 100.0);
  return 0;
}
