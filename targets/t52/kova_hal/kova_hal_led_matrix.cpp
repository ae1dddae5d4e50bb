/*
 * Drives the front display's hardware: a data stream through OCTOSPI1 fed by DMA, and a line scan
 * built from TIM5, TIM8, SPI2 and a repeating DMA list. TIM5 sets the line rhythm, and its update
 * event triggers a burst of GCLK pulses from TIM8. The list moves scan bytes from a table into
 * SPI2. The parts have separate init and deinit calls; the scan timer starts only through its own
 * start call, which belongs after the others are set up. DMA channels are obtained by the caller
 * but freed by the deinit calls here.
 */
#include "kova_hal/kova_hal_led_matrix.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_resources.h"
#include "soc/host_chip.h"
#include "soc/host_soc_octospi.h"
#include "soc/host_soc_tim.h"

namespace {

constexpr uint32_t kOspiMemoryTypeShift = 24;
constexpr uint32_t kOspiDeviceSizeShift = 16;
constexpr uint32_t kOspiCcrDataTwoLines = 2u << 24;
constexpr uint32_t kOspiAllOnes = 0xFFFFFFFFu;

KovaHalInterruptId channel_id(uint8_t channel) {
  return static_cast<KovaHalInterruptId>(kova_hal_dma_get_gpdma_interrupt_id(channel));
}

void pins_alternate(std::initializer_list<const GpioPin*> pins, GpioAltFn fn, GpioSpeed speed) {
  for (const GpioPin* pin : pins) kova_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, speed, fn);
}
void pins_input(std::initializer_list<const GpioPin*> pins) {
  for (const GpioPin* pin : pins) kova_hal_gpio_init_simple(pin, GpioModeInput);
}

}  // namespace

void kova_hal_led_stream_init(uint8_t prescaler) {
  kova_hal_bus_enable(KovaHalBusOCTOSPI1);
  kova_hal_bus_enable(KovaHalBusOCTOSPIM);
  HostPeripheral* o = &host_chip_octospi1;
  host_chip_write(o, HostOspiDcr1, 2u << kOspiMemoryTypeShift | 31u << kOspiDeviceSizeShift);
  host_chip_write(o, HostOspiDcr2, prescaler);
  // All ones means an undefined length; together with the largest device size the transfer has no
  // end, so the stream can be fed buffer after buffer without a new command.
  host_chip_write(o, HostOspiDlr, kOspiAllOnes);
  // Two data lines carry two bits a clock, so a byte takes four clocks, high bits first. Even bits
  // go to D0 (SDI) and odd bits to D1 (LE): 0x40 raises SDI on the first clock, 0x02 raises LE on
  // the last.
  host_chip_write(o, HostOspiCcr, kOspiCcrDataTwoLines);
  host_chip_write(o, HostOspiCr, kOspiCrDmaEn);
  host_chip_set_bits(o, HostOspiCr, kOspiCrEn);
  pins_alternate({&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1, &gpio_front_display_dclk_ospi_clk},
                 GpioAltFn10OCTOSPI1, GpioSpeedMedium);
}

void kova_hal_led_stream_deinit(void) {
  // The controller is stopped while its clock still runs, because register writes have no effect
  // once the bus is disabled.
  host_chip_write(&host_chip_octospi1, HostOspiCr, 0);
  kova_hal_bus_reset(KovaHalBusOCTOSPI1);
  kova_hal_bus_reset(KovaHalBusOCTOSPIM);
  kova_hal_bus_disable(KovaHalBusOCTOSPI1);
  kova_hal_bus_disable(KovaHalBusOCTOSPIM);
  pins_input({&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1, &gpio_front_display_dclk_ospi_clk});
}

void kova_hal_led_stream_write_byte(uint8_t byte) { host_chip_write(&host_chip_octospi1, HostOspiDr, byte); }

void kova_hal_led_stream_dma_init(uint8_t channel, KovaHalInterruptPriority priority, KovaHalInterruptISR isr,
                                  void* context) {
  HostPeripheral* c = host_chip_gpdma1_channel(channel);
  kova_check(c != nullptr);
  // Only the source address advances; the destination stays on the OCTOSPI data register.
  host_chip_write(c, HostDmaCtr1, kDmaCtr1Sinc | kDmaCtr1Dap);
  host_chip_write(c, HostDmaCtr2, kHostDmaRequestOctospi1 | kDmaCtr2Dreq);
  // Leaves the channel reset, suspended and not enabled; arm loads a buffer and start lets it run.
  host_chip_write(c, HostDmaCcr, kDmaCcrReset | kDmaCcrSusp | 3u << kDmaCcrPrioShift);
  kova_hal_interrupt_set_isr_ex(channel_id(channel), priority, isr, context);
}

