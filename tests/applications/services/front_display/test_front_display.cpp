// The front display service, its drivers and row scan against the board's
// LED matrix model: what the matrix shows is what was drawn.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "chip/host_board.h"
#include "drivers/front_display/front_display_driver.h"
#include "drivers/front_display/front_display_scan.h"
#include "front_display/front_display.h"
#include "chip/led_matrix_model.h"
#include "storage_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_display.h"
#include "toolbox/json_config/json_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t full_scale(uint8_t brightness) { return brightness * 65535u / 100u; }

// Every byte value, in every colour position, over the frame.
Bytes all_values_frame() {
  Bytes frame(kFrontDisplayFrameSize);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return frame;
}

class FrontDisplayTest : public StorageTest {
 protected:
  bool with_hal() override { return true; }
  LedMatrixModel* matrix() { return host_board_front_display(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << log();
    StorageTest::TearDown();
  }

  void with_service(std::function<void(FrontDisplaySrv*)> body) {
    run_thread([&] {
      KovaThread* thread = kova_thread_alloc_service("FrontDisplaySrv", 4096, front_display_srv, nullptr);
      kova_thread_set_appid(thread, "front_display");
      kova_thread_start(thread);
      auto* service = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
      body(service);
      kova_record_close(RECORD_FRONT_DISPLAY);
    });
  }
};

}  // namespace

TEST(FrontDisplayBrightness, LightLevelsAndManualSettings) {
  const uint8_t expected[] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
  for (uint32_t level = 0; level <= 10; ++level) {
    EXPECT_EQ(front_display_get_brightness(kFrontDisplayBrightnessAuto, level), expected[level]) << level;
  }
  EXPECT_EQ(front_display_get_brightness(kFrontDisplayBrightnessAuto, 12), 100);
  EXPECT_EQ(front_display_get_brightness(40, 3), 40);
  EXPECT_EQ(front_display_get_brightness(40, 10), 40);
}

TEST(FrontDisplayDriverTables, IndexAndGammaEdges) {
  std::vector<uint16_t> index(kFrontDisplayPixels);
  front_display_index_lut_generate(index.data());
  EXPECT_EQ(index[2], 0 + 72 * 15);    // pixel (0, 15)
  EXPECT_EQ(index[1149], 71 + 72 * 7);  // pixel (71, 7)
  uint16_t gamma[256];
  front_display_gamma_lut_generate(gamma, 100);
  EXPECT_EQ(gamma[0], 0);
  EXPECT_EQ(gamma[255], 0xFFFF);
  front_display_gamma_lut_generate(gamma, 50);
  EXPECT_EQ(gamma[255], 32767);
  front_display_gamma_lut_generate(gamma, 0);
  EXPECT_EQ(gamma[255], 0);
}

TEST(FrontDisplayDriverTables, AnEncodedFrameLatchesOncePerGroup) {
  static FrontDisplayDriver driver;
  front_display_index_lut_generate(driver.index_lut);
  front_display_gamma_lut_generate(driver.gamma_lut, 100);
  Bytes white(kFrontDisplayFrameSize, 0xFF);
  static uint8_t out[kFrontDisplaySpiBufSize];
  led_driver_encode_buffer(&driver, white.data(), out);
  size_t le_cycles = 0, data_ones = 0;
  for (uint8_t byte : out) {
    for (int pair = 0; pair < 4; ++pair) {
      le_cycles += (byte >> (2 * pair + 1)) & 1;
      data_ones += (byte >> (2 * pair)) & 1;
    }
  }
  EXPECT_EQ(le_cycles, 384u);  // one per 144 data cycles
  EXPECT_EQ(data_ones, 384u * 144u);  // every word 0xFFFF
  for (size_t group = 0; group < 384; ++group) EXPECT_EQ(out[group * 36 + 35] & 0x02, 0x02);
}

TEST_F(FrontDisplayTest, StartsConfiguredAndBlankUntilTheWarmUpSwitchesTheRowsOn) {
  with_service([&](FrontDisplaySrv* service) {
    EXPECT_NE(log().find("Front Display Service started"), std::string::npos);
    LedMatrixModel* m = matrix();
    const uint16_t cfg2[3] = {0x7FFF, 0x73FF, 0x5FFF};
    for (int chip = 0; chip < kLedChips; ++chip) {
      EXPECT_EQ(led_matrix_model_config(m, chip, 1), 0x1730) << chip;
      EXPECT_EQ(led_matrix_model_config(m, chip, 2), cfg2[chip % 3]) << chip;
      EXPECT_EQ(led_matrix_model_config(m, chip, 3), 0x41F7) << chip;
      EXPECT_EQ(led_matrix_model_config(m, chip, 4), 0x4001) << chip;
    }
    EXPECT_TRUE(led_matrix_model_enabled(m));
    EXPECT_EQ(led_matrix_model_errors(m), 0u);
    EXPECT_EQ(led_matrix_model_vsyncs(m), 10u);
    // Eleven blank transfers, the rows lit only in a pass after the tenth ended.
    std::vector<uint32_t> transfers = led_matrix_model_transfer_passes(m);
    ASSERT_EQ(transfers.size(), 11u);
    EXPECT_GT(led_matrix_model_first_lit_pass(m), transfers[9]);
    // Every line lit once a cycle, in order.
    auto rows = led_matrix_model_rows(m);
    for (int slot = 0; slot < kLedScanLines; ++slot) {
      EXPECT_EQ(rows[slot], front_display_scan_order[slot]);
      EXPECT_EQ(led_matrix_model_lit_line(rows[slot]), slot);
    }
    EXPECT_EQ(led_matrix_model_lit_line(kFrontDisplayScanBlank), -1);
    Bytes image = led_matrix_model_image(m);
    EXPECT_EQ(image, Bytes(kFrontDisplayFrameSize, 0));
    // Later transfers send no Vsync.
    Bytes frame = all_values_frame();
    front_display_draw(service, frame.data());
    kova_delay_ms(10);
    EXPECT_EQ(led_matrix_model_vsyncs(m), 10u);
    EXPECT_EQ(led_matrix_model_transfer_passes(m).size(), 12u);
  });
}

