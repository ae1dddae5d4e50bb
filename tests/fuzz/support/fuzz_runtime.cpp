/*
 * Boots the firmware once in the process and runs each input as a thread of its virtual-time
 * scheduler, turning a firmware crash, a reported finding or a missed deadline into an abort. Boot
 * prepares the kernel, the simulated chip, the heap and the log before it queues the "Init"
 * thread; later waits drive the scheduler until their condition holds. Log output gathers in one
 * mutex-guarded buffer, which each run empties first and the failure paths print. Boot has to come
 * before a run or a wait.
 */
#include "fuzz_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "heap/host_heap.h"
#include "kernel/kernel_controller.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_sai.h"
#include "soc/host_chip.h"
#include "soc/host_soc_otp.h"

namespace {

// The log of the current input (bounded: the tail is what tells).
constexpr size_t kLogKept = 64 * 1024;
std::string g_log;
std::mutex g_log_mutex;

void keep_log(const uint8_t* data, size_t size, void*) {
  HostContext host;  // the kept log is no firmware memory: a heap check must not see it
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.append(reinterpret_cast<const char*>(data), size);
  // Nothing is cut until the log passes 128 KiB, and then the last 64 KiB stay. The slack keeps a
  // full buffer from moving its whole tail on each new line.
  if (g_log.size() > 2 * kLogKept) g_log.erase(0, g_log.size() - kLogKept);
}

void print_log() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::fprintf(stderr, "---- firmware log of this input ----\n%s\n---- end of log ----\n", g_log.c_str());
}

// The "Init" thread's function captures nothing, so it reads the configuration from this copy.
FuzzRuntimeConfig g_config;

// A chip without a data folder is new at every start, and the start-up of a
// new chip changes an option byte and resets to load it. Here the chip is
// one past that start: the option is already off.
void settle_option_bytes() {
  // The order matters: the first key pair unlocks the flash control register, the second the
  // option bytes, and only then does clearing the bit take effect. The last write locks both
  // again.
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey1);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey2);
  host_chip_write(&host_chip_flash_ctrl, HostFlashOptKeyr, kFlashOptKey1);
  host_chip_write(&host_chip_flash_ctrl, HostFlashOptKeyr, kFlashOptKey2);
  host_chip_clear_bits(&host_chip_flash_ctrl, HostFlashOptr, kFlashOptrPa15PupEn);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrLock | kFlashCrOptLock);
}

}  // namespace

// The crash routine's board hook: after its report, end as libFuzzer's
// crash (the report is in the log just printed).
void kova_crash_handler(void) {
  print_log();
  const char* message = __kova_check_message;
  // These compare pointers, not text; a message that is none of the three markers is printed as it
  // stands.
  if (message == KOVA_CRASH_FATAL) message = "Fatal Error";
  if (message == KOVA_CRASH_ASSERT) message = "kova_assert failed";
  if (message == KOVA_CRASH_CHECK) message = "kova_check failed";
  std::fprintf(stderr, "FUZZ FINDING: the firmware crashed: %s\n", message);
  std::abort();
}

void fuzz_fail(const std::string& what) {
  print_log();
  std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
  std::abort();
}

void fuzz_runtime_boot(const FuzzRuntimeConfig& config) {
  g_config = config;
  KernelConfig kernel{true, true};
  kernel_init(&kernel);
  HostChipConfig chip{};
  chip.log_level = -1;
  chip.data_dir = config.data_dir;
  chip.card = config.card ? HostCardSdhc : HostCardNone;
  chip.card_size_mib = 260;
  host_chip_configure(&chip);
  // Has to follow the chip's configuration and precede the hardware start-up, which would
  // otherwise find the option still on and reset.
  if (config.hal) settle_option_bytes();
  memmgr_reset_for_tests();
  kova_hal_init_core();
  kova_init();
  kova_log_add_handler(KovaLogHandler{keep_log, nullptr});
  kova_log_set_level(KovaLogLevelDebug);
  if (std::getenv("TAVO_FUZZ_LOG") != nullptr) {
    kova_log_add_handler(
        KovaLogHandler{[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
  }
  if (config.hal) {
    kova_hal_init_early();
    kova_log_set_level(KovaLogLevelDebug);
  }
  KovaThread* init = kova_thread_alloc_ex(
      "Init", 4096,
      [](void*) -> int32_t {
        if (g_config.hal) {
          kova_hal_init();
          kova_hal_sai_init();
          kova_log_set_level(KovaLogLevelDebug);
        }
        if (g_config.services != nullptr) g_config.services();
        kova_background();
      },
      nullptr);
  kova_thread_set_priority(init, KovaThreadPriorityInit);
  kova_thread_start(init);
  if (config.before_start != nullptr) config.before_start();
  kernel_scheduler_start_detached();
  // Returns once no thread has work at this moment. A service that needs time to pass may not be
  // ready yet, so targets wait for its record afterwards.
  kernel_run_until_idle();
}

void fuzz_runtime_wait(bool (*condition)(void*), void* context, uint32_t budget_ms, const char* what) {
  // The label is the middle of a sentence: "the storage record" with 60000 gives "hang: the
  // storage record not within 60000 ms of device time".
  if (!kernel_run_until(condition, context, budget_ms)) {
    fuzz_fail(std::string("hang: ") + what + " not within " + std::to_string(budget_ms) + " ms of device time");
  }
}

void fuzz_runtime_run(const std::function<void()>& body, uint32_t budget_ms, size_t stack, const char* appid) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  static const std::function<void()>* current;
  // The thread's function captures nothing and finds the body through this static pointer. The
  // pointer stays valid because this call does not return before the thread has stopped; it also
  // means one run at a time.
  current = &body;
  KovaThread* thread = kova_thread_alloc_ex(
      "fuzz", stack,
      [](void*) -> int32_t {
        (*current)();
        return 0;
      },
      nullptr);
  kova_thread_set_appid(thread, appid);
  kova_thread_start(thread);
  fuzz_runtime_wait(
      [](void* t) {
        auto* th = static_cast<KovaThread*>(t);
        // Being stopped is not enough: the thread is freed right after the wait, so its stop must
        // have been reported too.
        return th->state == KovaThreadStateStopped && th->stop_reported;
      },
      thread, budget_ms, "the input's thread did not end");
  kova_thread_free(thread);
}

size_t fuzz_runtime_free_heap() { return memmgr_get_free_heap(); }