void kova_hal_led_stream_dma_deinit(uint8_t channel) {
  // The handler goes before the channel is freed, as the next owner's install would fail on an
  // occupied entry.
  kova_hal_interrupt_set_isr(channel_id(channel), nullptr, nullptr);
  kova_hal_dma_free_gpdma_channel(channel);
}

// Prepares one buffer without starting it, so that start is a single register update. The buffer
// must stay valid and unchanged until the transfer completes. `interrupt` decides whether
// completion raises the handler or is left to polling.
void kova_hal_led_stream_dma_arm(uint8_t channel, const uint8_t* buffer, size_t size, bool interrupt) {
  // The block length field has 16 bits: 65535 still fits, 65536 would be cut to 0.
  kova_check(size <= 0xFFFF);
  HostPeripheral* c = host_chip_gpdma1_channel(channel);
  host_chip_write(c, HostDmaCfcr, kDmaCsrTcF);
  // Takes out the old enable bits but keeps the channel priority set in dma_init.
  uint32_t ccr = host_chip_read(c, HostDmaCcr) & ~(kDmaCcrEn | kDmaCcrTcIe);
  host_chip_write(c, HostDmaCcr, ccr | kDmaCcrReset | kDmaCcrSusp | (interrupt ? kDmaCcrTcIe : 0));
  // Source and length are loaded for each run, as the previous transfer has advanced one and
  // counted down the other.
  host_chip_write_address(c, HostDmaCsar, buffer);
  host_chip_write_address(c, HostDmaCdar, host_chip_register_address(&host_chip_octospi1, HostOspiDr));
  host_chip_write(c, HostDmaCbr1, static_cast<uint32_t>(size));
}

void kova_hal_led_stream_dma_start(uint8_t channel) {
  HostPeripheral* c = host_chip_gpdma1_channel(channel);
  // Releases reset and suspend and sets enable in one write, so the channel never runs half
  // configured.
  host_chip_modify(c, HostDmaCcr, kDmaCcrSusp | kDmaCcrReset, kDmaCcrEn);
}

bool kova_hal_led_stream_dma_complete(uint8_t channel, bool with_interrupt) {
  HostPeripheral* c = host_chip_gpdma1_channel(channel);
  bool flag = host_chip_read(c, HostDmaCsr) & kDmaCsrTcF;
  // The flag rises even when its interrupt is off. A handler passes true to react only to buffers
  // armed with an interrupt; a polling caller passes false.
  return flag && (!with_interrupt || (host_chip_read(c, HostDmaCcr) & kDmaCcrTcIe));
}

void kova_hal_led_stream_dma_clear(uint8_t channel) {
  host_chip_write(host_chip_gpdma1_channel(channel), HostDmaCfcr, kDmaCsrTcF);
}

void kova_hal_led_stream_dma_interrupt_disable(uint8_t channel) {
  host_chip_clear_bits(host_chip_gpdma1_channel(channel), HostDmaCcr, kDmaCcrTcIe);
}

void kova_hal_led_scan_timer_init(uint16_t prescaler, uint32_t period, uint32_t compare_start, uint32_t compare_latch,
                                  KovaHalInterruptPriority priority, KovaHalInterruptISR isr, void* context) {
  kova_hal_bus_enable(KovaHalBusTIM5);
  HostPeripheral* t = &host_chip_front_scan;
  host_chip_write(t, HostScanCr1, kScanCr1Arpe);
  // Sends each update event out as a trigger, which is what starts the TIM8 burst set up in
  // gclk_init.
  host_chip_write(t, HostScanCr2, kScanCr2MmsUpdate);
  host_chip_write(t, HostScanPsc, prescaler);
  // The counter runs from 0 to period - 1, so `period` must be at least 1.
  host_chip_write(t, HostScanArr, period - 1);
  host_chip_write(t, HostScanCcmr1,
                  kScanOcToggle << kScanCcmrOc1mShift | kScanOcPwm1 << kScanCcmrOc2mShift | kScanCcmrOc2Pe);
  host_chip_write(t, HostScanCcr1, compare_start);
  host_chip_write(t, HostScanCcr2, compare_latch);
  // Both outputs are inverted. With PWM mode 1, channel 2 is therefore low while the count is
  // below compare_latch and high from there on: with period 100 and latch 90, low for 90 ticks and
  // high for 10.
  host_chip_write(t, HostScanCcer, kScanCcerCc1E | kScanCcerCc1P | kScanCcerCc2E | kScanCcerCc2P);
  host_chip_write(t, HostScanBdtr, kScanBdtrMoe);
  host_chip_write(t, HostScanDier, 0);
  host_chip_write(t, HostScanSr, 0);
  kova_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                        GpioAltFn2TIM5);
  // Interrupts are still masked in DIER and the counter is stopped, so the handler stays quiet
  // until start and compare_arm(true) have both been called.
  kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdTIM5, priority, isr, context);
}

