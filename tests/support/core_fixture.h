// A booted core runtime in controlled virtual time: the kernel, the heap,
// the log (captured), and an "Init" thread that reaps finished threads.
// Test bodies run inside KovaThreads started with run_thread().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "heap/host_heap.h"
#include "kernel/kernel_controller.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_sai.h"
#include "soc/host_chip.h"

class CoreTest : public ::testing::Test {
 public:
  // For death tests: the crash report also goes to standard error, where
  // EXPECT_EXIT looks for it. Call it inside the death statement.
  static void log_to_stderr() {
    kova_log_add_handler(
        KovaLogHandler{[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
  }

  // The death-test pattern of a failed kova_check of `condition`, its text
  // as written in the source (the host build names it on standard error).
  static std::string failed_check(const std::string& condition) {
    std::string pattern = "kova_check failed: ";
    for (char c : condition) {
      if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
      pattern += c;
    }
    return pattern + " at ";
  }

 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (boot_in_setup()) boot();
  }
  void TearDown() override {
    if (booted_) kernel_shutdown();
    booted_ = false;
  }

  // Starts the runtime; `before_start` runs in the reset context. A second
  // boot is a reset of the chip: a new run over the same chip state files.
  void boot(std::function<void()> before_start = nullptr, std::function<void()> services = nullptr) {
    if (booted_) kernel_shutdown();
    booted_ = true;
    KernelConfig config = kernel_config();
    kernel_init(&config);
    HostChipConfig chip{};
    chip.log_level = -1;
    chip_config(&chip);
    host_chip_configure(&chip);
    memmgr_reset_for_tests();
    log_.clear();
    kova_hal_init_core();
    kova_init();
    kova_log_set_colour(false);  // the capture is no terminal
    kova_log_add_handler(KovaLogHandler{capture, &log_});
    kova_log_set_level(KovaLogLevelTrace);
    if (std::getenv("TAVO_TEST_LOG") != nullptr) log_to_stderr();  // to watch a test's log
    static std::function<void()> in_init;
    in_init = std::move(services);
    if (with_hal_early()) {
      kova_hal_init_early();
      kova_log_set_level(KovaLogLevelTrace);  // the board set its own level
    }
    static bool hal;
    hal = with_hal();
    KovaThread* init = kova_thread_alloc_ex(
        "Init", 4096,
        [](void*) -> int32_t {
          // As the firmware's Init: the hardware layer, then the services.
          if (hal) {
            kova_hal_init();
            kova_hal_sai_init();
            kova_log_set_level(KovaLogLevelTrace);  // the board set its own level
          }
          if (in_init) in_init();
          kova_background();
        },
        nullptr);
    kova_thread_set_priority(init, KovaThreadPriorityInit);
    kova_thread_start(init);
    if (before_start) before_start();
    kernel_scheduler_start_detached();
    kernel_run_until_idle();
  }

  // Runs `body` in a new KovaThread (priority Normal) and waits, in virtual
  // time, until it has ended and been reaped. The thread is freed.
  void run_thread(std::function<void()> body, uint64_t max_ms = 60'000, const char* name = "test") {
    struct Context {
      std::function<void()> body;
    };
    static Context context;
    context.body = std::move(body);
    KovaThread* thread = kova_thread_alloc_ex(
        name, run_thread_stack_,
        [](void* c) -> int32_t {
          static_cast<Context*>(c)->body();
          return 0;
        },
        &context);
    started_ = thread;
    kova_thread_start(thread);
    ASSERT_TRUE(kernel_run_until(
        [](void* t) {
          auto* th = static_cast<KovaThread*>(t);
          return th->state == KovaThreadStateStopped && th->stop_reported;
        },
        thread, max_ms))
        << "test thread did not end";
    kova_thread_free(thread);
  }

  // Controlled virtual time unless a fixture with real peers asks for real time.
  virtual KernelConfig kernel_config() { return KernelConfig{true, true}; }
  // Fixtures that need a data folder or a card say so here.
  virtual void chip_config(HostChipConfig*) {}
  // Fixtures that need the hardware modules start them as the firmware does.
  virtual bool with_hal() { return false; }
  // Only the start-up before the kernel (main's part); tests then start the
  // modules they exercise themselves.
  virtual bool with_hal_early() { return with_hal(); }
  // Fixtures that boot with arguments of their own do it in the test body.
  virtual bool boot_in_setup() { return true; }

  size_t run_thread_stack_ = 4096;

  // Every log byte written since boot.
  const std::string& log() const { return log_; }

 private:
  static void capture(const uint8_t* data, size_t size, void* context) {
    HostContext host;  // the test's copy of the log is no firmware memory
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  }
  std::string log_;
  KovaThread* started_ = nullptr;
  bool booted_ = false;
};
