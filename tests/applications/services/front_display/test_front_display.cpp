// The front display service, its drivers and row scan against the board's
// LED matrix model: what the matrix shows is what was drawn, at the
// brightness the setting or the room's light gives, and only with a battery.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <vector>

#include "board/host_board.h"
#include "board/host_display_changes.h"
#include "board/led_matrix_model.h"
#include "board/sd_card.h"
#include "drivers/front_display/front_display_driver.h"
#include "drivers/front_display/front_display_scan.h"
#include "front_display/front_display.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_display.h"
#include "param_name.h"
#include "power_light_services.h"
#include "service_settings_file.h"
#include "storage_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t full_scale(uint8_t brightness) { return brightness * 65535u / 100u; }

// The matrix's grey values as the format gives them: the full scale of the
// brightness times (value / 255) ^ (1 / 0.35), in single precision, truncated.
std::array<uint16_t, 256> format_gamma(uint8_t brightness) {
  const float scale = static_cast<float>(full_scale(std::min<uint8_t>(brightness, 100)));
  std::array<uint16_t, 256> table{};
  for (size_t v = 0; v < table.size(); ++v) {
    table[v] = static_cast<uint16_t>(scale * std::pow(static_cast<float>(v) / 255.0f, 1.0f / 0.35f));
  }
  return table;
}

// Every byte value, in every colour position, over the frame.
Bytes all_values_frame() {
  Bytes frame(kFrontDisplayFrameSize);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return frame;
}

// The service's own "/data/config.json": `text` written as the whole file,
// or (null) its "brightness" read back (-1: none).
int settings_file(const char* text = nullptr) {
  if (text == nullptr) return service_settings_file_read_int("front_display", "brightness");
  EXPECT_TRUE(service_settings_file_write("front_display", text)) << text;
  return -1;
}

class FrontDisplayTest : public StorageTest {
 protected:
  bool with_hal() override { return true; }
  LedMatrixModel* matrix() { return host_board_front_display(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << log();
    StorageTest::TearDown();
  }

  // The service after the power and light sensor services, with `supply`
  // behind the charger; `before`, when given, runs first in the same thread.
  void with_service(std::function<void(FrontDisplaySrv*)> body, const Bq25798Supply& supply = {},
                    uint64_t max_ms = 60'000, std::function<void()> before = nullptr) {
    bq25798_model_set_supply(host_board_charger(), supply);
    run_thread(
        [&] {
          if (before) before();
          start_power_and_light_sensor();
          KovaThread* thread = kova_thread_alloc_service("FrontDisplaySrv", 4096, front_display_srv, nullptr);
          kova_thread_set_appid(thread, "front_display");
          kova_thread_start(thread);
          auto* service = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
          body(service);
          kova_record_close(RECORD_FRONT_DISPLAY);
        },
        max_ms);
  }

  // The grey value the matrix lights a full colour value with, as the
  // drivers' registers hold it: full_scale() of the brightness in use.
  uint32_t shown_scale() { return led_matrix_model_grey(matrix(), 0, 0, 0); }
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
  EXPECT_EQ(index[2], 0 + 72 * 15);     // pixel (0, 15)
  EXPECT_EQ(index[1149], 71 + 72 * 7);  // pixel (71, 7)
  // Points of the curve worked out by hand.
  struct Point {
    uint8_t brightness, value;
    uint16_t grey;
  } const points[] = {{100, 0, 0},      {100, 1, 0},       {100, 16, 24},     {100, 64, 1262},
                      {100, 128, 9146}, {100, 200, 32735}, {100, 254, 64803}, {100, 255, 0xFFFF},
                      {40, 128, 3658},  {50, 255, 32767},  {0, 255, 0},       {150, 255, 0xFFFF}};
  for (const Point& p : points)
    EXPECT_EQ(format_gamma(p.brightness)[p.value], p.grey) << int(p.brightness) << " " << int(p.value);
  for (int brightness = 0; brightness <= 101; ++brightness) {
    uint16_t gamma[256];
    front_display_gamma_lut_generate(gamma, static_cast<uint8_t>(brightness));
    const auto expected = format_gamma(static_cast<uint8_t>(brightness));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), gamma)) << "brightness " << brightness;
  }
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
  EXPECT_EQ(le_cycles, 384u);         // one per 144 data cycles
  EXPECT_EQ(data_ones, 384u * 144u);  // every word 0xFFFF
  for (size_t group = 0; group < 384; ++group) EXPECT_EQ(out[group * 36 + 35] & 0x02, 0x02);
}