void kova_hal_led_scan_timer_start(void) { host_chip_set_bits(&host_chip_front_scan, HostScanCr1, kScanCr1Cen); }

void kova_hal_led_scan_timer_deinit(void) {
  HostPeripheral* t = &host_chip_front_scan;
  // Stops the counter and masks its interrupt before the handler is removed, while the timer still
  // has its clock.
  host_chip_write(t, HostScanCr1, 0);
  host_chip_write(t, HostScanDier, 0);
  host_chip_write(t, HostScanSr, 0);
  kova_hal_interrupt_set_isr(KovaHalInterruptIdTIM5, nullptr, nullptr);
  kova_hal_bus_reset(KovaHalBusTIM5);
  kova_hal_bus_disable(KovaHalBusTIM5);
  pins_input({&gpio_front_display_scan_latch});
}

void kova_hal_led_scan_compare_arm(bool enable) {
  HostPeripheral* t = &host_chip_front_scan;
  // Status bits are cleared by writing 0 and untouched by writing 1, so the inverted mask clears
  // the compare flag alone. It comes before the enable, or an old match would fire at once.
  host_chip_write(t, HostScanSr, ~kScanSrCc1If);
  host_chip_modify(t, HostScanDier, kScanDierCc1Ie, enable ? kScanDierCc1Ie : 0);
}

bool kova_hal_led_scan_compare_pending(void) {
  HostPeripheral* t = &host_chip_front_scan;
  // A match sets the flag on each period, armed or not, so the enable bit tells a requested event
  // from a stale one.
  return (host_chip_read(t, HostScanSr) & kScanSrCc1If) && (host_chip_read(t, HostScanDier) & kScanDierCc1Ie);
}

void kova_hal_led_scan_gclk_init(uint16_t prescaler, uint32_t period, uint32_t pulses) {
  // A period of 1 would make the compare value 1 / 2 = 0 and leave no pulse; zero pulses would
  // wrap in the subtraction below.
  kova_check(period >= 2 && pulses >= 1);
  kova_hal_bus_enable(KovaHalBusTIM8);
  HostPeripheral* t = &host_chip_front_scan;
  host_chip_write(t, HostScanGclkPsc, prescaler);
  host_chip_write(t, HostScanGclkArr, period - 1);
  // The repetition counter delays the update event, and one-pulse mode stops the timer at that
  // event. With period 8 and pulses 4 the registers get 7 and 3: four cycles of 8 ticks, each
  // active for 4.
  host_chip_write(t, HostScanGclkRcr, pulses - 1);
  // The channel 2 constants fit here because CCMR2 lays out channel 4 just as CCMR1 lays out
  // channel 2.
  host_chip_write(t, HostScanGclkCcmr2, kScanOcPwm1 << kScanCcmrOc2mShift | kScanCcmrOc2Pe);
  host_chip_write(t, HostScanGclkCcr4, period / 2);
  host_chip_write(t, HostScanGclkCcer, kScanCcerCc4Ne);
  host_chip_write(t, HostScanGclkBdtr, kScanBdtrMoe);
  // One burst a trigger: the slave mode sets CEN, one-pulse mode clears it.
  host_chip_write(t, HostScanGclkSmcr, kScanSmcrTsTim5 | kScanSmcrSmsTrigger);
  host_chip_write(t, HostScanGclkCr1, kScanCr1Opm | kScanCr1Arpe);
  kova_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                        GpioAltFn3TIM8);
}

void kova_hal_led_scan_gclk_deinit(void) {
  HostPeripheral* t = &host_chip_front_scan;
  // The slave mode is cleared along with the counter, since a TIM5 that still runs would otherwise
  // trigger another burst.
  for (uint32_t reg : {HostScanGclkCr1, HostScanGclkSmcr, HostScanGclkBdtr, HostScanGclkCcer})
    host_chip_write(t, reg, 0);
  kova_hal_bus_reset(KovaHalBusTIM8);
  kova_hal_bus_disable(KovaHalBusTIM8);
  pins_input({&gpio_front_display_gclk});
}

