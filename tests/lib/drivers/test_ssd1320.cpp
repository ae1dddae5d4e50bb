// The back display driver against the board's SSD1320 model: the init table
// byte for byte, a frame read back from what the panel shows, the display
// commands, and the frame signal on PC5.
#include <vector>

#include "board/host_board.h"
#include "drivers/ssd1320/ssd1320.h"
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_spi_config.h"
#include "soc/host_chip.h"
#include "soc/host_soc_spi.h"

namespace {

class Ssd1320Test : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    panel_ = host_board_back_display();
    run_thread([] { kova_hal_clock_init(); });
  }
  void init() {
    run_thread([] { ssd1320_init(); });
  }
  Ssd1320Model* panel_ = nullptr;
};

// The commands an init table holds, without its length and end bytes.
std::vector<uint8_t> table_commands(const uint8_t* table) {
  std::vector<uint8_t> out;
  for (size_t at = 0; table[at] != kSsd1320TableEnd; at += 2u + table[at]) {
    out.insert(out.end(), table + at + 1, table + at + 2 + table[at]);
  }
  return out;
}

// Two pixels a byte, the left (even) one in the low nibble.
std::vector<uint8_t> pack(uint8_t (*level)(size_t x, size_t y)) {
  std::vector<uint8_t> frame(kSsd1320FrameSize);
  for (size_t y = 0; y < kSsd1320Height; ++y) {
    for (size_t x = 0; x < kSsd1320Width; x += 2) {
      frame[y * kSsd1320Width / 2 + x / 2] = static_cast<uint8_t>(level(x + 1, y) << 4 | level(x, y));
    }
  }
  return frame;
}

// Level (x + 3y) mod 16 at each pixel.
std::vector<uint8_t> test_frame() {
  return pack([](size_t x, size_t y) { return static_cast<uint8_t>((x + 3 * y) % 16); });
}

}  // namespace

TEST_F(Ssd1320Test, InitSendsTheTableByteForByteThenClearsAndTurnsOn) {
  std::vector<uint8_t> expected = table_commands(display_init_table_ssd1320);
  ASSERT_EQ(expected.size(), 47u);  // 66 bytes less 18 length bytes and the end byte
  init();
  std::vector<uint8_t> window = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};
  expected.insert(expected.end(), window.begin(), window.end());
  expected.push_back(0xAF);
  EXPECT_EQ(ssd1320_model_commands(panel_), expected);
  EXPECT_EQ(ssd1320_model_errors(panel_), 0u);
  EXPECT_TRUE(ssd1320_model_display_on(panel_));
  EXPECT_TRUE(ssd1320_model_showing(panel_));
  EXPECT_EQ(ssd1320_model_contrast(panel_), 0x27);
  EXPECT_TRUE(host_chip_pin_level(host_pin('A', 0)));  // panel supply on
}

TEST_F(Ssd1320Test, FrameDrawnAfterInitIsWhatThePanelShows) {
  std::vector<uint8_t> frame = test_frame();
  init();
  run_thread([&] { ssd1320_draw(frame.data()); });
  std::vector<uint8_t> image = ssd1320_model_image(panel_);
  ASSERT_EQ(image.size(), kSsd1320Width * kSsd1320Height);
  for (size_t y = 0; y < kSsd1320Height; ++y) {
    for (size_t x = 0; x < kSsd1320Width; ++x) {
      ASSERT_EQ(image[y * kSsd1320Width + x], (x + 3 * y) % 16) << x << "," << y;
    }
  }
  EXPECT_EQ(ssd1320_model_errors(panel_), 0u);
}

// A one-pixel line at an even and at an odd column shows on those columns
// alone: a swapped nibble pair would move each one column over.
TEST_F(Ssd1320Test, OnePixelLinesShowOnTheirOwnColumns) {
  std::vector<uint8_t> frame = pack([](size_t x, size_t) {
    return static_cast<uint8_t>(x == 10 ? 15 : x == 37 ? 9 : 0);
  });
  init();
  run_thread([&] { ssd1320_draw(frame.data()); });
  std::vector<uint8_t> image = ssd1320_model_image(panel_);
  for (size_t y = 0; y < kSsd1320Height; ++y) {
    for (size_t x = 0; x < kSsd1320Width; ++x) {
      ASSERT_EQ(image[y * kSsd1320Width + x], x == 10 ? 15 : x == 37 ? 9 : 0) << x << "," << y;
    }
  }
}

TEST_F(Ssd1320Test, ClearBlanksTheRamAFrameWrote) {
  std::vector<uint8_t> frame(kSsd1320FrameSize, 0xFF);
  init();
  run_thread([&] {
    ssd1320_draw(frame.data());
    ssd1320_clear();
  });
  std::vector<uint8_t> image = ssd1320_model_image(panel_);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0), static_cast<long>(image.size()));
  EXPECT_EQ(ssd1320_model_ram(panel_, 79, 79), 0);
}