// The model takes a frame's groups whole; byte by byte gives the same grey
// values, latches and errors, with a group broken by a stray LE cycle and
// a frame cut short among them.
TEST(FrontDisplayDriverTables, TheMatrixDecodesAStreamAsItsCyclesWould) {
  static FrontDisplayDriver driver;
  front_display_index_lut_generate(driver.index_lut);
  front_display_gamma_lut_generate(driver.gamma_lut, 80);
  const Bytes frame = all_values_frame();
  static uint8_t out[kFrontDisplaySpiBufSize];
  led_driver_encode_buffer(&driver, frame.data(), out);
  Bytes stream(out, out + sizeof out);
  stream[36 * 5 + 17] |= 0x80;                   // LE for one cycle inside a group: a latch and a half-shifted word
  stream.insert(stream.begin() + 36 * 7, 0x00);  // groups off their place from here
  stream.resize(stream.size() - 20);
  LedMatrixModel* whole = led_matrix_model_alloc();
  LedMatrixModel* bytes = led_matrix_model_alloc();
  led_matrix_model_decode_stream(whole, stream.data(), stream.size());
  for (size_t at = 0; at < stream.size();) {
    // Pieces shorter than a group, each ending on a byte with LE low.
    size_t end = std::min(stream.size(), at + 35);
    while (end < stream.size() && (stream[end - 1] & 0xAA) != 0) ++end;
    led_matrix_model_decode_stream(bytes, stream.data() + at, end - at);
    at = end;
  }
  EXPECT_EQ(led_matrix_model_latches(whole), led_matrix_model_latches(bytes));
  EXPECT_GT(led_matrix_model_latches(whole), 380u);
  EXPECT_EQ(led_matrix_model_errors(whole), led_matrix_model_errors(bytes));
  for (int chip = 0; chip < kLedChips; ++chip) {
    for (int line = 0; line < kLedScanLines; ++line) {
      for (int channel = 0; channel < kLedChannels; ++channel) {
        ASSERT_EQ(led_matrix_model_grey(whole, chip, line, channel), led_matrix_model_grey(bytes, chip, line, channel))
            << chip << " " << line << " " << channel;
      }
    }
  }
  EXPECT_NE(led_matrix_model_grey(whole, 0, 1, 2), 0);
  led_matrix_model_free(whole);
  led_matrix_model_free(bytes);
}

