// Random numbers, the MPU's regions, the idle hook and the device report.
#include <string>
#include <utility>
#include <vector>

#include "hal_fixture.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/string.h"
#include "kova_hal/kova_hal_info.h"
#include "kova_hal/kova_hal_mpu.h"
#include "kova_hal/kova_hal_os.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_random.h"
#include "kova_hal/kova_hal_version.h"
#include "log_line.h"
#include "soc/host_soc_mpu.h"
#include "soc/host_soc_otp.h"
#include "soc/host_soc_rng.h"
#include "version_build.h"

namespace {

class DeviceTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    run_thread([] {
      kova_hal_random_init();
      kova_hal_mpu_init();
    });
  }
};

}  // namespace

TEST_F(DeviceTest, FillTakesWholeWordsInMemoryOrder) {
  host_chip_rng_queue({0x11223344, 0x55667788});
  uint32_t before = host_chip_rng_words_read();
  std::vector<uint8_t> buf(7);
  run_thread([&] { kova_hal_random_fill_buf(buf.data(), 7); });
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66}));
  EXPECT_EQ(host_chip_rng_words_read() - before, 2u);
  // The generator is off again between calls.
  EXPECT_EQ(host_chip_read(&host_chip_rng, HostRngCr) & kRngCrRngEn, 0u);
}

TEST_F(DeviceTest, SeedErrorIsClearedByDiscardingTwelveWords) {
  host_chip_rng_inject_seed_error();
  uint32_t before = host_chip_rng_words_read();
  host_chip_rng_queue({0xCAFEF00D});
  uint32_t word = 0;
  size_t length = 0;
  uint8_t tls[4];
  run_thread([&] {
    word = kova_hal_random_get();
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, tls, sizeof tls, &length), 0);
  });
  EXPECT_EQ(host_chip_rng_words_read() - before, 12u + 1u + 1u);
  EXPECT_EQ(word, 0xCAFEF00Du);  // the first word of the restarted generator
  EXPECT_EQ(length, sizeof tls);
}

