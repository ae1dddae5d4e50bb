// The back display service against the board's SSD1320 model: frames reach
// the panel converted and only on the tearing edge, contrast from the
// setting or the room's light, and sleep.
#include <gtest/gtest.h>

#include <vector>

#include "back_display/back_display.h"
#include "board/host_board.h"
#include "drivers/ssd1320/ssd1320.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_resources.h"
#include "param_name.h"
#include "power_light_services.h"
#include "service_settings_file.h"
#include "storage_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Grey (x + 3y) * 16 mod 256 at each pixel: level (x + 3y) mod 16.
Bytes test_frame() {
  Bytes frame(kBackDisplayWidth * kBackDisplayHeight);
  for (uint32_t y = 0; y < kBackDisplayHeight; ++y) {
    for (uint32_t x = 0; x < kBackDisplayWidth; ++x) frame[y * kBackDisplayWidth + x] = uint8_t((x + 3 * y) * 16 + 5);
  }
  return frame;
}

// The panel's RAM as bytes: pixel 2i in the low nibble, 2i + 1 in the high.
Bytes packed(const Bytes& frame) {
  Bytes out(frame.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((frame[2 * i + 1] & 0xF0) | frame[2 * i] >> 4);
  return out;
}

Bytes ram(Ssd1320Model* panel) {
  Bytes out;
  for (int row = 0; row < 80; ++row) {
    for (int column = 0; column < 80; ++column) out.push_back(ssd1320_model_ram(panel, column, row));
  }
  return out;
}

class BackDisplayTest : public StorageTest {
 protected:
  bool with_hal() override { return true; }
  Ssd1320Model* panel() { return host_board_back_display(); }

  // The service after the power and light sensor services; `before`, when
  // given, runs first in the same thread.
  void with_service(std::function<void(BackDisplaySrv*)> body, uint64_t max_ms = 60'000,
                    std::function<void()> before = nullptr) {
    run_thread(
        [&] {
          if (before) before();
          start_power_and_light_sensor();
          KovaThread* thread = kova_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
          kova_thread_set_appid(thread, "back_display");
          kova_thread_start(thread);
          auto* service = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
          body(service);
          kova_record_close(RECORD_BACK_DISPLAY);
        },
        max_ms);
  }
};

// The service's own "/data/config.json": `text` written as the whole file,
// or (null) its "brightness" read back (-1: none).
int settings_file(const char* text = nullptr) {
  if (text == nullptr) return service_settings_file_read_int("back_display", "brightness");
  EXPECT_TRUE(service_settings_file_write("back_display", text)) << text;
  return -1;
}

}  // namespace

TEST(BackDisplayConversion, TwoGreyPixelsMakeOneByte) {
  const uint8_t source[] = {0x12, 0xAB};
  uint8_t out = 0;
  buffer_l8_to_l4(source, &out, 1);
  EXPECT_EQ(out, 0xA1);
}

TEST(BackDisplayContrast, SettingsAndLightLevels) {
  const uint8_t per_level[] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
  for (uint32_t level = 0; level <= 10; ++level)
    EXPECT_EQ(back_display_sensor_level_to_contrast(level), per_level[level]);
  EXPECT_EQ(back_display_sensor_level_to_contrast(15), 118);
  EXPECT_EQ(back_display_brightness_to_contrast(0), 1);
  EXPECT_EQ(back_display_brightness_to_contrast(50), 59);
  EXPECT_EQ(back_display_brightness_to_contrast(100), 118);
  EXPECT_EQ(back_display_get_width(), 160u);
  EXPECT_EQ(back_display_get_height(), 80u);
}

// The frame waits for the next FR edge, goes out once, and never while the
// panel reads the rows out.
TEST_F(BackDisplayTest, AFrameGoesOutOnceOnTheNextTearingEdge) {
  with_service([&](BackDisplaySrv* service) {
    kova_delay_ms(30);
    Bytes frame = test_frame();
    uint32_t frames_before = ssd1320_model_frames(panel());
    ssd1320_model_clear_commands(panel());
    back_display_draw(service, frame.data());
    // No edge yet: nothing sent (the draw returns at once).
    EXPECT_EQ(ssd1320_model_frames(panel()), frames_before);
    EXPECT_TRUE(ssd1320_model_commands(panel()).empty());
    kova_delay_ms(30);
    EXPECT_EQ(ram(panel()), packed(frame));
    // One window command for one frame, however many edges passed.
    std::vector<uint8_t> commands = ssd1320_model_commands(panel());
    EXPECT_EQ(commands, (std::vector<uint8_t>{0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F}));
    EXPECT_EQ(ssd1320_model_torn_writes(panel()), 0u);
    // Two draws between edges: only the newest is shown.
    Bytes black(frame.size(), 0), white(frame.size(), 0xFF);
    back_display_draw(service, black.data());
    back_display_draw(service, white.data());
    kova_delay_ms(30);
    EXPECT_EQ(ram(panel()), packed(white));
    EXPECT_EQ(ssd1320_model_torn_writes(panel()), 0u);
  });
}

