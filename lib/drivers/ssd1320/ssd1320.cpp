#include "drivers/ssd1320/ssd1320.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_resources.h"

#define TAG "Ssd1320"

namespace {

constexpr uint32_t kSpiTimeoutMs = 100;
constexpr uint8_t kMaxParameters = 15;
constexpr size_t kClearBlock = 32;
constexpr uint8_t kDisplayOff = 0xAE;
constexpr uint8_t kDisplayOn = 0xAF;
constexpr uint8_t kContrast = 0x81;
// Columns 0..79 (two pixels each), rows 0..159.
constexpr uint8_t kWindow[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

KovaHalSpiBusHandle* bus() { return &kova_hal_spi_bus_handle_back_display; }

// The controller gives no answer to check; a bus that stopped is logged.
void send(const uint8_t* data, size_t size) {
  if (!kova_hal_spi_bus_tx(bus(), data, size, kSpiTimeoutMs)) KOVA_LOG_E(TAG, "SPI transfer failed");
}

// With the bus held: the whole-panel window, then D/C high for the RAM.
void begin_frame() {
  kova_hal_gpio_write(&gpio_back_display_dc, false);
  send(kWindow, sizeof kWindow);
  kova_hal_gpio_write(&gpio_back_display_dc, true);
}

}  // namespace

// clang-format off
const uint8_t display_init_table_ssd1320[66] = {
    0x00, 0xAE,                                      // display off
    0x01, 0xD5, 0x22,                                // clock divider, oscillator
    0x01, 0xA8, 0x4F,                                // multiplex ratio 80
    0x01, 0xD3, 0x78,                                // display offset 120
    0x01, 0xA2, 0x00,                                // start line 0
    0x00, 0xA1,                                      // segment remap
    0x00, 0xC0,                                      // common scan direction
    0x01, 0xDA, 0x32,                                // pin configuration
    0x01, 0x81, 0x27,                                // contrast
    0x01, 0xBC, 0x10,                                // pre-charge voltage
    0x01, 0xD9, 0x42,                                // pre-charge period
    0x01, 0xDB, 0x30,                                // VCOMH deselect level
    0x01, 0xAD, 0x10,                                // current reference
    0x03, 0xD8, 0xD5, 0xF0, 0x21,                    // panel driving
    0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D,  // grey-scale table
    0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,
    0x01, 0x20, 0x00,  // horizontal addressing
    0x00, 0xA4,        // display follows the RAM
    0x00, 0xA6,        // not inverted
    kSsd1320TableEnd,
};
// clang-format on

void ssd1320_send_command(KovaHalSpiBusHandle* handle, const uint8_t* command, size_t len) {
  kova_assert(handle != nullptr && command != nullptr);
  kova_hal_gpio_write(&gpio_back_display_dc, false);
  kova_hal_spi_acquire(handle);
  if (!kova_hal_spi_bus_tx(handle, command, len, kSpiTimeoutMs)) KOVA_LOG_E(TAG, "SPI transfer failed");
  kova_hal_spi_release(handle);
}

void ssd1320_send_init_sequence(const uint8_t* table, size_t table_len) {
  kova_assert(table != nullptr);
  size_t at = 0;
  for (;;) {
    kova_assert(at < table_len);
    uint8_t length = table[at];
    if (length == kSsd1320TableEnd) return;
    if (length == kSsd1320TableDelay) {
      kova_assert(at + 1 < table_len);
      kova_delay_ms(table[at + 1]);
      at += 2;
      continue;
    }
    kova_assert(length <= kMaxParameters);
    // The command byte and its parameters must lie inside the table.
    kova_assert(at + 1 + length < table_len);
    ssd1320_send_command(bus(), &table[at + 1], length + 1u);
    at += 2u + length;
  }
}

void ssd1320_clear(void) {
  static const uint8_t zeros[kClearBlock] = {};
  kova_hal_spi_acquire(bus());
  begin_frame();
  for (size_t sent = 0; sent < kSsd1320FrameSize; sent += kClearBlock) send(zeros, kClearBlock);
  kova_hal_spi_release(bus());
}

void ssd1320_draw(const uint8_t* buf) {
  kova_assert(buf != nullptr);
  kova_hal_spi_acquire(bus());
  begin_frame();
  send(buf, kSsd1320FrameSize);
  kova_hal_spi_release(bus());
}

void ssd1320_sleep_mode(bool sleep) {
  const uint8_t command = sleep ? kDisplayOff : kDisplayOn;
  ssd1320_send_command(bus(), &command, 1);
}

void ssd1320_set_contrast(uint8_t contrast) {
  const uint8_t command[] = {kContrast, contrast};
  ssd1320_send_command(bus(), command, sizeof command);
}

void ssd1320_init(void) {
  kova_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
  kova_hal_gpio_write(&gpio_back_display_vcc_en, false);
  kova_hal_gpio_write(&gpio_back_display_dc, true);
  kova_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
  kova_delay_ms(1);
  ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof display_init_table_ssd1320);
  ssd1320_clear();
  kova_hal_gpio_write(&gpio_back_display_vcc_en, true);
  kova_delay_ms(5);
  ssd1320_sleep_mode(false);
  kova_delay_ms(10);
}