void kova_hal_led_scan_spi_init(uint32_t divider, uint8_t first_byte) {
  // Finds the exponent for a divider of 2 << mbr. 16 gives mbr 3; 12 also stops at 3, but 16
  // differs from 12 and the check fails. Valid dividers are thus the powers of two from 2 to 256.
  uint32_t mbr = 0;
  while ((2u << mbr) < divider && mbr < 7) ++mbr;
  kova_check((2u << mbr) == divider);
  constexpr uint32_t kSysclk = 1;
  host_chip_modify(&host_chip_rcc, HostRccCcipr1, 3u << kRccCcipr1Spi2SelShift, kSysclk << kRccCcipr1Spi2SelShift);
  kova_hal_bus_enable(KovaHalBusSPI2);
  HostPeripheral* t = &host_chip_front_scan;
  // The frame size is stored less one, so 8 bits become 7. Both configuration registers are
  // written before SPE is set, as the SPI locks them while enabled.
  host_chip_write(t, HostScanSpiCfg1, mbr << kScanSpiCfg1MbrShift | kScanSpiCfg1TxDmaEn | (8u - 1u));
  host_chip_write(t, HostScanSpiCfg2, kScanSpiCfg2Master | kScanSpiCfg2CommTransmit | kScanSpiCfg2Ssm);
  host_chip_write(t, HostScanSpiCr1, kScanSpiCr1Spe);
  kova_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                        GpioAltFn5SPI2);
  kova_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                        GpioAltFn3SPI2);
  // Put in by hand, ahead of the table bytes that the list writes to the same register.
  host_chip_write(t, HostScanSpiTxdr, first_byte);
}

void kova_hal_led_scan_spi_deinit(void) {
  host_chip_write(&host_chip_front_scan, HostScanSpiCr1, 0);
  kova_hal_bus_reset(KovaHalBusSPI2);
  kova_hal_bus_disable(KovaHalBusSPI2);
  pins_input({&gpio_front_display_scan_clk, &gpio_front_display_scan_sdi});
}

// Sets up an endless DMA pass over `table`. The hardware keeps reading both `table` and `node`
// after this returns, so they must stay in place until list_deinit.
void kova_hal_led_scan_list_init(uint8_t channel, KovaHalDmaListNode* node, const volatile uint8_t* table, size_t size,
                                 KovaHalInterruptPriority priority, KovaHalInterruptISR isr, void* context) {
  HostPeripheral* t = &host_chip_front_scan;
  host_chip_write(t, HostScanListChannel, channel);
  host_chip_write(t, HostScanListCtr1, 0u << kDmaCtr1SdwLog2Shift | kDmaCtr1Sinc | 0u << kDmaCtr1DdwLog2Shift);
  host_chip_write(
      t, HostScanListCtr2,
      kHostDmaRequestSpi2Tx | kDmaCtr2Dreq | kScanListTrigLine << kScanListTrigSelShift | kScanListTrigPolRising);
  host_chip_write_address(t, HostScanListSrc, table);
  host_chip_write(t, HostScanListLen, static_cast<uint32_t>(size));
  host_chip_write_address(t, HostScanListDest, host_chip_register_address(t, HostScanSpiTxdr));
  // The entry restores the source for the next pass and links to itself.
  node->source = reinterpret_cast<uintptr_t>(table);
  host_chip_write_address(t, HostScanListNode, node);
  // Only the source address is reloaded from the node. The link holds just the low address bits
  // and is not itself reloaded, so the same node is used after each pass.
  host_chip_write(t, HostScanListLlr,
                  kDmaCllrUsa | (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)) & kDmaCllrLaMask));
  host_chip_write(t, HostScanListFcr, kScanListSrTcF);
  kova_hal_interrupt_set_isr_ex(channel_id(channel), priority, isr, context);
  // Enabled last, with the handler in place but the completion interrupt off; list_arm(true) turns
  // it on.
  host_chip_write(t, HostScanListCr, kScanListCrEn);
}

void kova_hal_led_scan_list_deinit(uint8_t channel) {
  HostPeripheral* t = &host_chip_front_scan;
  host_chip_write(t, HostScanListCr, 0);
  host_chip_write(t, HostScanListFcr, kScanListSrTcF);
  kova_hal_interrupt_set_isr(channel_id(channel), nullptr, nullptr);
  kova_hal_dma_free_gpdma_channel(channel);
}

void kova_hal_led_scan_list_arm(bool enable) {
  HostPeripheral* t = &host_chip_front_scan;
  // Clears the completion of an earlier pass first, so an armed interrupt reports a pass that ends
  // from now on. Only the interrupt bit changes below, and the list keeps running.
  host_chip_write(t, HostScanListFcr, kScanListSrTcF);
  host_chip_modify(t, HostScanListCr, kScanListCrTcIe, enable ? kScanListCrTcIe : 0);
}

bool kova_hal_led_scan_list_pending(void) {
  HostPeripheral* t = &host_chip_front_scan;
  // The repeating list sets the flag on unarmed passes too, so a handler needs both bits to know
  // the event was asked for.
  return (host_chip_read(t, HostScanListSr) & kScanListSrTcF) && (host_chip_read(t, HostScanListCr) & kScanListCrTcIe);
}