// The FR line's interrupt, unmasked or not.
bool fr_listened() {
  return (host_chip_read(&host_chip_exti, HostExtiImr1) & (1u << kova_hal_gpio_get_pin_num(&gpio_back_display_fr))) !=
         0;
}

// At rest the panel's frame signal wakes nothing; a drawn frame unmasks it
// and goes out on the next edge, never on one latched while it was masked;
// a frame the panel has already is not sent again.
TEST_F(BackDisplayTest, AtRestTheFrameSignalIsMaskedAndAFrameThePanelHasIsNotSentAgain) {
  with_service([&](BackDisplaySrv* service) {
    kova_delay_ms(30);
    EXPECT_FALSE(fr_listened());
    const Bytes frame = test_frame();
    for (int round = 0; round < 2; ++round) {
      ssd1320_model_clear_commands(panel());
      // An edge passes while masked; the draw comes a few milliseconds after it.
      kova_delay_ms(uint32_t(ssd1320_model_frame_ns(panel()) / 1'000'000 + 3));
      back_display_draw(service, frame.data());
      kova_delay_ms(0);
      EXPECT_EQ(fr_listened(), round == 0) << round;
      kova_delay_ms(30);
      EXPECT_EQ(ram(panel()), packed(frame));
      EXPECT_EQ(ssd1320_model_commands(panel()).empty(), round == 1) << round;
      EXPECT_EQ(ssd1320_model_torn_writes(panel()), 0u);
      EXPECT_FALSE(fr_listened());
    }
    // Black, as the buffers start, is still a change from the frame shown.
    const Bytes black(frame.size(), 0);
    back_display_draw(service, black.data());
    kova_delay_ms(30);
    EXPECT_EQ(ram(panel()), packed(black));
  });
}

// What the panel shows is the frame the GUI drew: a one-pixel line at an
// even and at an odd column stays on its column (pixel pairs not swapped).
TEST_F(BackDisplayTest, OnePixelLinesShowWhereTheFrameHasThem) {
  with_service([&](BackDisplaySrv* service) {
    kova_delay_ms(30);
    Bytes frame(kBackDisplayWidth * kBackDisplayHeight, 0);
    for (uint32_t y = 0; y < kBackDisplayHeight; ++y) {
      frame[y * kBackDisplayWidth + 42] = 0xFF;
      frame[y * kBackDisplayWidth + 101] = 0x80;
    }
    back_display_draw(service, frame.data());
    kova_delay_ms(30);
    std::vector<uint8_t> image = ssd1320_model_image(panel());
    for (uint32_t y = 0; y < kBackDisplayHeight; ++y) {
      for (uint32_t x = 0; x < kBackDisplayWidth; ++x) {
        ASSERT_EQ(image[y * kBackDisplayWidth + x], x == 42 ? 15 : x == 101 ? 8 : 0) << x << "," << y;
      }
    }
  });
}

TEST_F(BackDisplayTest, ContrastFollowsTheSetting) {
  with_service([&](BackDisplaySrv* service) {
    EXPECT_EQ(ssd1320_model_contrast(panel()), 7);  // automatic at level 0
    back_display_set_brightness(service, 50);
    kova_delay_ms(5);
    EXPECT_EQ(ssd1320_model_contrast(panel()), 59);
    EXPECT_EQ(back_display_get_brightness(service), 50);
    back_display_set_brightness(service, kBackDisplayBrightnessAuto);
    kova_delay_ms(5);
    EXPECT_EQ(ssd1320_model_contrast(panel()), 7);
  });
}