TEST_F(Ssd1320Test, SleepDarkensThePanelAndContrastIsSet) {
  std::vector<uint8_t> frame(kSsd1320FrameSize, 0x77);
  init();
  run_thread([&] {
    ssd1320_draw(frame.data());
    ssd1320_sleep_mode(true);
  });
  EXPECT_FALSE(ssd1320_model_showing(panel_));
  EXPECT_EQ(ssd1320_model_pixel(panel_, 10, 10), 0);
  run_thread([] {
    ssd1320_sleep_mode(false);
    ssd1320_set_contrast(0xC0);
  });
  EXPECT_EQ(ssd1320_model_pixel(panel_, 10, 10), 7);
  EXPECT_EQ(ssd1320_model_contrast(panel_), 0xC0);
}

TEST_F(Ssd1320Test, FrameSignalRisesOnPc5AtTheFrameRate) {
  static int rises;
  rises = 0;
  init();
  uint64_t frame_ns = ssd1320_model_frame_ns(panel_);
  // About 106 Hz with the init table's clock, phases and 80 rows.
  EXPECT_GT(frame_ns, 9'000'000u);
  EXPECT_LT(frame_ns, 10'000'000u);
  uint32_t before = ssd1320_model_frames(panel_);
  run_thread([] {
    kova_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    kova_hal_gpio_add_int_callback(
        &gpio_back_display_fr, [](void*) { ++rises; }, nullptr);
    kova_delay_ms(500);
    kova_hal_gpio_remove_int_callback(&gpio_back_display_fr);
  });
  uint32_t frames = ssd1320_model_frames(panel_) - before;
  EXPECT_NEAR(static_cast<double>(frames), 500e6 / static_cast<double>(frame_ns), 1.5);
  EXPECT_NEAR(rises, static_cast<int>(frames), 1);
  // No frames while the display sleeps.
  run_thread([] { ssd1320_sleep_mode(true); });
  before = ssd1320_model_frames(panel_);
  run_thread([] { kova_delay_ms(100); });
  EXPECT_EQ(ssd1320_model_frames(panel_), before);
}

TEST_F(Ssd1320Test, DataInTheMiddleOfACommandIsAnError) {
  run_thread([] {
    kova_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
    const uint8_t contrast = 0x81;
    ssd1320_send_command(&kova_hal_spi_bus_handle_back_display, &contrast, 1);  // its parameter is missing
    const uint8_t pixel = 0x12;
    kova_hal_gpio_write(&gpio_back_display_dc, true);
    kova_hal_spi_acquire(&kova_hal_spi_bus_handle_back_display);
    kova_hal_spi_bus_tx(&kova_hal_spi_bus_handle_back_display, &pixel, 1, 10);
    kova_hal_spi_release(&kova_hal_spi_bus_handle_back_display);
  });
  EXPECT_EQ(ssd1320_model_errors(panel_), 1u);
  EXPECT_EQ(ssd1320_model_contrast(panel_), 0x80);  // the reset value
}

TEST_F(Ssd1320Test, TableWithALengthAbove15CrashesBeforeSendingIt) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          static const uint8_t table[] = {0x00, 0xAE, 0x10, 0x81, 0x27, 0xFF};
          ssd1320_send_init_sequence(table, sizeof table);
        });
      },
      ::testing::ExitedWithCode(kHostExitCrash), "kova_assert failed");
}

TEST_F(Ssd1320Test, TableWithoutItsEndCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          static const uint8_t table[] = {0x00, 0xAE, 0x00, 0xAF};
          ssd1320_send_init_sequence(table, sizeof table);
        });
      },
      ::testing::ExitedWithCode(kHostExitCrash), "kova_assert failed");
}

// A long run's command log keeps its latest bytes, not every frame's window.
TEST_F(Ssd1320Test, TheCommandLogKeepsTheLatestBytesOnly) {
  init();
  run_thread([] {
    std::vector<uint8_t> burst;
    for (int i = 0; i < 64 * 1024; ++i) {
      const uint8_t contrast[] = {0x81, static_cast<uint8_t>(i)};
      burst.insert(burst.end(), contrast, contrast + 2);
    }
    ssd1320_send_command(&kova_hal_spi_bus_handle_back_display, burst.data(), burst.size());
  });
  const std::vector<uint8_t> log = ssd1320_model_commands(panel_);
  EXPECT_GE(log.size(), 64u * 1024u);
  EXPECT_LE(log.size(), 128u * 1024u);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], 0x81);
  EXPECT_EQ(log.back(), 0xFF);  // the last contrast sent
  EXPECT_EQ(ssd1320_model_contrast(panel_), 0xFF);
}