// Nothing wakes the model while the scan runs on with nothing to send, and
// a frame's transfer takes a handful of clock events, not one per FIFO
// drain or per pass; the passes go on being counted all the same.
TEST_F(FrontDisplayTest, TheScanAndATransferCostAHandfulOfClockEvents) {
  with_service([&](FrontDisplaySrv* service) {
    LedMatrixModel* m = matrix();
    kova_delay_ms(100);
    // A second of 2315 passes (a brightness change may resend the frame).
    uint32_t wakes = led_matrix_model_wakes(m), passes = led_matrix_model_passes(m);
    size_t transfers = led_matrix_model_transfers(m);
    kova_delay_ms(1000);
    const size_t resent = led_matrix_model_transfers(m) - transfers;
    EXPECT_LE(led_matrix_model_wakes(m) - wakes, 5 * resent);
    EXPECT_NEAR(led_matrix_model_passes(m) - passes, 1000'000 / 432, 4);
    transfers = led_matrix_model_transfers(m);
    Bytes frame = all_values_frame();
    wakes = led_matrix_model_wakes(m);
    front_display_draw(service, frame.data());
    kova_delay_ms(10);
    EXPECT_EQ(led_matrix_model_transfers(m), transfers + 1);
    // The pass and the compare that start it, its first drain, the drain
    // of its last beat and the last drain.
    EXPECT_LE(led_matrix_model_wakes(m) - wakes, 5u);
    EXPECT_EQ(led_matrix_model_image(m, full_scale(100)).size(), kFrontDisplayFrameSize);
  });
}

// Read while a frame goes out, the channel's count falls 32 bytes at each
// FIFO drain, 6.4 us apart, and its half-transfer flag rises with the beat
// that reaches half way, however the model takes the bytes.
TEST_F(FrontDisplayTest, TheChannelsCountAndFlagsFollowTheFifoThroughATransfer) {
  with_service([&](FrontDisplaySrv* service) {
    kova_delay_ms(10);
    HostPeripheral* channel =
        host_chip_gpdma1_channel(static_cast<uint8_t>(front_display_driver_instance()->dma_channel));
    Bytes frame = all_values_frame();
    front_display_draw(service, frame.data());
    kova_delay_ms(1);  // the transfer is under way
    struct Change {
      uint64_t at_ns;
      uint32_t left;
    };
    std::vector<Change> changes;
    uint32_t left = host_chip_read(channel, HostDmaCbr1) & 0xFFFF;
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, kFrontDisplaySpiBufSize);
    const uint64_t until = kernel_clock_now_ns() + 5'000'000;
    while (kernel_clock_now_ns() < until) {
      const uint32_t csr = host_chip_read(channel, HostDmaCsr);
      const uint32_t now_left = host_chip_read(channel, HostDmaCbr1) & 0xFFFF;
      ASSERT_EQ((csr & kDmaCsrHtF) != 0, now_left <= kFrontDisplaySpiBufSize / 2) << now_left;
      if (now_left != left) {
        ASSERT_EQ(left - now_left, 32u) << "at " << left;
        changes.push_back({kernel_clock_now_ns(), now_left});
        left = now_left;
      }
      if (csr & kDmaCsrTcF) break;
    }
    EXPECT_EQ(left, 0u);
    ASSERT_GT(changes.size(), 100u);
    for (size_t i = 1; i < changes.size(); ++i) {
      const uint64_t apart = changes[i].at_ns - changes[i - 1].at_ns;
      ASSERT_NEAR(static_cast<double>(apart), 6400.0, 100.0) << "at " << changes[i].left;
    }
  });
}

// The views are told once a frame, when its transfer has ended, and then
// see the whole frame.
TEST_F(FrontDisplayTest, TheViewsAreToldOnceAFrameWhenItsTransferEnds) {
  with_service([&](FrontDisplaySrv* service) {
    front_display_set_brightness(service, 100);
    kova_delay_ms(10);
    for (uint8_t value : {0x40, 0xC0, 0x11}) {
      const Bytes frame(kFrontDisplayFrameSize, value);
      const uint64_t told = host_display_changes();
      const size_t transfers = led_matrix_model_transfers(matrix());
      front_display_draw(service, frame.data());
      kova_delay_ms(10);
      ASSERT_EQ(led_matrix_model_transfers(matrix()), transfers + 1);
      EXPECT_EQ(host_display_changes() - told, 1u) << int(value);
      EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), frame);
    }
  });
}