TEST_F(BackDisplayTest, ThePanelSleepsWhileAnyHolderAsks) {
  with_service([&](BackDisplaySrv* service) {
    back_display_sleep_mode(service, true);
    back_display_sleep_mode(service, true);
    back_display_sleep_mode(service, false);
    kova_delay_ms(5);
    EXPECT_FALSE(ssd1320_model_display_on(panel()));
    back_display_sleep_mode(service, false);
    kova_delay_ms(5);
    EXPECT_TRUE(ssd1320_model_display_on(panel()));
  });
}

// A release without its request must not wrap the count below zero (which
// would keep the panel asleep after the next request's release).
TEST_F(BackDisplayTest, AnUnmatchedReleaseIsIgnored) {
  with_service([&](BackDisplaySrv* service) {
    back_display_sleep_mode(service, false);
    kova_delay_ms(5);
    EXPECT_NE(log().find("Sleep released without a request"), std::string::npos);
    EXPECT_TRUE(ssd1320_model_display_on(panel()));
    back_display_sleep_mode(service, true);
    kova_delay_ms(5);
    EXPECT_FALSE(ssd1320_model_display_on(panel()));
    back_display_sleep_mode(service, false);
    kova_delay_ms(5);
    EXPECT_TRUE(ssd1320_model_display_on(panel()));
  });
}

// The model's check can fail: a frame written late in the panel's frame,
// not on the edge, counts as torn.
TEST_F(BackDisplayTest, AWriteOffTheTearingEdgeIsFlagged) {
  with_service([&](BackDisplaySrv*) {
    uint32_t frames = ssd1320_model_frames(panel());
    while (ssd1320_model_frames(panel()) == frames) kova_delay_ms(1);
    kova_delay_ms(static_cast<uint32_t>(ssd1320_model_frame_ns(panel()) / 1'000'000 * 3 / 4));
    Bytes frame(kBackDisplayFrameSize, 0x11);
    ssd1320_draw(frame.data());
    EXPECT_EQ(ssd1320_model_torn_writes(panel()), 1u);
  });
}

// Automatic follows the room's light level; a manual setting holds whatever
// the room does.
TEST_F(BackDisplayTest, ContrastFollowsTheRoomsLightUntilSetByHand) {
  struct Step {
    float lux;
    uint8_t level;
    uint8_t contrast;
  } const steps[] = {{5, 0, 7}, {60, 3, 16}, {300, 5, 29}, {2000, 8, 67}, {10'000, 10, 118}};
  bh1730_model_set_lux(host_board_light_sensor(), steps[0].lux);
  with_service(
      [&](BackDisplaySrv* service) {
        for (const Step& step : steps) {
          bh1730_model_set_lux(host_board_light_sensor(), step.lux);
          kova_delay_ms(6000);  // the sensor's window of five readings
          ASSERT_EQ(light_sensor_get_light_level(), step.level) << step.lux << " lux";
          EXPECT_EQ(ssd1320_model_contrast(panel()), step.contrast) << step.lux << " lux";
        }
        back_display_set_brightness(service, 50);
        bh1730_model_set_lux(host_board_light_sensor(), 5);
        kova_delay_ms(6000);
        ASSERT_EQ(light_sensor_get_light_level(), 0);
        EXPECT_EQ(ssd1320_model_contrast(panel()), 59);
        back_display_set_brightness(service, kBackDisplayBrightnessAuto);
        kova_delay_ms(5);
        EXPECT_EQ(ssd1320_model_contrast(panel()), 7);
      },
      300'000);
}

// A broken settings file, or a value the setting cannot hold, gives
// automatic, which the file then holds.
class BackDisplaySettingsFileTest : public BackDisplayTest, public testing::WithParamInterface<const char*> {};

TEST_P(BackDisplaySettingsFileTest, GivesAutomaticAndIsStored) {
  const char* text = GetParam();
  with_service(
      [&](BackDisplaySrv* service) {
        EXPECT_EQ(back_display_get_brightness(service), kBackDisplayBrightnessAuto);
        EXPECT_EQ(ssd1320_model_contrast(panel()), 7);
        EXPECT_EQ(settings_file(), kBackDisplayBrightnessAuto);
      },
      60'000, [text] { settings_file(text); });
}

INSTANTIATE_TEST_SUITE_P(BrokenFiles, BackDisplaySettingsFileTest,
                         testing::Values("{\"brightness\"", "{\"brightness\": 101}", "{\"brightness\": -1}"),
                         [](const testing::TestParamInfo<const char*>& p) { return param_name(p.param); });
