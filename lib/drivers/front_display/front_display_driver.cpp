#include "drivers/front_display/front_display_driver.h"

#include <array>
#include <cmath>
#include <cstring>

#include "drivers/front_display/front_display_scan.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_led_matrix.h"

namespace {

FrontDisplayDriver led_driver;

constexpr float kGamma = 0.35f;
constexpr uint8_t kOspiPrescaler = 7;  // 160 MHz / 8: DCLK 20 MHz
constexpr uint8_t kVsyncByte = 0xA8;   // LE high three cycles, SDI low
constexpr uint32_t kVsyncTransfers = 10;
constexpr uint32_t kRowsOnTransfer = 10;
constexpr uint32_t kWarmUpPauseMs = 5;
// Eleven blank transfers normally switch the rows on; past three times as
// many, transfers are not ending and the warm-up gives up.
constexpr uint32_t kWarmUpMaxTransfers = 33;
// A transfer takes under 4 ms from its arm; one that is late (its line
// interrupt held off) is waited for this long before the next arm.
constexpr uint32_t kTransferEndWaitMs = 50;
// A configuration write is 160 DCLK cycles (8 us): not ended after two
// ticks, the stream has stopped.
constexpr uint32_t kCfgWriteTimeoutTicks = 2;
constexpr size_t kCfgBytes = 40;  // ten words
constexpr size_t kWordBytes = 4;
constexpr size_t kGroupBytes = 3 * 3 * kWordBytes;
constexpr uint8_t kLeBit = 0x02;  // of a cycle's pair at the lowest position

// A nibble's bits on the SDI positions of a byte, LE low.
constexpr uint8_t interleave_lut[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                        0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
// A byte's two nibbles as the two wire bytes they become (first byte low).
constexpr std::array<uint16_t, 256> kSpread = [] {
  std::array<uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint16_t>(interleave_lut[b >> 4] | interleave_lut[b & 15] << 8);
  return t;
}();

inline void put_word(uint8_t* out, uint16_t word) {
  uint16_t high = kSpread[word >> 8];
  uint16_t low = kSpread[word & 0xFF];
  std::memcpy(out, &high, 2);
  std::memcpy(out + 2, &low, 2);
}

// LE high during the last `cycles` cycles of the word at `word` (at most 16).
void raise_le(uint8_t* word, unsigned cycles) {
  for (unsigned j = 16 - cycles; j < 16; ++j) word[j / 4] |= static_cast<uint8_t>(kLeBit << (2 * (3 - j % 4)));
}

void led_driver_encode_empty_buffer(uint8_t* out) {
  std::memset(out, 0, kFrontDisplaySpiBufSize);
  for (size_t group = 0; group < kFrontDisplayPixels / 3; ++group) out[group * kGroupBytes + kGroupBytes - 1] |= kLeBit;
}

void octospi_dma_tc_irq(void*) {
  if (!kova_hal_led_stream_dma_complete(led_driver.dma_channel, true)) return;
  kova_hal_led_stream_dma_interrupt_disable(led_driver.dma_channel);
  led_driver.transfer_running = false;
  if (led_driver.refresh_count < kRowsOnTransfer) {
    led_driver.refresh_count = led_driver.refresh_count + 1;
  } else if (led_driver.refresh_count == kRowsOnTransfer) {
    front_display_scan_output_enable(true);
    led_driver.refresh_count = led_driver.refresh_count + 1;
  } else if (led_driver.load_done_callback != nullptr) {
    led_driver.load_done_callback(led_driver.callback_context);
  }
}

// One register write to all nine chips: a pre-activation word, then Z, Y, X
// three times, the command's LE cycles at the very end.
bool led_driver_write_reg(LedDriverCommand command, uint16_t x, uint16_t y, uint16_t z) {
  uint8_t* buf = led_driver.spi_buf;
  std::memset(buf, 0, kCfgBytes);
  raise_le(buf, LedDriverCmdPreactive);
  for (int rep = 0; rep < 3; ++rep) {
    uint8_t* at = buf + kWordBytes * (1 + 3 * rep);
    put_word(at, z);
    put_word(at + kWordBytes, y);
    put_word(at + 2 * kWordBytes, x);
  }
  unsigned n = command;
  uint8_t* last = buf + kCfgBytes - kWordBytes;
  for (int word = 0; n > 0 && word < 3; ++word, last -= kWordBytes) {
    unsigned here = n < 16 ? n : 16;
    raise_le(last, here);
    n -= here;
  }
  kova_hal_led_stream_dma_arm(led_driver.dma_channel, buf, kCfgBytes, false);
  kova_hal_led_stream_dma_start(led_driver.dma_channel);
  const uint32_t start = kova_get_tick();
  while (!kova_hal_led_stream_dma_complete(led_driver.dma_channel, false)) {
    if (kova_get_tick() - start > kCfgWriteTimeoutTicks) {
      // Taken back, so that it cannot end under a later arm.
      kova_hal_led_stream_dma_arm(led_driver.dma_channel, buf, kCfgBytes, false);
      return false;
    }
  }
  kova_hal_led_stream_dma_clear(led_driver.dma_channel);
  return true;
}

bool front_display_driver_send_init() {
  return led_driver_write_reg(LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730) &&
         led_driver_write_reg(LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF) &&
         led_driver_write_reg(LedDriverCmdWriteCfg3, 0x41F7, 0x41F7, 0x41F7) &&
         led_driver_write_reg(LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001) &&
         led_driver_write_reg(LedDriverCmdEnOp, 0, 0, 0);
}

// Arming again takes a running transfer back, and the latches it never sent
// would leave the chips' slot count off for good once the Vsyncs are over:
// every later frame on the wrong rows. Encoding meanwhile would tear it.
void wait_transfer_end() {
  for (uint32_t waited = 0; led_driver.transfer_running && waited < kTransferEndWaitMs; ++waited) kova_delay_ms(1);
}

void front_display_driver_send_buffer() {
  wait_transfer_end();
  led_driver.transfer_running = true;
  kova_hal_led_stream_dma_arm(led_driver.dma_channel, led_driver.spi_buf, kFrontDisplaySpiBufSize, true);
  front_display_scan_data_sync_enable();
}

}  // namespace

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness) {
  uint32_t scale = (brightness > 100 ? 100u : brightness) * 65535u / 100u;
  for (int i = 0; i < 256; ++i) {
    float v = static_cast<float>(scale) * std::pow(static_cast<float>(i) / 255.0f, 1.0f / kGamma);
    lut[i] = static_cast<uint16_t>(v);
  }
}