// A long run sends a frame for every change it shows: the model counts
// them all but keeps the passes and moments of the latest only.
TEST_F(FrontDisplayTest, TheMatrixKeepsTheLatestTransfersOnly) {
  with_service([&](FrontDisplaySrv* service) {
    LedMatrixModel* m = matrix();
    uint8_t value = 0x40;
    auto draw = [&](int frames) {
      for (int i = 0; i < frames; ++i) {
        value ^= 0xC0;  // 0x40 and 0x80 in turn: each one a new frame
        const Bytes frame(kFrontDisplayFrameSize, value);
        front_display_draw(service, frame.data());
        kova_delay_ms(2);
      }
    };
    kova_delay_ms(100);  // past the warm-up's blank transfers
    const uint32_t at_start = led_matrix_model_transfers(m);
    draw(2 * kLedTransfersKept + 100);
    const uint32_t at_mid = led_matrix_model_transfers(m);
    EXPECT_GT(at_mid - at_start, 2 * kLedTransfersKept);
    const std::vector<uint64_t> mid = led_matrix_model_transfer_starts_ns(m);
    ASSERT_EQ(mid.size(), kLedTransfersKept);
    const uint64_t mid_ns = kernel_clock_now_ns();
    draw(100);
    const size_t later = led_matrix_model_transfers(m) - at_mid;
    ASSERT_GT(later, 90u);
    const std::vector<uint64_t> end = led_matrix_model_transfer_starts_ns(m);
    const std::vector<uint32_t> passes = led_matrix_model_transfer_passes(m);
    ASSERT_EQ(end.size(), kLedTransfersKept);
    ASSERT_EQ(passes.size(), kLedTransfersKept);
    // Oldest first: the earlier record's newest, then the transfers since.
    const size_t kept = kLedTransfersKept - later;
    EXPECT_TRUE(std::equal(end.begin(), end.begin() + kept, mid.end() - kept));
    for (size_t i = kept; i < end.size(); ++i) ASSERT_GT(end[i], mid_ns) << i;
    EXPECT_TRUE(std::is_sorted(end.begin(), end.end()));
    EXPECT_TRUE(std::is_sorted(passes.begin(), passes.end()));
  });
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
    EXPECT_EQ(led_matrix_model_transfers(m), 12u);
  });
}

