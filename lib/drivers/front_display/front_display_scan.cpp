/*
 * Keeps a 24-byte row table circulating to the row shift registers and lines frame transfers up
 * with it. Once started, the scan needs the processor only to rewrite the table or to handle a
 * frame request. A request passes through two one-shot interrupts, the end of a list pass and then
 * the timer compare; each switches itself off, so one request starts one frame. Initialise before
 * starting the timer, and request a frame only after its DMA is armed.
 */
#include "drivers/front_display/front_display_scan.h"

#include <cstring>

#include "drivers/front_display/front_display_driver.h"
#include "kova/core/check.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_led_matrix.h"

namespace {

struct FrontDisplayScan {
  KovaHalDmaListNode dma_link_node;  // the list's one entry, linked to itself
  uint32_t dma_channel;
  volatile uint8_t scan_order_table[kFrontDisplayScanLines];
};
FrontDisplayScan led_scan;

// At the 160 MHz timer clock: 10 MHz counts, 180 a line (18 us).
constexpr uint16_t kLinePrescaler = 15;
constexpr uint32_t kLinePeriod = 180;
// Start and latch must both fall inside the 180-count line: 170 is 17 us into it, 176 is 17.6 us.
constexpr uint32_t kFrameStartCompare = 170;
constexpr uint32_t kLatchCompare = 176;
// 16 MHz counts, two a GCLK period: 138 pulses at 8 MHz, 17.25 us a line.
constexpr uint16_t kGclkPrescaler = 9;
constexpr uint32_t kGclkPeriod = 2;
constexpr uint32_t kGclkPulses = 138;
// The row shift registers' clock: 160 MHz / 8.
constexpr uint32_t kSpiDivider = 8;

// The table changes in place, so a pass already under way can mix old and new rows.
void fill(const uint8_t* bytes) {
  // Four bytes a store, as the DMA reads the table meanwhile.
  for (int i = 0; i < kFrontDisplayScanLines; ++i) led_scan.scan_order_table[i] = bytes[i];
}

void TIM5_IRQHandler(void*) {
  if (!kova_hal_led_scan_compare_pending()) return;
  // Vsync goes first, because the frame's DMA then takes over the same serial stream.
  front_display_driver_vsync_trig();
  front_display_driver_send_buf_start();
  kova_hal_led_scan_compare_arm(false);
}

void scan_dma_tc_irq(void*) {
  if (!kova_hal_led_scan_list_pending()) return;
  kova_hal_led_scan_list_arm(false);
  kova_hal_led_scan_compare_arm(true);
}

}  // namespace

const uint8_t front_display_scan_order[kFrontDisplayScanLines] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

void front_display_scan_init(void) {
  std::memset(&led_scan, 0, sizeof led_scan);
  // The zeroed table is not blank, as blank is 0x20, so it is filled before the list is set up to
  // read it.
  front_display_scan_output_enable(false);
  kova_hal_led_scan_timer_init(kLinePrescaler, kLinePeriod, kFrameStartCompare, kLatchCompare,
                               KovaHalInterruptPriorityKamiSama, TIM5_IRQHandler, nullptr);
  kova_hal_led_scan_gclk_init(kGclkPrescaler, kGclkPeriod, kGclkPulses);
  kova_hal_led_scan_spi_init(kSpiDivider, kFrontDisplayScanBlank);
  uint8_t channel = 0;
  kova_check(kova_hal_dma_allocate_gpdma_channel(&channel));
  led_scan.dma_channel = channel;
  kova_hal_led_scan_list_init(channel, &led_scan.dma_link_node, led_scan.scan_order_table, kFrontDisplayScanLines,
                              KovaHalInterruptPriorityKamiSama, scan_dma_tc_irq, nullptr);
}

void front_display_scan_start(void) { kova_hal_led_scan_timer_start(); }

void front_display_scan_deinit(void) {
  kova_hal_led_scan_list_deinit(static_cast<uint8_t>(led_scan.dma_channel));
  kova_hal_led_scan_spi_deinit();
  kova_hal_led_scan_gclk_deinit();
  kova_hal_led_scan_timer_deinit();
}

void front_display_scan_output_enable(bool enable) {
  uint8_t blank[kFrontDisplayScanLines];
  std::memset(blank, kFrontDisplayScanBlank, sizeof blank);
  fill(enable ? front_display_scan_order : blank);
}

void front_display_scan_data_sync_enable(void) { kova_hal_led_scan_list_arm(true); }
