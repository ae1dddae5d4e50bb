/*
 * Runs the USB Type-C and Power Delivery controller at register level: line detection, message
 * reception and transmission, and interrupts. After init only line changes interrupt; the user
 * installs a handler, reads and clears events, picks a line from its state, and then enables
 * reception and message interrupts. The interrupt mask is rebuilt from one shared variable, so
 * message interrupts can be switched without losing line detection.
 */
#include "kova_hal/kova_hal_ucpd.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_resources.h"
#include "soc/host_soc_ucpd.h"

namespace {

HostPeripheral* const kUcpd = &host_chip_ucpd1;
constexpr uint32_t kTypeCEvents = kUcpdSrTypeCEvt1 | kUcpdSrTypeCEvt2;
// CFG1: prescaler 1, transition window 9, inter-frame gap 14, half-bit
// divider 13, SOP and Hard Reset received.
constexpr uint32_t kCfg1 = 1u << 17 | 9u << 11 | 14u << 6 | 13u | (1u << 20 | 1u << 23);

KovaHalUcpdIsr g_isr = nullptr;
void* g_isr_context = nullptr;
uint32_t g_message_mask = 0;

void update_mask() { host_chip_write(kUcpd, HostUcpdImr, kTypeCEvents | g_message_mask); }

// Acknowledges nothing: the installed function has to read the events and clear them. The null
// test covers an interrupt that arrives while the handler is being removed.
void ucpd_isr(void*) {
  if (g_isr != nullptr) g_isr(g_isr_context);
}

}  // namespace

void kova_hal_ucpd_init(void) {
  kova_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
  kova_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
  kova_hal_bus_enable(KovaHalBusUCPD1);
  // Written without the enable bit first, because these fields can be set only while the
  // peripheral is off.
  host_chip_write(kUcpd, HostUcpdCfg1, kCfg1);
  // Presents the port as a sink, with both CC lines connected.
  host_chip_write(kUcpd, HostUcpdCr, kUcpdCrAnaMode | 3u << kUcpdCrCcEnableShift);
  host_chip_write(kUcpd, HostUcpdImr, 0);
  host_chip_write(kUcpd, HostUcpdCfg1, kCfg1 | kUcpdCfg1UcpdEn);
  // The detectors report the lines' first states at once.
  while (!(host_chip_read(kUcpd, HostUcpdSr) & kTypeCEvents)) {
  }
  // The first events are discarded, so a user learns the initial line states from
  // kova_hal_ucpd_cc_state, not from an interrupt.
  host_chip_write(kUcpd, HostUcpdIcr, kTypeCEvents);
  g_message_mask = 0;
  update_mask();
}

void kova_hal_ucpd_set_isr(KovaHalUcpdIsr isr, void* context) {
  g_isr = isr;
  g_isr_context = context;
  // Installed after the function and context are stored, so the first interrupt finds both. A null
  // `isr` removes the interrupt handler.
  kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdUCPD1, KovaHalInterruptPriorityHighest,
                                isr != nullptr ? ucpd_isr : nullptr, nullptr);
}

uint32_t kova_hal_ucpd_get_events(void) {
  // The flags show whether or not their interrupts are enabled. Masking drops the line-state
  // fields that share the register.
  return host_chip_read(kUcpd, HostUcpdSr) &
         (KOVA_HAL_UCPD_MESSAGE_EVENTS | kTypeCEvents | kUcpdSrRxOvr | kUcpdSrRxErr | kUcpdSrHrstSent);
}

void kova_hal_ucpd_clear_events(uint32_t events) { host_chip_write(kUcpd, HostUcpdIcr, events); }

uint8_t kova_hal_ucpd_cc_state(uint8_t line) {
  kova_check(line == 1 || line == 2);
  const uint32_t sr = host_chip_read(kUcpd, HostUcpdSr);
  // Each line has a two-bit field, so the result is 0 to 3.
  return static_cast<uint8_t>((sr >> (line == 1 ? kUcpdSrVStateCc1Shift : kUcpdSrVStateCc2Shift)) & 3);
}

void kova_hal_ucpd_typec_detection(bool enabled) {
  const uint32_t bits = kUcpdCrCc1TcDis | kUcpdCrCc2TcDis;
  // The hardware bits disable detection, so enabling clears them, for both lines together.
  host_chip_modify(kUcpd, HostUcpdCr, bits, enabled ? 0 : bits);
}

void kova_hal_ucpd_select_line(uint8_t line) {
  kova_check(line == 1 || line == 2);
  host_chip_modify(kUcpd, HostUcpdCr, kUcpdCrPhyCcSel, line == 2 ? kUcpdCrPhyCcSel : 0);
}

void kova_hal_ucpd_rx_enable(bool enabled) {
  host_chip_modify(kUcpd, HostUcpdCr, kUcpdCrPhyRxEn, enabled ? kUcpdCrPhyRxEn : 0);
}

void kova_hal_ucpd_message_interrupts(bool enabled) {
  // Init resets this to 0, so message interrupts must be enabled after it.
  g_message_mask = enabled ? KOVA_HAL_UCPD_MESSAGE_EVENTS : 0;
  update_mask();
}

size_t kova_hal_ucpd_rx_read(uint8_t* data, size_t size, uint8_t* ordered_set) {
  kova_check(data != nullptr && ordered_set != nullptr);
  *ordered_set = static_cast<uint8_t>(host_chip_read(kUcpd, HostUcpdRxOrdset) & 7);
  size_t length = host_chip_read(kUcpd, HostUcpdRxPaysz) & 0x3FF;
  // A message longer than the buffer is cut: 30 bytes received into a buffer of 16 returns 16,
  // with no sign of the rest.
  if (length > size) length = size;
  for (size_t i = 0; i < length; i++) data[i] = static_cast<uint8_t>(host_chip_read(kUcpd, HostUcpdRxdr));
  return length;
}

void kova_hal_ucpd_tx_sop(const uint8_t* data, size_t size) {
  kova_check(data != nullptr && size <= KOVA_HAL_UCPD_MESSAGE_MAX);
  // Ordered set and size must be in place before TXSEND starts the message; the data bytes follow.
  // The call does not wait for the end of transmission, which shows in the events.
  host_chip_write(kUcpd, HostUcpdTxOrdset, kUcpdTxOrdsetSop);
  host_chip_write(kUcpd, HostUcpdTxPaysz, static_cast<uint32_t>(size));
  host_chip_modify(kUcpd, HostUcpdCr, 0, kUcpdCrTxSend);
  for (size_t i = 0; i < size; i++) host_chip_write(kUcpd, HostUcpdTxdr, data[i]);
}

// The clear mask is 0, so the line selection and the other control bits stay as they are.
// Completion shows as the hard-reset-sent event.
void kova_hal_ucpd_send_hard_reset(void) { host_chip_modify(kUcpd, HostUcpdCr, 0, kUcpdCrTxHrst); }