// The pins as the timers drive them: the row latch high for 0.4 us of each
// 18 us line, and a burst of 138 grey-scale clock pulses at 8 MHz after each
// line start that ends before the next line begins.
TEST_F(FrontDisplayTest, TheLatchPulsesEveryLineAndTheGreyScaleClockBurstsInIt) {
  with_service([&](FrontDisplaySrv*) {
    const LedScanPulse latch = led_matrix_model_latch(matrix());
    EXPECT_EQ(latch.period_ps, 18'000'000u);
    EXPECT_EQ(latch.high_ps, 400'000u);
    const LedScanBurst gclk = led_matrix_model_gclk(matrix());
    EXPECT_EQ(gclk.pulses, 138u);
    EXPECT_EQ(gclk.period_ps, 125'000u);
    EXPECT_EQ(gclk.high_ps, 62'500u);
    EXPECT_EQ(gclk.pulses * gclk.period_ps, 17'250'000u);
    EXPECT_LT(gclk.pulses * gclk.period_ps, latch.period_ps);
  });
}

// The shift registers take the blank byte first and, while the output is
// off, nothing else; switched on, each line's row byte once a pass.
TEST_F(FrontDisplayTest, WithTheOutputOffTheRowsReceiveOnlyTheBlankByte) {
  with_service([&](FrontDisplaySrv*) {
    LedMatrixModel* m = matrix();
    EXPECT_EQ(led_matrix_model_first_shifted(m), kFrontDisplayScanBlank);
    kova_delay_ms(100);
    front_display_scan_output_enable(false);
    kova_delay_ms(1);  // the pass that took the table as it was
    uint64_t total = led_matrix_model_shifted_total(m), blank = led_matrix_model_shifted(m, kFrontDisplayScanBlank);
    const uint32_t passes = led_matrix_model_passes(m);
    kova_delay_ms(100);
    const uint64_t off = led_matrix_model_shifted_total(m) - total;
    EXPECT_EQ(off, uint64_t{kLedScanLines} * (led_matrix_model_passes(m) - passes));
    EXPECT_GT(off, 0u);
    EXPECT_EQ(led_matrix_model_shifted(m, kFrontDisplayScanBlank) - blank, off);
    front_display_scan_output_enable(true);
    kova_delay_ms(1);
    const uint8_t first_row = front_display_scan_order[0];
    const uint64_t lit = led_matrix_model_shifted(m, first_row);
    total = led_matrix_model_shifted_total(m);
    kova_delay_ms(100);
    const uint64_t on = led_matrix_model_shifted_total(m) - total;
    EXPECT_EQ(led_matrix_model_shifted(m, first_row) - lit, on / kLedScanLines);
  });
}

// Arming twice in one scan cycle starts one transfer, at the first
// compare after the list's pass ends: at the same point of the cycle as
// every other transfer.
TEST_F(FrontDisplayTest, TwoArmsInOneScanCycleStartOneTransfer) {
  with_service([&](FrontDisplaySrv* service) {
    LedMatrixModel* m = matrix();
    kova_delay_ms(100);
    const std::vector<uint64_t> before = led_matrix_model_transfer_starts_ns(m);
    const uint32_t transfers = led_matrix_model_transfers(m);
    ASSERT_FALSE(before.empty());
    const uint64_t armed = kernel_clock_now_ns();
    // The service arms for the new frame; a second arm in the same instant.
    Bytes frame = all_values_frame();
    front_display_draw(service, frame.data());
    front_display_scan_data_sync_enable();
    kova_delay_ms(5);
    const std::vector<uint64_t> after = led_matrix_model_transfer_starts_ns(m);
    ASSERT_EQ(led_matrix_model_transfers(m), transfers + 1);
    constexpr uint64_t kCycleNs = 432'000;
    const uint64_t start = after.back();
    EXPECT_GT(start, armed);
    EXPECT_LE(start, armed + kCycleNs);
    for (uint64_t earlier : before) EXPECT_EQ((start - earlier) % kCycleNs, 0u);
  });
}

namespace {

// The line timer's interrupt held off for 4 of every 5.3 ms: each held
// compare starts its blank transfer late, past the warm-up's next pause.
struct LateLineInterrupts {
  bool on = true;
  bool held = false;
  static void toggle(void* context) {
    auto* late = static_cast<LateLineInterrupts*>(context);
    if (!late->on) {
      host_chip_nvic_enable(kHostIrqTim5);
      return;
    }
    late->held = !late->held;
    if (late->held) {
      host_chip_nvic_disable(kHostIrqTim5);
    } else {
      host_chip_nvic_enable(kHostIrqTim5);
    }
    kernel_clock_schedule(kernel_clock_now_ns() + (late->held ? 4'000'000 : 1'300'000), toggle, late);
  }
};

}  // namespace

// A warm-up transfer that starts late is waited for, never cut by the next
// arm: a cut one would leave the chips' slots off and every frame after it
// on the wrong rows.
TEST_F(FrontDisplayTest, LateLineInterruptsInTheWarmUpLeaveTheRowsInPlace) {
  LateLineInterrupts late;
  with_service(
      [&](FrontDisplaySrv* service) {
        late.on = false;
        kova_delay_ms(10);
        Bytes frame = all_values_frame();
        front_display_set_brightness(service, 100);
        front_display_draw(service, frame.data());
        kova_delay_ms(10);
        EXPECT_EQ(led_matrix_model_errors(matrix()), 0u);
        EXPECT_EQ(led_matrix_model_vsyncs(matrix()), 10u);
        const Bytes image = led_matrix_model_image(matrix(), full_scale(100));
        const auto gamma = format_gamma(100);
        size_t wrong = 0;
        for (size_t i = 0; i < frame.size(); ++i) wrong += gamma[image[i]] != gamma[frame[i]];
        EXPECT_EQ(wrong, 0u);
      },
      {}, 60'000, [&] { kernel_clock_schedule(kernel_clock_now_ns(), LateLineInterrupts::toggle, &late); });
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
      const auto gamma = format_gamma(brightness);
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

// The brightness a view reads back from the chips' grey values is the one
// set, for a frame of every value, for white text on black and for a red
// and a dim green; nothing lit reads as none.
TEST_F(FrontDisplayTest, TheMatrixTellsTheBrightnessItsGreysWereScaledBy) {
  Bytes text(kFrontDisplayFrameSize, 0), colours(kFrontDisplayFrameSize, 0);
  for (size_t x = 3; x < 40; x += 2) std::fill_n(&text[(5 * kFrontDisplayWidth + x) * 3], 3, 0xFF);
  for (size_t x = 0; x < kFrontDisplayWidth; ++x) {
    colours[(9 * kFrontDisplayWidth + x) * 3 + 1] = 0x40;  // blue, green, red
    colours[(2 * kFrontDisplayWidth + x) * 3 + 2] = 0xFF;
  }
  const Bytes every = all_values_frame(), black(kFrontDisplayFrameSize, 0);
  with_service([&](FrontDisplaySrv* service) {
    for (uint8_t brightness : {100, 43, 7, 1}) {
      front_display_set_brightness(service, brightness);
      for (const Bytes* frame : std::initializer_list<const Bytes*>{&every, &text, &colours}) {
        front_display_draw(service, frame->data());
        kova_delay_ms(10);
        EXPECT_EQ(led_matrix_model_brightness(matrix()), brightness) << "frame "
                                                                     << (frame == &every  ? "every"
                                                                         : frame == &text ? "text"
                                                                                          : "colours");
      }
    }
    front_display_draw(service, black.data());
    kova_delay_ms(10);
    EXPECT_EQ(led_matrix_model_brightness(matrix()), -1);
  });
}

// A frame equal to the one the matrix has is neither encoded nor sent; a
// new one is, and so is the same frame again after a brightness change.
// The first frame goes out even when black, as the buffer starts.
TEST_F(FrontDisplayTest, AFrameTheMatrixHasAlreadyIsNotSentAgain) {
  with_service([&](FrontDisplaySrv* service) {
    LedMatrixModel* m = matrix();
    auto sent = [&] { return led_matrix_model_transfers(m); };
    const Bytes black(kFrontDisplayFrameSize, 0), frame = all_values_frame();
    struct Step {
      const Bytes* frame;  // null: a brightness change instead
      size_t transfers;
    };
    const Step steps[] = {{&black, 1}, {&black, 0},  {&frame, 1}, {&frame, 0},
                          {&frame, 0}, {nullptr, 1}, {&frame, 0}, {&black, 1}};
    uint8_t brightness = 60;
    front_display_set_brightness(service, brightness);
    kova_delay_ms(100);
    for (const Step& step : steps) {
      const size_t before = sent();
      if (step.frame != nullptr) {
        front_display_draw(service, step.frame->data());
      } else {
        front_display_set_brightness(service, brightness += 10);
      }
      kova_delay_ms(10);
      EXPECT_EQ(sent() - before, step.transfers) << "step " << (&step - steps);
    }
    EXPECT_EQ(led_matrix_model_image(m), black);
  });
}

// A view looks at every change of either display and now and then
// without one: a look at a matrix that got nothing new decodes nothing and
// works out neither its image nor its brightness again; a frame sent again
// as it was (the room's light moved, the brightness did not) is counted,
// not decoded, and the views are not told of it.
TEST_F(FrontDisplayTest, LooksAtAnUnchangedMatrixDecodeNothingAgain) {
  with_service([&](FrontDisplaySrv* service) {
    LedMatrixModel* m = matrix();
    const Bytes frame = all_values_frame();
    front_display_draw(service, frame.data());
    // The same brightness again: the frame goes out as it was.
    auto send_again = [&] {
      front_display_set_brightness(service, 43);
      kova_delay_ms(20);
    };
    for (int settle = 0; settle < 3; ++settle) send_again();
    const Bytes image = led_matrix_model_image(m);
    const uint32_t decodes = led_matrix_model_decodes(m), transfers = led_matrix_model_transfers(m);
    const uint32_t latches = led_matrix_model_latches(m);
    const uint64_t told = host_display_changes();
    for (int look = 0; look < 50; ++look) {
      EXPECT_EQ(led_matrix_model_image(m), image);
      EXPECT_EQ(led_matrix_model_brightness(m), 43);
      if (look % 10 == 0) send_again();
    }
    const uint32_t sent = led_matrix_model_transfers(m) - transfers;
    EXPECT_GE(sent, 5u);
    EXPECT_EQ(led_matrix_model_decodes(m), decodes);
    EXPECT_EQ(host_display_changes(), told);
    EXPECT_EQ(led_matrix_model_latches(m) - latches, sent * kFrontDisplayPixels / 3);
    // A new frame is decoded, and the views are told.
    front_display_set_brightness(service, 7);
    kova_delay_ms(20);
    EXPECT_EQ(led_matrix_model_brightness(m), 7);
    EXPECT_GT(led_matrix_model_decodes(m), decodes);
    EXPECT_GT(host_display_changes(), told);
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

// The service is held by a card whose writes time out under the brightness
// setting while the room's light fills its queue: the transfer's end and two edges
// of the power line then find no room, and still the device runs on, the
// transfer ends, the matrix goes through its power cycle and the last light
// level lights it.
TEST_F(FrontDisplayTest, InterruptsThatFindTheQueueFullAreHandledLate) {
  with_service([&](FrontDisplaySrv* service) {
    Bytes grey(kFrontDisplayFrameSize, 0x80);
    front_display_draw(service, grey.data());
    kova_delay_ms(10);
    auto* events = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    host_sd_card_inject(HostSdFaultDataTimeout, -1, 0);
    Bytes white(kFrontDisplayFrameSize, 0xFF);
    front_display_draw(service, white.data());  // its transfer ends while the service is held
    front_display_set_brightness(service, kFrontDisplayBrightnessAuto);
    for (uint8_t level = 1; level <= 8; ++level) {
      LightSensorEvent event{LightSensorEventTypeLightLevelChanged, level};
      kova_pubsub_publish(events, &event);
    }
    kova_hal_display_power_disable();
    kova_delay_ms(1);
    kova_hal_display_power_enable();
    kova_delay_ms(1);
    EXPECT_EQ(service->interrupt_queue_full, 3u);
    host_sd_card_clear_faults();
    // The last of the queued levels, then the transfer it starts.
    for (int ms = 0; ms < 2000 && log().find("(setting 255, light level 8)") == std::string::npos; ++ms) {
      kova_delay_ms(1);
    }
    kova_delay_ms(10);
    kova_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    EXPECT_EQ(service->transfer_timeouts, 0u);
    EXPECT_EQ(led_matrix_model_vsyncs(matrix()), 20u);  // the warm-up again
    EXPECT_EQ(shown_scale(), full_scale(front_display_light_sensor_level_to_brightness(8)));
    EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(front_display_light_sensor_level_to_brightness(8))), white);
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

// The restart after a stalled transfer meets a stream that still takes
// nothing: its configuration writes give up in time, so the GUI's next
// frame is still taken, and once the stream moves again a later restart
// shows that frame.
TEST_F(FrontDisplayTest, ARestartOnAStreamThatStaysStalledDoesNotHangAndRecoversLater) {
  with_service([&](FrontDisplaySrv* service) {
    front_display_set_brightness(service, 100);
    kova_delay_ms(10);
    led_matrix_model_set_stalled(matrix(), true);
    Bytes first(kFrontDisplayFrameSize, 0x40);
    front_display_draw(service, first.data());
    kova_delay_ms(kFrontDisplayTransferTimeoutMs + 50);
    Bytes second(kFrontDisplayFrameSize, 0xC0);
    front_display_draw(service, second.data());
    kova_delay_ms(2 * kFrontDisplayTransferTimeoutMs);
    EXPECT_GE(service->transfer_timeouts, 2u);
    led_matrix_model_set_stalled(matrix(), false);
    kova_delay_ms(2 * kFrontDisplayTransferTimeoutMs);
    EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), second);
    const uint32_t timeouts = service->transfer_timeouts;
    Bytes third(kFrontDisplayFrameSize, 0x80);
    front_display_draw(service, third.data());
    kova_delay_ms(20);
    EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), third);
    EXPECT_EQ(service->transfer_timeouts, timeouts);
  });
}

// The setting lands in the service's own "/data/config.json".
TEST_F(FrontDisplayTest, ABrightnessIsStoredInTheServicesSettings) {
  with_service([&](FrontDisplaySrv* service) {
    front_display_set_brightness(service, 40);
    kova_delay_ms(10);
    EXPECT_EQ(settings_file(), 40);
  });
}

// Automatic (the setting when the file is missing) follows the room: each
// light level the sensor reports lights the matrix per the table.
TEST_F(FrontDisplayTest, TheBrightnessFollowsTheRoomsLight) {
  struct Step {
    float lux;
    uint8_t level;
    uint8_t brightness;
  } const steps[] = {{5, 0, 25}, {60, 3, 31}, {300, 5, 43}, {2000, 8, 73}, {10'000, 10, 100}, {120, 4, 37}};
  bh1730_model_set_lux(host_board_light_sensor(), steps[0].lux);
  with_service(
      [&](FrontDisplaySrv* service) {
        EXPECT_EQ(front_display_get_brightness_setting(service), kFrontDisplayBrightnessAuto);
        Bytes white(kFrontDisplayFrameSize, 0xFF);
        front_display_draw(service, white.data());
        for (const Step& step : steps) {
          bh1730_model_set_lux(host_board_light_sensor(), step.lux);
          kova_delay_ms(6000);  // the sensor's window of five readings
          ASSERT_EQ(light_sensor_get_light_level(), step.level) << step.lux << " lux";
          EXPECT_EQ(shown_scale(), full_scale(step.brightness)) << step.lux << " lux";
          EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(step.brightness)), white) << step.lux << " lux";
        }
        EXPECT_EQ(settings_file(), kFrontDisplayBrightnessAuto);
      },
      {}, 300'000);
}

// A manual setting holds whatever the room does; automatic again follows it.
TEST_F(FrontDisplayTest, AManualSettingOverridesTheLightSensor) {
  bh1730_model_set_lux(host_board_light_sensor(), 5);
  with_service(
      [&](FrontDisplaySrv* service) {
        Bytes white(kFrontDisplayFrameSize, 0xFF);
        front_display_draw(service, white.data());
        front_display_set_brightness(service, 60);
        kova_delay_ms(10);
        EXPECT_EQ(shown_scale(), full_scale(60));
        bh1730_model_set_lux(host_board_light_sensor(), 10'000);
        kova_delay_ms(6000);
        ASSERT_EQ(light_sensor_get_light_level(), 10);
        EXPECT_EQ(shown_scale(), full_scale(60));
        front_display_set_brightness(service, kFrontDisplayBrightnessAuto);
        kova_delay_ms(10);
        EXPECT_EQ(shown_scale(), full_scale(100));
        EXPECT_EQ(led_matrix_model_image(matrix(), full_scale(100)), white);
      },
      {}, 120'000);
}

// A settings file that is broken, or holds a value the setting cannot, gives
// automatic, and automatic is what the file holds afterwards.
class FrontDisplaySettingsFileTest : public FrontDisplayTest, public testing::WithParamInterface<const char*> {};

TEST_P(FrontDisplaySettingsFileTest, GivesAutomaticAndIsStored) {
  const char* text = GetParam();
  bh1730_model_set_lux(host_board_light_sensor(), 5);
  with_service(
      [&](FrontDisplaySrv* service) {
        EXPECT_EQ(front_display_get_brightness_setting(service), kFrontDisplayBrightnessAuto);
        Bytes white(kFrontDisplayFrameSize, 0xFF);
        front_display_draw(service, white.data());
        kova_delay_ms(10);
        EXPECT_EQ(shown_scale(), full_scale(25));  // the room's level 0
        EXPECT_EQ(settings_file(), kFrontDisplayBrightnessAuto);
      },
      {}, 60'000, [text] { settings_file(text); });
}

INSTANTIATE_TEST_SUITE_P(BrokenFiles, FrontDisplaySettingsFileTest,
                         testing::Values("", "{\"brightness\": 4", "not json at all", "{\"brightness\": \"dim\"}",
                                         "{\"brightness\": 300}", "{\"brightness\": -3}"),
                         [](const testing::TestParamInfo<const char*>& p) { return param_name(p.param); });

// Without a ready battery the matrix stays dark and off; drawing still
// returns once the frame is copied.
TEST_F(FrontDisplayTest, WithoutABatteryTheMatrixStaysOff) {
  Bq25798Supply no_battery;
  no_battery.battery_present = false;
  with_service(
      [&](FrontDisplaySrv* service) {
        Bytes white(kFrontDisplayFrameSize, 0xFF);
        front_display_draw(service, white.data());
        front_display_set_brightness(service, 100);
        kova_delay_ms(2000);
        EXPECT_FALSE(service->enabled);
        EXPECT_FALSE(led_matrix_model_enabled(matrix()));
        EXPECT_EQ(led_matrix_model_transfers(matrix()), 0u);
        EXPECT_EQ(led_matrix_model_image(matrix()), Bytes(kFrontDisplayFrameSize, 0));
      },
      no_battery);
  EXPECT_NE(log().find("Battery is not present"), std::string::npos);
}