void front_display_index_lut_generate(uint16_t* lut) {
  for (size_t t = 0; t < kFrontDisplayPixels; ++t) {
    size_t q = t / 3, k = t % 3;
    size_t c = q / 16, r = q % 16;
    size_t x = c + 48 - 24 * k;
    size_t y = r < 8 ? 15 - r : r - 8;
    lut[t] = static_cast<uint16_t>(x + kFrontDisplayWidth * y);
  }
}

void led_driver_encode_buffer(const FrontDisplayDriver* driver, const uint8_t* frame, uint8_t* out) {
  for (size_t t = 0; t < kFrontDisplayPixels; ++t) {
    const uint8_t* pixel = frame + 3 * driver->index_lut[t];
    uint8_t* at = out + t * 3 * kWordBytes;
    if ((pixel[0] | pixel[1] | pixel[2]) == 0) {
      std::memset(at, 0, 3 * kWordBytes);
    } else {
      put_word(at, driver->gamma_lut[pixel[0]]);
      put_word(at + kWordBytes, driver->gamma_lut[pixel[1]]);
      put_word(at + 2 * kWordBytes, driver->gamma_lut[pixel[2]]);
    }
    if (t % 3 == 2) at[3 * kWordBytes - 1] |= kLeBit;
  }
}

const FrontDisplayDriver* front_display_driver_instance(void) { return &led_driver; }

void front_display_driver_init(uint8_t brightness) {
  std::memset(&led_driver, 0, sizeof led_driver);
  front_display_index_lut_generate(led_driver.index_lut);
  front_display_gamma_lut_generate(led_driver.gamma_lut, brightness);
  kova_hal_led_stream_init(kOspiPrescaler);
  uint8_t channel = 0;
  kova_check(kova_hal_dma_allocate_gpdma_channel(&channel));
  led_driver.dma_channel = channel;
  kova_hal_led_stream_dma_init(channel, KovaHalInterruptPriorityHighest, octospi_dma_tc_irq, nullptr);
  led_driver.configured = front_display_driver_send_init();
}

void front_display_driver_deinit(void) {
  kova_hal_led_stream_dma_deinit(static_cast<uint8_t>(led_driver.dma_channel));
  kova_hal_led_stream_deinit();
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
  KOVA_CRITICAL_ENTER();
  led_driver.load_done_callback = callback;
  led_driver.callback_context = context;
  KOVA_CRITICAL_EXIT();
}

void front_display_driver_start(void) {
  if (!led_driver.configured) return;
  led_driver_encode_empty_buffer(led_driver.spi_buf);
  for (uint32_t armed = 0; armed < kWarmUpMaxTransfers; ++armed) {
    if (led_driver.refresh_count >= kRowsOnTransfer) break;
    kova_delay_ms(kWarmUpPauseMs);
    front_display_driver_send_buffer();
  }
}

void front_display_driver_send_frame(const uint8_t* frame) {
  kova_check(frame != nullptr);
  if (!led_driver.configured) return;
  wait_transfer_end();
  led_driver_encode_buffer(&led_driver, frame, led_driver.spi_buf);
  front_display_driver_send_buffer();
}

void front_display_driver_set_brightness(uint8_t brightness) {
  front_display_gamma_lut_generate(led_driver.gamma_lut, brightness);
}

void front_display_driver_vsync_trig(void) {
  if (led_driver.vsync_count < kVsyncTransfers) {
    kova_hal_led_stream_write_byte(kVsyncByte);
    led_driver.vsync_count = led_driver.vsync_count + 1;
  }
}

void front_display_driver_send_buf_start(void) {
  kova_hal_led_stream_dma_start(static_cast<uint8_t>(led_driver.dma_channel));
}
