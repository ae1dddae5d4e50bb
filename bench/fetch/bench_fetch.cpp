// bench_fetch: a download over HTTPS onto the card. The device joins the
// co-processor model's network and fetches 4 MiB with fetch_download_file
// from Python's HTTPS server on this computer (10.0.2.2 through the NAT and
// the link), checked against a test CA, onto "/ext" of a 1 GiB card, in
// virtual time. Printed: the payload rate over device time as a share of
// the link's payload limit (1019 bytes of every 1024-byte frame at
// 11,250,000 baud, 10 bits a byte), and the wall time the transfer took.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_mode.h"
#include "bench_wifi_device.h"
#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "fetch/fetch.h"
#include "fetch_peers.h"
#include "intercom/intercom.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "soc/host_chip.h"
#include "storage/client/storage.h"
#include "toolbox/fetch/fetch_client.h"
#include "toolbox/path/path.h"
#include "toolbox/path/path_storage.h"
#include "usb_network_services.h"
#include "wifi/wifi.h"

namespace {

// The short run fetches 256 KiB.
const size_t kBytes = bench_pick<size_t>(size_t{4} << 20, size_t{256} << 10);
constexpr const char* kPath = "/ext/bench/download.bin";
constexpr double kLineBytesPerSecond = 11'250'000.0 / 10;
// At 10 bits a byte the line carries 1,125,000 bytes per second, and the 1019/1024 share leaves
// about 1,119,507 of payload, printed as 1.120 MB/s.
constexpr double kLinkPayload = kLineBytesPerSecond * 1019 / 1024;

// Hand-off between main and the device thread. main fills url and ca before the boot, the device
// thread writes the rest, and main polls the flags through kernel_run_until. Each result is stored
// before the flag that announces it.
struct Shared {
  std::string url;
  std::string ca;
  volatile bool joined = false;
  volatile bool started = false;
  volatile bool done = false;
  volatile bool failed = false;
  bool ok = false;
  uint32_t ticks = 0;
  // Stays 0 when the file cannot be found on the card, so main's comparison with kBytes then
  // fails.
  uint64_t size = 0;
  std::string why;
};
Shared shared;

// Writes shared.ca to the client's CA path, making its parent folders first. A failed open skips
// the write and a short write counts as a failure; the file is closed and freed in each case.
bool put_ca(Storage* storage) {
  KovaStringPtr dir(kova_string_alloc());
  path_extract_dirname(FETCH_CLIENT_CA_PATH, dir.get());
  if (path_recursive_create_dir(storage, kova_string_get_cstr(dir.get())) != FSE_OK) return false;
  File* file = storage_file_alloc(storage);
  bool ok = storage_file_open(file, FETCH_CLIENT_CA_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_write(file, shared.ca.data(), shared.ca.size()) == shared.ca.size();
  storage_file_close(file);
  storage_file_free(file);
  return ok;
}

int32_t device_main(void*) {
  // Stores the reason before raising the flag, because main prints why as soon as it sees failed.
  // The 0 lets a caller end the thread with return fail(...).
  auto fail = [](const char* why) {
    shared.why = why;
    shared.failed = true;
    return 0;
  };
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  FileInfo info{};
  // Kept beyond the test below, since the CA error message reports this first status beside the
  // current one.
  const FS_Error mounted = storage_sd_status(storage, "/ext");
  // A card that already mounts is left as it is; any other status leads to a format and then a
  // remount, and both must succeed.
  if (mounted != FSE_OK &&
      (storage_sd_make_filesystem(storage, "/") != FSE_OK || storage_sd_remount(storage) != FSE_OK)) {
    return fail("the card could not be formatted");
  }
  if (!put_ca(storage)) {
    shared.why = "the CA bundle could not be written (card " + std::to_string(mounted) + ", now " +
                 std::to_string(storage_sd_status(storage, "/ext")) + ")";
    shared.failed = true;
    return 0;
  }
  if (!bench_wifi_device_join()) return fail("the device did not join the network");
  shared.joined = true;
  kova_delay_ms(500);
  // The command's progress goes nowhere: only the figures count.
  kova_thread_set_stdout_callback([](const char*, size_t, void*) {}, nullptr);
  shared.started = true;
  // The clock covers the whole of fetch_download_file, connection set-up included, but not the
  // format, the join or the delay above. The unsigned difference stays right if the tick counter
  // wraps once.
  const uint32_t start = kova_get_tick();
  shared.ok = fetch_download_file(shared.url.c_str(), kPath);
  shared.ticks = kova_get_tick() - start;
  if (storage_common_stat(storage, kPath, &info) == FSE_OK) shared.size = info.size;
  kova_record_close(RECORD_STORAGE);
  // Raised last, because main reads ok, ticks and size once it sees this flag.
  shared.done = true;
  return 0;
}

}  // namespace

int main() {
  // The process id keeps the folders of concurrent runs apart.
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_fetch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The card image and the peer's files go however the bench ends.
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  // Declared after remove_dir, so it is destroyed before the folder it uses is removed.
  FetchPeerFiles files(dir + "/peer");
  if (!files.make_error.empty()) {
    std::fprintf(stderr, "bench_fetch: the test certificates could not be made:\n%s", files.make_error.c_str());
    return 1;
  }
  files.add_file("payload", kBytes);
  FetchPeer server;
  if (!server.start(files.python("https"), "ready", files.dir)) {
    std::fprintf(stderr, "bench_fetch: the HTTPS server did not start:\n%s", server.output().c_str());
    return 1;
  }
  // Both strings must be in place before the boot, as the device thread reads them without waiting
  // for main.
  shared.url = server.url("https", "/payload");
  shared.ca = files.ca_pem;
  // A chip past its first start (its option bytes loaded).
  std::ofstream(dir + "/option_bytes.bin", std::ios::binary).write("\xAA\xF8\xEF\x0F", 4);

  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = KovaLogLevelWarn;
  chip.data_dir = dir.c_str();
  chip.card = HostCardSdhc;
  chip.card_size_mib = 1024;
  host_chip_configure(&chip);
  host_coprocessor_wifi_configure(host_coprocessor_wifi_default_config());
  bench_wifi_device_boot(device_main, 8192);

  // Ends early on a set-up failure instead of using up the whole limit. A timeout leaves failed
  // unset, which selects the other message.
  if (!kernel_run_until([](void*) { return shared.started || shared.failed; }, nullptr, 120'000) || shared.failed) {
    std::fprintf(stderr, "bench_fetch: %s\n", shared.failed ? shared.why.c_str() : "the device did not start");
    return 1;
  }
  const auto wall_start = std::chrono::steady_clock::now();
  const bool ended = kernel_run_until([](void*) { return shared.done; }, nullptr, 600'000);
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
  // An exact size is required, so a truncated file gives no rate, and zero ticks are refused
  // because the rate divides by them.
  if (!ended || !shared.ok || shared.size != kBytes || shared.ticks == 0) {
    std::fprintf(stderr, "bench_fetch: the download failed (%s, %llu of %zu bytes on the card)\n",
                 ended ? "ended" : "did not end", static_cast<unsigned long long>(shared.size), kBytes);
    return 1;
  }
  // For example, 4 MiB in 4000 ms gives 1,048,576 bytes per second, printed as 1.049 MB/s and 94%
  // of the link's payload limit.
  const double ms = shared.ticks * 1000.0 / kova_kernel_get_tick_frequency();
  const double rate = kBytes * 1000.0 / ms;
  std::printf("HTTPS download with fetch_download_file from the host over the simulated Wi-Fi onto the card\n");
  std::printf("%-44s %10zu bytes in %.0f ms of device time\n", "saved, whole", kBytes, ms);
  std::printf("%-44s %10.3f MB/s\n", "payload rate", rate / 1e6);
  // Half the limit is about 559,753 bytes per second, so 4 MiB must arrive within about 7.5 s. A
  // missed goal is only printed; the exit status stays 0.
  std::printf("%-44s %10.3f MB/s  (%.0f%%)   goal >= 50%%  %s\n", "link payload limit (1019 of 1024 bytes)",
              kLinkPayload / 1e6, 100.0 * rate / kLinkPayload, rate >= 0.5 * kLinkPayload ? "met" : "MISSED");
  std::printf("%-44s %10.0f ms\n", "wall time of the transfer", wall_ms);
  server.stop();
  kernel_shutdown();
  return 0;
}