// Each colour value comes back as the value the gamma table cannot tell
// from it, at two brightness levels.
TEST_F(FrontDisplayTest, ADrawnFrameIsWhatTheMatrixShows) {
  with_service([&](FrontDisplaySrv* service) {
    Bytes frame = all_values_frame();
    for (uint8_t brightness : {100, 40}) {
      front_display_set_brightness(service, brightness);
      front_display_draw(service, frame.data());
      kova_delay_ms(10);
      uint16_t gamma[256];
      front_display_gamma_lut_generate(gamma, brightness);
      Bytes image = led_matrix_model_image(matrix(), full_scale(brightness));
      ASSERT_EQ(image.size(), frame.size());
      size_t exact = 0;
      for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_EQ(gamma[image[i]], gamma[frame[i]]) << "byte " << i << " at brightness " << int(brightness);
        exact += image[i] == frame[i];
        // The smallest value of the ones the table merges.
        if (image[i] != frame[i]) {
          ASSERT_LT(image[i], frame[i]);
        }
      }
      EXPECT_GT(exact, frame.size() * 9 / 10);
      EXPECT_EQ(front_display_get_brightness_setting(service), brightness);
    }
  });
}

TEST_F(FrontDisplayTest, ThePowerLineSwitchesTheMatrixOffAndOn) {
  with_service([&](FrontDisplaySrv* service) {
    Bytes frame(kFrontDisplayFrameSize, 0x80);
    front_display_set_brightness(service, 100);
    front_display_draw(service, frame.data());
    kova_delay_ms(10);
    Bytes shown = led_matrix_model_image(matrix(), full_scale(100));
    EXPECT_EQ(shown, frame);
    // The power circuit pulls the line low: the matrix goes dark.
    kova_hal_display_power_disable();
    kova_delay_ms(10);
    EXPECT_EQ(led_matrix_model_image(matrix()), Bytes(kFrontDisplayFrameSize, 0));
    EXPECT_EQ(led_matrix_model_rows(matrix())[0], kFrontDisplayScanBlank);
    // Back high: a power cycle, the warm-up again, then the last frame.
    kova_hal_display_power_enable();
    kova_delay_ms(200);
    EXPECT_EQ(led_matrix_model_vsyncs(matrix()), 20u);
    EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), frame);
  });
}

// A burst of brightness requests merges into one message, so the queue
// keeps room for the transfer-done message of the interrupt.
TEST_F(FrontDisplayTest, ABurstOfBrightnessChangesNeitherFillsTheQueueNorIsLost) {
  with_service([&](FrontDisplaySrv* service) {
    Bytes frame(kFrontDisplayFrameSize, 0xFF);
    front_display_draw(service, frame.data());
    for (int i = 0; i < 50; ++i) front_display_set_brightness(service, static_cast<uint8_t>(i));
    kova_delay_ms(20);
    EXPECT_EQ(front_display_get_brightness_setting(service), 49);
    Bytes image = led_matrix_model_image(matrix(), full_scale(49));
    EXPECT_EQ(image, frame);
  });
}

// A transfer whose end never comes holds no later frame back for good.
TEST_F(FrontDisplayTest, AStalledTransferTimesOutAndTheDisplayRecovers) {
  with_service([&](FrontDisplaySrv* service) {
    front_display_set_brightness(service, 100);
    kova_delay_ms(10);
    // The stream stops taking bytes under the first frame.
    host_chip_write(&host_chip_octospi1, HostOspiCr, 0);
    Bytes first(kFrontDisplayFrameSize, 0x40);
    front_display_draw(service, first.data());
    Bytes second(kFrontDisplayFrameSize, 0xC0);
    front_display_draw(service, second.data());
    kova_delay_ms(kFrontDisplayTransferTimeoutMs + 100);
    EXPECT_NE(log().find("Frame transfer did not end in 100 ms, restarting the display"), std::string::npos);
    EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), second);
  });
}

// The setting lands in the service's own "/data/config.json".
TEST_F(FrontDisplayTest, ABrightnessIsStoredInTheServicesSettings) {
  with_service([&](FrontDisplaySrv* service) {
    front_display_set_brightness(service, 40);
    kova_delay_ms(10);
    static int stored;
    stored = -1;
    KovaThread* reader = kova_thread_alloc_ex("reader", 4096, [](void*) -> int32_t {
      const int fallback = -1;
      json_config_read_single_int("/data/config.json", "brightness", &stored, &fallback);
      return 0;
    }, nullptr);
    kova_thread_set_appid(reader, "front_display");
    kova_thread_start(reader);
    kova_thread_join(reader);
    kova_thread_free(reader);
    EXPECT_EQ(stored, 40);
  });
}
