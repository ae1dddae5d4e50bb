// OTP programming and the PA15 option fix, checked in otp.bin and
// option_bytes.bin of the data folder.
#include <vector>

#include "hal_fixture.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_flash.h"

namespace {

constexpr uint32_t kOtp1 = 0x0BFA0000;
constexpr uint32_t kOtp2 = 0x0BFA0080;
constexpr uint32_t kOtp4 = 0x0BFA0180;

class FlashTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    options_loaded();
    boot();
    run_thread([] { kova_hal_clock_init(); });
  }
  bool program(uint32_t base, const std::vector<uint8_t>& data) {
    bool ok = false;
    run_thread([&] { ok = kova_hal_flash_program_otp(base, data.data(), static_cast<uint16_t>(data.size())); });
    return ok;
  }
  std::vector<uint8_t> otp() const { return read_file("otp.bin"); }
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i);
  return data;
}

}  // namespace

TEST_F(FlashTest, FreshAreaIsErased) { EXPECT_EQ(otp(), std::vector<uint8_t>(512, 0xFF)); }

TEST_F(FlashTest, WholeBlockProgramsOnceAtTheEndOfTheArea) {
  std::vector<uint8_t> block = bytes(128, 0x10);
  EXPECT_TRUE(program(kOtp4, block));
  std::vector<uint8_t> expected(512, 0xFF);
  std::copy(block.begin(), block.end(), expected.begin() + 0x180);
  EXPECT_EQ(otp(), expected);
  // Programmed words are never written again, not even with the same data.
  EXPECT_FALSE(program(kOtp4 + 64, bytes(16, 0x50)));
  EXPECT_EQ(otp(), expected);
  std::vector<uint8_t> back(128);
  run_thread([&] { kova_hal_flash_read_otp(kOtp4, back.data(), back.size()); });
  EXPECT_EQ(back, block);
}

TEST_F(FlashTest, ShortWriteFillsItsQuadWordWithErasedBytes) {
  EXPECT_TRUE(program(kOtp1, {1, 2, 3, 4, 5}));
  std::vector<uint8_t> area = otp();
  EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(std::vector<uint8_t>(area.begin() + 5, area.end()), std::vector<uint8_t>(507, 0xFF));
  // The quad-word is spent: its erased-looking tail cannot be written.
  EXPECT_FALSE(program(kOtp1, {9}));
}

TEST_F(FlashTest, OutOfAreaOrMisalignedWritesCrash) {
  struct Case {
    uint32_t base;
    size_t length;
  };
  for (Case c : {Case{kOtp4, 129}, Case{kOtp2 + 8, 16}, Case{kOtp1 - 16, 16}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EXIT(
        {
          log_to_stderr();
          program(c.base, bytes(c.length, 0));
        },
        ::testing::ExitedWithCode(86), "kova_assert failed");
  }
}

TEST_F(FlashTest, OptionFixLeavesAClearedOptionAlone) {
  run_thread([] { kova_hal_flash_init(); });
  EXPECT_EQ(read_file("option_bytes.bin"), (std::vector<uint8_t>{0xAA, 0xF8, 0xEF, 0x0F}));
}

class FactoryFlashTest : public HalTest {};

TEST_F(FactoryFlashTest, FirstStartClearsPa15PullUpWithOneReset) {
  // A fresh data folder is a chip as it leaves the factory: the option load
  // resets it (the death statement runs in a child over the same folder).
  EXPECT_EXIT(
      {
        boot();
        run_thread([] {
          kova_hal_clock_init();
          kova_hal_flash_init();
        });
      },
      ::testing::ExitedWithCode(64 + HostResetOptionLoad), "");
  std::vector<uint8_t> options = read_file("option_bytes.bin");
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[3] & 0x10, 0);     // bit 28
  EXPECT_EQ(options[3] & 0x0F, 0x0F);  // the other options as they were
  // The next start runs on.
  boot();
  run_thread([] {
    kova_hal_clock_init();
    kova_hal_flash_init();
  });
}
