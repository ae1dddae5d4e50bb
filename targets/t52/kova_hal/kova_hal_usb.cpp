/*
 * Brings up the high-speed USB PHY by register writes and gives a device stack its way to the
 * controller. Start-up picks the clock sources and pins first, then turns on the bus clocks and
 * the supply, and enables the PHY last. From then on the stack's handler pops events one by one,
 * while connect, address and endpoint calls go on to the chip layer with their arguments
 * unchanged.
 */
#include "kova_hal/kova_hal_usb.h"

#include <cstring>

#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_resources.h"
#include "soc/host_soc_usb.h"

namespace {

constexpr uint32_t kOtgHsSelHse = 0;
constexpr uint32_t kPhyClock16MHz = 3;

}  // namespace

void kova_hal_usb_init(void) {
  // The mask of 3 clears the whole two-bit field, so a selector of 0 replaces an earlier choice
  // too.
  host_chip_modify(&host_chip_rcc, HostRccCcipr2, 3u << kRccCcipr2OtgHsSelShift,
                   kOtgHsSelHse << kRccCcipr2OtgHsSelShift);
  host_chip_modify(&host_chip_syscfg, HostSyscfgOtgHsPhyCr, 0xFu << kSyscfgOtgHsPhyCrClkSelShift,
                   kPhyClock16MHz << kSyscfgOtgHsPhyCrClkSelShift);
  kova_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB_HS);
  kova_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB_HS);
  kova_hal_bus_enable(KovaHalBusOTG_HS);
  kova_hal_bus_enable(KovaHalBusUSBPHY);
  host_chip_set_bits(&host_chip_pwr, HostPwrSvmcr, kPwrSvmcrUsv);
  host_chip_set_bits(&host_chip_pwr, HostPwrVosr, kPwrVosrUsbPwrEn | kPwrVosrUsbBoostEn);
  host_chip_set_bits(&host_chip_syscfg, HostSyscfgOtgHsPhyCr, kSyscfgOtgHsPhyCrEn);
  // No VBUS sensing: the device side always sees a valid VBUS.
  host_chip_modify(&host_chip_otg_hs, HostOtgGccfg, kOtgGccfgVbden, kOtgGccfgVbvalExtOen | kOtgGccfgVbvalOval);
}

void kova_hal_usb_set_irq(KovaHalInterruptISR isr, void* ctx) {
  kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdUSBHS, KovaHalInterruptPriorityNormal, isr, ctx);
}

// The kind is converted with a plain cast below, so both enums must count alike. Checking the last
// kind catches one added or removed before it on one side alone.
static_assert(int(KovaHalUsbEventUnplug) == int(HostUsbEventUnplug));

void kova_hal_usb_connect(bool on) { host_chip_usb_connect(on); }

// On false nothing was waiting and *event keeps its old contents.
bool kova_hal_usb_event_get(KovaHalUsbEvent* event) {
  HostUsbEvent e;
  if (!host_chip_usb_event_pop(&e)) return false;
  event->kind = static_cast<KovaHalUsbEventKind>(e.kind);
  event->ep = e.ep;
  // A USB setup packet is 8 bytes; they are copied whatever the kind.
  std::memcpy(event->setup, e.setup, 8);
  event->length = e.length;
  return true;
}

void kova_hal_usb_set_address(uint8_t address) { host_chip_usb_set_address(address); }
bool kova_hal_usb_is_high_speed(void) { return host_chip_usb_speed() == HostUsbSpeedHigh; }
void kova_hal_usb_ep_open(uint8_t ep, uint16_t packet_size) { host_chip_usb_ep_open(ep, packet_size); }
void kova_hal_usb_ep_close_all(void) { host_chip_usb_ep_close_all(); }
bool kova_hal_usb_ep_transfer(uint8_t ep, uint8_t* buffer, uint32_t length) {
  return host_chip_usb_ep_transfer(ep, buffer, length);
}
void kova_hal_usb_ep_stall(uint8_t ep, bool stall) { host_chip_usb_ep_stall(ep, stall); }