TEST_F(DeviceTest, EmptyFillCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        uint8_t b;
        run_thread([&] { kova_hal_random_fill_buf(&b, 0); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(DeviceTest, NullRegionCatchesWritesAndFetchesBelowOneMiB) {
  EXPECT_NE(log().find(log_line("MPU", "Init OK")), std::string::npos) << log();
  EXPECT_FALSE(host_chip_mpu_allows(0x10, HostMpuWrite));
  EXPECT_FALSE(host_chip_mpu_allows(0x10, HostMpuExecute));
  EXPECT_TRUE(host_chip_mpu_allows(0x10, HostMpuRead));  // the closest the MPU has to no access
  EXPECT_FALSE(host_chip_mpu_allows(0x000FFFFF, HostMpuWrite));
  EXPECT_TRUE(host_chip_mpu_allows(0x00100000, HostMpuWrite));
}

TEST_F(DeviceTest, EachSwitchMovesTheStackGuardToTheIncomingThread) {
  // The kernel calls the guard's hook at every switch with the stack's
  // lowest address; the guard is the 32 bytes at the next 64-byte boundary.
  // Made by a firmware thread, so that its stack is in the firmware heap,
  // whose addresses keep the device's RAM in their low 32 bits.
  run_thread([] {
    KovaThread* t = kova_thread_alloc_ex(
        "guarded", 4096,
        [](void*) -> int32_t {
          auto low = reinterpret_cast<uintptr_t>(kernel_task_current()->stack);
          auto guard = static_cast<uint32_t>((low + 63) & ~uintptr_t{63});
          kova_delay_tick(1);  // other tasks run meanwhile
          // Back in this thread: the guard is its own again.
          EXPECT_TRUE(host_chip_mpu_allows(guard - 1, HostMpuWrite));
          EXPECT_FALSE(host_chip_mpu_allows(guard, HostMpuWrite));
          EXPECT_FALSE(host_chip_mpu_allows(guard + 31, HostMpuWrite));
          EXPECT_TRUE(host_chip_mpu_allows(guard + 32, HostMpuWrite));
          EXPECT_TRUE(host_chip_mpu_allows(guard, HostMpuExecute));
          return 0;
        },
        nullptr);
    kova_thread_start(t);
    kova_thread_join(t);
    kova_thread_free(t);
  });
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { kova_hal_mpu_protect_read_only(KovaHalMpuRegionStack, 0x20001010, 32); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(DeviceTest, TheIdleTaskWaitsForAnInterruptOnlyWhileSleepIsForbidden) {
  // Nothing to run for 50 ms: the idle task lets the time pass through its
  // hook, which executes WFI only under insomnia.
  uint32_t wfi = host_chip_wfi_count();
  kernel_run_for(50);
  EXPECT_EQ(host_chip_wfi_count(), wfi);
  run_thread([] { kova_hal_power_insomnia_enter(); });
  wfi = host_chip_wfi_count();
  kernel_run_for(50);
  EXPECT_GT(host_chip_wfi_count(), wfi);
  run_thread([] { kova_hal_power_insomnia_exit(); });
  wfi = host_chip_wfi_count();
  kernel_run_for(50);
  EXPECT_EQ(host_chip_wfi_count(), wfi);
}

TEST_F(DeviceTest, MacAndUidComeFromTheUniqueId) {
  struct Case {
    uint32_t w0, w1, w2;
    std::vector<uint8_t> tail;  // MAC bytes 3..5
    const char* uid;
  };
  const Case cases[] = {
      {0x00390021, 0x33345111, 0x20383650, {0x39, 0x21, 0x34}, "203836503334511100390021"},
      // Only word 0 bits 23..16 and 7..0 and word 1 bits 23..16 count.
      {0xFF39AB21, 0x00340000, 0xABCDEF01, {0x39, 0x21, 0x34}, "abcdef0100340000ff39ab21"},
      {0x00000000, 0x00000000, 0x00000000, {0x00, 0x00, 0x00}, "000000000000000000000000"},
  };
  for (const Case& c : cases) {
    host_chip_set_uid(c.w0, c.w1, c.w2);
    std::vector<uint8_t> mac;
    std::string uid;
    run_thread([&] {
      const uint8_t* m = kova_hal_version_get_ble_mac();
      mac.assign(m, m + 6);
      KovaString* s = kova_string_alloc();
      kova_hal_version_get_uid_str(s);
      uid = kova_string_get_cstr(s);
      kova_string_free(s);
    });
    EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.begin() + 3),
              std::vector<uint8_t>(kKovaHalVersionMacPrefix, kKovaHalVersionMacPrefix + 3));
    EXPECT_EQ(std::vector<uint8_t>(mac.begin() + 3, mac.end()), c.tail);
    EXPECT_EQ(uid, c.uid);
  }
}

TEST_F(DeviceTest, DeviceReportListsItsKeysInOrder) {
  host_chip_set_uid(0x00390021, 0x33345111, 0x20383650);
  static std::vector<std::pair<std::string, std::string>> got;
  got.clear();
  run_thread([] {
    kova_hal_info_get(
        [](const char* key, const char* value, bool last, void*) {
          EXPECT_FALSE(last);
          got.emplace_back(key, value);
        },
        '_', nullptr);
  });
  std::vector<std::string> keys;
  for (const auto& kv : got) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"u5_firmware_commit", "u5_firmware_commit_dirty", "u5_firmware_branch",
                                            "u5_firmware_version", "u5_firmware_builddate", "u5_firmware_target",
                                            "u5_firmware_api_major", "u5_firmware_api_minor", "u5_firmware_origin_fork",
                                            "u5_firmware_origin_git", "u5_usb_mac", "u5_hardware_uid"}));
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[1].second, "false");
  // The build's version from its tree (tag or commit) as the build read it;
  // "unknown" only for a tree without git (an exported source archive).
  EXPECT_EQ(got[3].second, version_get_version(kova_hal_version_get_firmware_version()));
#ifdef TAVO_VERSION
  EXPECT_EQ(got[3].second, TAVO_VERSION);
#else
  EXPECT_EQ(got[3].second, "unknown");
#endif
  EXPECT_EQ(got[5].second, "52");
  EXPECT_EQ(got[6].second, "0");
  EXPECT_EQ(got[8].second, "Official");
  EXPECT_EQ(got[10].second, "02:7a:52:39:21:34");
  EXPECT_EQ(got[11].second, "203836503334511100390021");
}
