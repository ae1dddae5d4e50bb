// A booted firmware in controlled virtual time over the simulated chip,
// with a data folder of its own: the hardware layer's early start-up runs
// before the kernel, as in the firmware's main, and run_thread() runs a test
// body in a thread. reboot() is a reset of the chip: a new run over the same
// data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chip/host_chip.h"
#include "kernel/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"

class HalTest : public ::testing::Test {
 public:
  static void log_to_stderr() {
    kova_log_add_handler(KovaLogHandler{[](const uint8_t* data, size_t size, void*) {
      fwrite(data, 1, size, stderr);
    }, nullptr});
  }

 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("hal-" + std::string(info->test_suite_name()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (booted_) kernel_shutdown();
    std::filesystem::remove_all(dir_);
  }

  // A chip past its first start: PA15's pull-up option already cleared, so
  // the flash start-up does not reset it.
  void options_loaded() { write_file("option_bytes.bin", {0xAA, 0xF8, 0xEF, 0x0F}); }

  void boot(HostCardKind card = HostCardSdhc, uint32_t card_size_mib = 64) {
    if (booted_) kernel_shutdown();
    KernelConfig config{true, true};
    kernel_init(&config);
    std::string dir = dir_.string();
    HostChipConfig chip{0, -1, dir.c_str(), card, card_size_mib};
    host_chip_configure(&chip);
    memmgr_reset_for_tests();
    log_.clear();
    kova_init();
    kova_log_add_handler(KovaLogHandler{capture, &log_});
    kova_hal_init_early();
    kova_log_set_level(KovaLogLevelTrace);
    KovaThread* init = kova_thread_alloc_ex("Init", 4096, [](void*) -> int32_t { kova_background(); }, nullptr);
    kova_thread_set_priority(init, KovaThreadPriorityInit);
    kova_thread_start(init);
    kernel_scheduler_start_detached();
    kernel_run_until_idle();
    booted_ = true;
  }

  void run_thread(std::function<void()> body, uint64_t max_ms = 120'000) {
    struct Context {
      std::function<void()> body;
    };
    static Context context;
    context.body = std::move(body);
    KovaThread* thread = kova_thread_alloc_ex("test", 8192, [](void* c) -> int32_t {
      static_cast<Context*>(c)->body();
      return 0;
    }, &context);
    kova_thread_start(thread);
    ASSERT_TRUE(kernel_run_until([](void* t) {
      auto* th = static_cast<KovaThread*>(t);
      return th->state == KovaThreadStateStopped && th->stop_reported;
    }, thread, max_ms)) << "test thread did not end";
    kova_thread_free(thread);
  }

  const std::string& log() const { return log_; }
  std::filesystem::path path(const char* name) const { return dir_ / name; }

  std::vector<uint8_t> read_file(const char* name, size_t offset = 0, size_t size = SIZE_MAX) const {
    std::ifstream in(path(name), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> data;
    char c;
    while (data.size() < size && in.get(c)) data.push_back(static_cast<uint8_t>(c));
    return data;
  }
  void write_file(const char* name, const std::vector<uint8_t>& data) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  static void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  }
  std::filesystem::path dir_;
  std::string log_;
  bool booted_ = false;
};
