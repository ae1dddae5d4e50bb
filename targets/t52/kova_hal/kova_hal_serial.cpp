/*
 * Runs the U(S)ART ports by polling, by receive interrupt and by DMA, from a constant table of
 * each port's registers, pins and request lines. A port's state lives in a slot found through the
 * handle's id: kova_hal_serial_init() fills it, kova_hal_serial_deinit() frees it, and a null slot
 * marks a port that is not initialised. Bytes go out through the FIFO or as a DMA block. Received
 * bytes are read by the caller or land in a DMA buffer, and both interrupt handlers report them
 * through the same receive callback.
 */
#include "kova_hal/kova_hal_serial_i.h"

#include "kova/core/base.h"
#include "kova/core/check.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_resources.h"

// clang-format off
const KovaHalSerialResources kova_hal_serial_resources[KovaHalSerialIdMax] = {
    {&host_chip_usart1, GpioAltFn7USART1, {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
     KovaHalInterruptIdUsart1, 25, 24, KovaHalBusUSART1, HostRccCcipr1, kRccCcipr1Usart1SelShift},
    {&host_chip_usart2, GpioAltFn7USART2, {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr},
     KovaHalInterruptIdUsart2, 27, 26, KovaHalBusUSART2, HostRccCcipr1, kRccCcipr1Usart2SelShift},
    {&host_chip_usart3, GpioAltFn7USART3, {nullptr, nullptr, nullptr, nullptr}, KovaHalInterruptIdUsart3, 29, 28,
     KovaHalBusUSART3, HostRccCcipr1, kRccCcipr1Usart3SelShift},
    {&host_chip_uart4, GpioAltFn8UART4, {nullptr, nullptr, nullptr, nullptr}, KovaHalInterruptIdUart4, 31, 30,
     KovaHalBusUART4, HostRccCcipr1, kRccCcipr1Uart4SelShift},
    {&host_chip_uart5, GpioAltFn8UART5, {nullptr, nullptr, nullptr, nullptr}, KovaHalInterruptIdUart5, 33, 32,
     KovaHalBusUART5, HostRccCcipr1, kRccCcipr1Uart5SelShift},
    {&host_chip_usart6, GpioAltFn7USART6, {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr},
     KovaHalInterruptIdUsart6, 122, 121, KovaHalBusUSART6, HostRccCcipr2, kRccCcipr2Usart6SelShift},
};
// clang-format on

namespace {

KovaHalSerial* kova_hal_serial[KovaHalSerialIdMax];

// The kernel clock dividers of the PRESC codes 0 to 11.
constexpr uint32_t USART_PRESCALER_TAB[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr uint32_t kMinBaudRate = 10;
constexpr uint32_t kMaxBaudRate = 20'000'000;
constexpr uint32_t kOversampling16MaxRate = 10'000'000;
constexpr size_t kMaxDmaBlock = 0xFFFF;

// The tests go from handle to id to slot, each making the next access valid.
KovaHalSerial* serial_check(KovaHalSerialHandle* handle) {
  if (handle == nullptr) {
    kova_crash("Serial: handle is NULL");
  }
  if (handle->id >= KovaHalSerialIdMax || kova_hal_serial[handle->id] == nullptr) {
    kova_crash("Serial: handle is not initialized");
  }
  return kova_hal_serial[handle->id];
}

// The port's state for calls that need an initialised port.
KovaHalSerial* serial_of(KovaHalSerialHandle* handle) {
  kova_check(handle != nullptr);
  kova_check(handle->id < KovaHalSerialIdMax && kova_hal_serial[handle->id] != nullptr);
  return kova_hal_serial[handle->id];
}

const KovaHalSerialResources& resources_of(KovaHalSerialHandle* handle) {
  return kova_hal_serial_resources[handle->id];
}

uint32_t isr(const KovaHalSerial* serial) { return host_chip_read(serial->periph_ptr, HostUsartIsr); }

// A deadline of any number of milliseconds on the cycle counter, kept in
// spans of one second so that no single span overflows it.
class MsDeadline {
 public:
  // 2500 ms becomes spans of 1000, 1000 and 500. With KovaWaitForever a span is started but never
  // looked at; with 0 the first span is empty, and expired() is true as soon as its timer has run
  // out.
  explicit MsDeadline(uint32_t ms) : forever_(ms == KovaWaitForever), left_ms_(ms) { next_span(); }
  bool expired() {
    if (forever_) {
      return false;
    }
    while (kova_hal_cortex_timer_is_expired(span_)) {
      left_ms_ -= span_ms_;
      if (left_ms_ == 0) {
        return true;
      }
      // The new span starts now, not when the last one ended, so a caller that polls rarely waits
      // longer than it asked for.
      next_span();
    }
    return false;
  }

 private:
  void next_span() {
    span_ms_ = left_ms_ < 1000 ? left_ms_ : 1000;
    span_ = kova_hal_cortex_timer_get(span_ms_ * 1000);
  }
  bool forever_;
  uint32_t left_ms_;
  uint32_t span_ms_ = 0;
  KovaHalCortexTimer span_{};
};

void configure_pin(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
  // The resource table has null for pins that a port does not use.
  if (pin != nullptr) {
    kova_hal_gpio_init_ex(pin, mode, pull, speed, alt_fn);
  }
}

void pin_analog(const GpioPin* pin) { configure_pin(pin, GpioModeAnalog, GpioPullNo, GpioSpeedLow, GpioAltFnUnused); }

// Waits for the acknowledgements of the directions that are enabled: a
// port set up for one direction only never acknowledges the other.
void wait_enabled(const KovaHalSerial* serial) {
  uint32_t cr1 = host_chip_read(serial->periph_ptr, HostUsartCr1);
  // With the transmitter alone enabled only its bit is waited for; with neither enabled the loop
  // ends at once. There is no time-out, so the port must already be switched on: the
  // acknowledgements come only then.
  uint32_t wanted = ((cr1 & kUsartCr1Te) ? kUsartIsrTeack : 0) | ((cr1 & kUsartCr1Re) ? kUsartIsrReack : 0);
  while ((isr(serial) & wanted) != wanted) {
  }
}

// ---- DMA ----

void dma_init(KovaHalSerialHandle* handle, bool transmit) {
  kova_assert(handle != nullptr && handle->id < KovaHalSerialIdMax && kova_hal_serial[handle->id] != nullptr);
  KovaHalSerial* serial = kova_hal_serial[handle->id];
  const KovaHalSerialResources& res = resources_of(handle);
  uint8_t channel = 0;
  kova_check(kova_hal_dma_allocate_gpdma_channel(&channel));
  HostPeripheral* regs = host_chip_gpdma1_channel(channel);
  // Single byte-wide beats; memory on master port 1, the U(S)ART on port 0.
  if (transmit) {
    serial->dma_tx_channel = channel;
    host_chip_write(regs, HostDmaCtr1, kDmaCtr1Sinc | kDmaCtr1Sap);
    // When sending, the requests come from the destination, hence the extra bit; when receiving,
    // the port is the source.
    host_chip_write(regs, HostDmaCtr2, (res.tx_dma_request & kDmaCtr2ReqSelMask) | kDmaCtr2Dreq);
    host_chip_write_address(regs, HostDmaCdar, host_chip_register_address(res.periph, HostUsartTdr));
  } else {
    serial->dma_rx_channel = channel;
    host_chip_write(regs, HostDmaCtr1, kDmaCtr1Dinc | kDmaCtr1Dap);
    host_chip_write(regs, HostDmaCtr2, res.rx_dma_request & kDmaCtr2ReqSelMask);
    host_chip_write_address(regs, HostDmaCsar, host_chip_register_address(res.periph, HostUsartRdr));
  }
  host_chip_write(regs, HostDmaCcr, 0u << kDmaCcrPrioShift | kDmaCcrLap);
  auto id = static_cast<KovaHalInterruptId>(kova_hal_dma_get_gpdma_interrupt_id(channel));
  // The port's one DMA handler serves both of its channels.
  kova_hal_interrupt_set_isr(id, kova_hal_serial_dma_irq_callback, handle);
  host_chip_set_bits(regs, HostDmaCcr, kDmaCcrTcIe);
}

// The port stops asking, the channel stops, the handler goes, and only then is the channel given
// back, so its next owner gets it idle and without this handler.
void dma_deinit(KovaHalSerialHandle* handle, bool transmit) {
  kova_assert(handle != nullptr && handle->id < KovaHalSerialIdMax && kova_hal_serial[handle->id] != nullptr);
  KovaHalSerial* serial = kova_hal_serial[handle->id];
  uint8_t channel = transmit ? serial->dma_tx_channel : serial->dma_rx_channel;
  host_chip_modify(serial->periph_ptr, HostUsartCr3, transmit ? kUsartCr3DmaT : kUsartCr3DmaR, 0);
  kova_hal_dma_gpdma_channel_stop(channel);
  kova_hal_interrupt_set_isr(static_cast<KovaHalInterruptId>(kova_hal_dma_get_gpdma_interrupt_id(channel)), nullptr,
                             nullptr);
  kova_hal_dma_free_gpdma_channel(channel);
}

// Stops whatever the channel was doing, loads length and memory address, then enables the channel
// before the port's requests, so that the first request finds it ready. The buffer is used in
// place and has to stay valid until the block is done. The critical section keeps interrupts from
// meeting a half-loaded channel.
void dma_start(KovaHalSerial* serial, bool transmit, const volatile void* buffer, size_t size) {
  uint32_t request = transmit ? kUsartCr3DmaT : kUsartCr3DmaR;
  uint8_t channel = transmit ? serial->dma_tx_channel : serial->dma_rx_channel;
  HostPeripheral* regs = host_chip_gpdma1_channel(channel);
  KOVA_CRITICAL_ENTER();
  host_chip_modify(serial->periph_ptr, HostUsartCr3, request, 0);
  kova_hal_dma_gpdma_channel_stop(channel);
  host_chip_write(regs, HostDmaCbr1, static_cast<uint32_t>(size));
  host_chip_write_address(regs, transmit ? HostDmaCsar : HostDmaCdar, buffer);
  host_chip_set_bits(regs, HostDmaCcr, kDmaCcrEn);
  host_chip_modify(serial->periph_ptr, HostUsartCr3, 0, request);
  KOVA_CRITICAL_EXIT();
}

// Clears the transfer-complete flag of a finished block; true when it was set.
bool dma_take_complete(uint8_t channel) {
  HostPeripheral* regs = host_chip_gpdma1_channel(channel);
  if (!(host_chip_read(regs, HostDmaCsr) & kDmaCsrTcF)) {
    return false;
  }
  host_chip_write(regs, HostDmaCfcr, kDmaCsrTcF);
  // Stopped before the callback runs, so the callback can start the next block on the same
  // channel.
  kova_hal_dma_gpdma_channel_stop(channel);
  return true;
}

}  // namespace

void kova_hal_serial_dma_irq_callback(void* context) {
  auto* handle = static_cast<KovaHalSerialHandle*>(context);
  KovaHalSerial* serial = kova_hal_serial[handle->id];
  if (serial == nullptr) {
    return;
  }
  // Either channel's interrupt comes here, so both are looked at. The flag is taken before the
  // callback is tested: with no callback set it still has to be cleared, or the interrupt would
  // come straight back. `serial` is used again below, so the receive callback must not
  // deinitialise the port.
  if (dma_take_complete(serial->dma_rx_channel) && serial->rx_callback != nullptr) {
    serial->rx_callback(handle, KovaHalSerialRxEventData, serial->callback_context);
  }
  if (dma_take_complete(serial->dma_tx_channel) && serial->tx_callback != nullptr) {
    serial->tx_callback(handle, KovaHalSerialTxEventComplete, serial->callback_context);
  }
}

// Turns one reading of the status into one callback with its events as bits: a byte with a framing
// error gives data and frame error together. The byte is not read here; the callback has to empty
// the FIFO with kova_hal_serial_rx(), because the interrupt stays up while there is data.
void kova_hal_serial_irq_callback(void* context) {
  auto* handle = static_cast<KovaHalSerialHandle*>(context);
  KovaHalSerial* serial = kova_hal_serial[handle->id];
  uint32_t status = isr(serial);
  uint8_t events = (status & kUsartIsrRxfne) ? KovaHalSerialRxEventData : 0;
  // Tested in this order whether or not their interrupt was asked for.
  struct ErrorFlag {
    uint32_t flag;
    uint32_t clear;
    KovaHalSerialRxEvent event;
  };
  static constexpr ErrorFlag kErrors[] = {
      {kUsartIsrFe, kUsartIcrFecf, KovaHalSerialRxEventFrameError},
      {kUsartIsrNe, kUsartIcrNecf, KovaHalSerialRxEventNoiseError},
      {kUsartIsrPe, kUsartIcrPecf, KovaHalSerialRxEventParityError},
      {kUsartIsrOre, kUsartIcrOrecf, KovaHalSerialRxEventOverrunError},
  };
  for (const ErrorFlag& e : kErrors) {
    if (status & e.flag) {
      host_chip_write(serial->periph_ptr, HostUsartIcr, e.clear);
      events |= e.event;
    }
  }
  if (serial->rx_callback != nullptr) {
    serial->rx_callback(handle, static_cast<KovaHalSerialRxEvent>(events), serial->callback_context);
  }
}

void kova_hal_serial_init(KovaHalSerialHandle* handle, uint32_t baud_rate) {
  kova_check(handle != nullptr);
  if (handle->id >= KovaHalSerialIdMax) {
    kova_crash("Invalid serial id");
  }
  kova_check(kova_hal_serial[handle->id] == nullptr);
  const KovaHalSerialResources& res = resources_of(handle);
  auto* serial = static_cast<KovaHalSerial*>(malloc(sizeof(KovaHalSerial)));
  serial->handle = handle;
  serial->periph_ptr = res.periph;
  // Stored before the calls below, since dma_init() and the setters look the port up here.
  kova_hal_serial[handle->id] = serial;

  dma_init(handle, true);
  dma_init(handle, false);

  // The system clock, because kova_hal_serial_set_baud_rate() divides kova_hal_clock_core_hz.
  host_chip_modify(&host_chip_rcc, res.clock_select_reg, 3u << res.clock_select_shift,
                   kRccUsartSelSysclk << res.clock_select_shift);
  kova_hal_bus_enable(static_cast<KovaHalBus>(res.bus));

  // The port is still disabled here, so the setters write their registers and leave it off. Its
  // enable bit comes after the settings that can be changed only while it is clear, the FIFO mode
  // among them.
  kova_hal_serial_set_transfer_direction(handle, KovaHalSerialDirectionTxRx);
  kova_hal_serial_set_config(handle, KovaHalSerialConfigDataBits8, KovaHalSerialConfigParityNone,
                             KovaHalSerialConfigStopBits_1);
  kova_hal_serial_set_baud_rate(handle, baud_rate);
  kova_hal_serial_set_hw_flow_control(handle, KovaHalSerialHwFlowControlNone);

  host_chip_modify(res.periph, HostUsartCr3, 7u << kUsartCr3TxftCfgShift | 7u << kUsartCr3RxftCfgShift, 0);
  host_chip_set_bits(res.periph, HostUsartCr1, kUsartCr1FifoEn);
  host_chip_set_bits(res.periph, HostUsartCr1, kUsartCr1Ue);
  wait_enabled(serial);
  kova_hal_serial_clear(handle, KovaHalSerialDirectionTxRx);
}

// The DMA and the pins are released while the slot is still filled, since those calls check it,
// and the bus is switched off after them because they write to the port. An empty slot returns at
// once, so a second call does nothing. Stop interrupt reception first: its handler uses the slot
// without testing it.
void kova_hal_serial_deinit(KovaHalSerialHandle* handle) {
  kova_check(handle != nullptr);
  if (handle->id >= KovaHalSerialIdMax) {
    kova_crash("Invalid serial id");
  }
  KovaHalSerial* serial = kova_hal_serial[handle->id];
  if (serial == nullptr) {
    return;
  }
  host_chip_clear_bits(serial->periph_ptr, HostUsartCr1, kUsartCr1Ue);
  dma_deinit(handle, false);
  dma_deinit(handle, true);
  kova_hal_serial_set_transfer_direction(handle, KovaHalSerialDirectionNone);
  kova_hal_bus_disable(static_cast<KovaHalBus>(resources_of(handle).bus));
  free(serial);
  kova_hal_serial[handle->id] = nullptr;
}

void kova_hal_serial_suspend(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_check(handle);
  host_chip_clear_bits(serial->periph_ptr, HostUsartCr1, kUsartCr1Ue);
  while ((isr(serial) & (kUsartIsrTeack | kUsartIsrReack)) == (kUsartIsrTeack | kUsartIsrReack)) {
  }
}

void kova_hal_serial_resume(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_check(handle);
  host_chip_set_bits(serial->periph_ptr, HostUsartCr1, kUsartCr1Ue);
  wait_enabled(serial);
}

bool kova_hal_serial_is_enabled(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_check(handle);
  return (host_chip_read(serial->periph_ptr, HostUsartCr1) & kUsartCr1Ue) != 0;
}

// Bad arguments crash before a register changes. The port is suspended for the write, as these
// fields can be set only while it is disabled, and resumed only if it was running, which keeps it
// off during init.
void kova_hal_serial_set_config(KovaHalSerialHandle* handle, KovaHalSerialConfigDataBits data_bits,
                                KovaHalSerialConfigParity parity, KovaHalSerialConfigStopBits stop_bits) {
  KovaHalSerial* serial = serial_check(handle);
  uint32_t word;
  switch (data_bits) {
    // The length counts the parity bit: 8 with parity leaves 7 bits of data, and 8 bits of data
    // with parity need the 9 setting.
    case KovaHalSerialConfigDataBits7: word = kUsartCr1M1; break;
    case KovaHalSerialConfigDataBits8: word = 0; break;
    case KovaHalSerialConfigDataBits9: word = kUsartCr1M0; break;
    default: kova_crash("Serial: Invalid data bits");
  }
  uint32_t parity_bits;
  switch (parity) {
    case KovaHalSerialConfigParityNone: parity_bits = 0; break;
    case KovaHalSerialConfigParityEven: parity_bits = kUsartCr1Pce; break;
    case KovaHalSerialConfigParityOdd: parity_bits = kUsartCr1Pce | kUsartCr1Ps; break;
    default: kova_crash("Serial: Invalid parity");
  }
  uint32_t stop;
  switch (stop_bits) {
    // The codes do not follow the length: 0 is one bit, 1 is half, 2 is two, 3 is one and a half.
    case KovaHalSerialConfigStopBits_0_5: stop = 1; break;
    case KovaHalSerialConfigStopBits_1: stop = 0; break;
    case KovaHalSerialConfigStopBits_1_5: stop = 3; break;
    case KovaHalSerialConfigStopBits_2: stop = 2; break;
    default: kova_crash("Serial: Invalid stop bits");
  }
  bool was_enabled = kova_hal_serial_is_enabled(handle);
  if (was_enabled) {
    kova_hal_serial_suspend(handle);
  }
  uint32_t parity_interrupt = parity_bits != 0 ? kUsartCr1PeIe : 0;
  host_chip_modify(serial->periph_ptr, HostUsartCr1,
                   kUsartCr1M1 | kUsartCr1M0 | kUsartCr1Pce | kUsartCr1Ps | kUsartCr1PeIe,
                   word | parity_bits | parity_interrupt);
  host_chip_modify(serial->periph_ptr, HostUsartCr2, kUsartCr2StopMask, stop << kUsartCr2StopShift);
  if (was_enabled) {
    kova_hal_serial_resume(handle);
  }
}

// A direction that is off gets its pin in analog mode and its enable bit cleared: for receive
// only, the TX pin goes analog, TE is 0 and RE is 1. None turns both off, which is how deinit uses
// it.
void kova_hal_serial_set_transfer_direction(KovaHalSerialHandle* handle, KovaHalSerialDirection direction) {
  KovaHalSerial* serial = serial_check(handle);
  if (direction > KovaHalSerialDirectionTxRx) {
    kova_crash("Serial: Invalid transfer direction");
  }
  const KovaHalSerialResources& res = resources_of(handle);
  const GpioPin* tx = res.gpio[KovaHalSerialPinTx];
  const GpioPin* rx = res.gpio[KovaHalSerialPinRx];
  bool transmit = direction == KovaHalSerialDirectionTx || direction == KovaHalSerialDirectionTxRx;
  bool receive = direction == KovaHalSerialDirectionRx || direction == KovaHalSerialDirectionTxRx;
  if (transmit) {
    configure_pin(tx, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, res.alt_fn);
  } else {
    pin_analog(tx);
  }
  if (receive) {
    configure_pin(rx, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh, res.alt_fn);
  } else {
    pin_analog(rx);
  }
  // One exclusive read-modify-write: interrupts change CR1 too.
  host_chip_modify(serial->periph_ptr, HostUsartCr1, kUsartCr1Te | kUsartCr1Re,
                   (transmit ? kUsartCr1Te : 0) | (receive ? kUsartCr1Re : 0));
}

bool kova_hal_serial_is_baud_rate_supported(KovaHalSerialHandle*, uint32_t baud_rate) {
  return baud_rate >= kMinBaudRate && baud_rate <= kMaxBaudRate;
}

// The port has to be disabled, as it is during init: unlike kova_hal_serial_set_config() this does
// not suspend it, and the oversampling, prescaler and divider settings take new values only then.
void kova_hal_serial_set_baud_rate(KovaHalSerialHandle* handle, uint32_t baud_rate) {
  kova_check(kova_hal_serial_is_baud_rate_supported(handle, baud_rate));
  KovaHalSerial* serial = serial_of(handle);
  uint32_t clock = kova_hal_clock_core_hz;
  uint32_t q = clock / baud_rate;
  bool over8 = baud_rate > kOversampling16MaxRate;
  // Eight samples double the divider below, so the quotient may have one bit less.
  uint32_t d = over8 ? q >> 15 : q >> 16;
  uint32_t code = 0;
  // Picks the first prescaler above `d`, so that the divider fits 16 bits; the search ends at the
  // last entry whatever `d` is. At 160 MHz and 1200 baud, q is 133333 and d is 2, so 1 and 2 are
  // passed over and code 2 divides by 4.
  while (code + 1 < std::size(USART_PRESCALER_TAB) && USART_PRESCALER_TAB[code] <= d) {
    ++code;
  }
  uint32_t k = clock / USART_PRESCALER_TAB[code];
  uint32_t brr;
  if (!over8) {
    // Adding half the rate rounds to the nearest divider: 160 MHz and 115200 baud give 1389.
    brr = ((k + baud_rate / 2) / baud_rate) & 0xFFFF;
  } else {
    uint32_t u = (2 * k + baud_rate / 2) / baud_rate;
    // With eight samples the low four bits are stored shifted right by one, which drops the
    // lowest. At 160 MHz and 12000000 baud, u is 27 = 0x1B and brr is 0x15.
    brr = (u & 0xFFF0) | ((u & 0x000F) >> 1);
  }
  host_chip_modify(serial->periph_ptr, HostUsartCr1, kUsartCr1Over8, over8 ? kUsartCr1Over8 : 0);
  host_chip_write(serial->periph_ptr, HostUsartPresc, code);
  host_chip_write(serial->periph_ptr, HostUsartBrr, brr);
}

// Works back from the registers, so rounding shows: 115200 set at 160 MHz reads back as 160000000
// / 1389 = 115190. A zero divider returns 0 in place of a division by zero, and prescaler codes
// above 11 count as 256.
uint32_t kova_hal_serial_get_baud_rate(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_of(handle);
  uint32_t code = host_chip_read(serial->periph_ptr, HostUsartPresc) & 0xF;
  uint32_t k = kova_hal_clock_core_hz / USART_PRESCALER_TAB[code < 12 ? code : 11];
  uint32_t brr = host_chip_read(serial->periph_ptr, HostUsartBrr) & 0xFFFF;
  if (!(host_chip_read(serial->periph_ptr, HostUsartCr1) & kUsartCr1Over8)) {
    return brr == 0 ? 0 : k / brr;
  }
  uint32_t divider = (brr & 0xFFF0) | ((brr & 0x7) << 1);
  return divider == 0 ? 0 : static_cast<uint32_t>(2ull * k / divider);
}

bool kova_hal_serial_set_auto_baud_rate(KovaHalSerialHandle* handle, KovaHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout) {
  KovaHalSerial* serial = serial_of(handle);
  kova_check(mode <= KovaHalSerialAutoBaudRateMode0x55Frame);
  host_chip_modify(serial->periph_ptr, HostUsartCr2, kUsartCr2AbrModeMask, uint32_t{mode} << kUsartCr2AbrModeShift);
  host_chip_set_bits(serial->periph_ptr, HostUsartCr2, kUsartCr2AbrEn);
  MsDeadline deadline(timeout);
  uint32_t status = isr(serial);
  while (!(status & (kUsartIsrAbrf | kUsartIsrAbre)) && !deadline.expired()) {
    kova_thread_yield();
    status = isr(serial);
  }
  // Only a measured rate is a success; a time-out measured nothing.
  return (status & kUsartIsrAbrf) && !(status & kUsartIsrAbre);
}

void kova_hal_serial_set_hw_flow_control(KovaHalSerialHandle* handle, KovaHalSerialHwFlowControl flow_control) {
  if (flow_control > KovaHalSerialHwFlowControlRtsCts) {
    kova_crash(nullptr);
  }
  kova_check(handle != nullptr && handle->id < KovaHalSerialIdMax);
  const KovaHalSerialResources& res = resources_of(handle);
  const GpioPin* rts = res.gpio[KovaHalSerialPinRts];
  const GpioPin* cts = res.gpio[KovaHalSerialPinCts];
  // Both pins must be present even if only one is asked for; without them the request is dropped
  // without a message.
  if (rts == nullptr || cts == nullptr) {
    return;
  }
  bool use_rts = flow_control == KovaHalSerialHwFlowControlRts || flow_control == KovaHalSerialHwFlowControlRtsCts;
  bool use_cts = flow_control == KovaHalSerialHwFlowControlCts || flow_control == KovaHalSerialHwFlowControlRtsCts;
  if (use_rts) {
    configure_pin(rts, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, res.alt_fn);
  } else {
    pin_analog(rts);
  }
  if (use_cts) {
    // CTS is active low, so the pull-up holds transmission back while nothing drives the pin.
    configure_pin(cts, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedLow, res.alt_fn);
  } else {
    pin_analog(cts);
  }
  KovaHalSerial* serial = serial_check(handle);
  bool was_enabled = kova_hal_serial_is_enabled(handle);
  if (was_enabled) {
    kova_hal_serial_suspend(handle);
  }
  host_chip_modify(serial->periph_ptr, HostUsartCr3, kUsartCr3RtsE | kUsartCr3CtsE,
                   (use_rts ? kUsartCr3RtsE : 0) | (use_cts ? kUsartCr3CtsE : 0));
  if (was_enabled) {
    kova_hal_serial_resume(handle);
  }
}

// Set these before starting reception or a DMA block: the fields are stored one by one, and an
// interrupt between two stores would see a new callback with the old context. A null callback
// means no report.
void kova_hal_serial_set_callback(KovaHalSerialHandle* handle, KovaHalSerialTxCallback tx_callback,
                                  KovaHalSerialRxCallback rx_callback, void* context) {
  KovaHalSerial* serial = serial_of(handle);
  serial->tx_callback = tx_callback;
  serial->rx_callback = rx_callback;
  serial->callback_context = context;
}

// Returns how many bytes went into the FIFO, which is less than `size` only after a time-out: if
// room runs out for good after 8 bytes, the result is 8. The time-out covers the whole call and is
// looked at only when the FIFO is full, so 0 still sends what fits.
size_t kova_hal_serial_tx(KovaHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
  KovaHalSerial* serial = serial_of(handle);
  kova_check(buffer != nullptr && size > 0);
  MsDeadline deadline(timeout);
  size_t sent = 0;
  while (sent < size) {
    while (!(isr(serial) & kUsartIsrTxfnf)) {
      if (deadline.expired()) {
        return sent;
      }
    }
    host_chip_write(serial->periph_ptr, HostUsartTdr, buffer[sent]);
    ++sent;
  }
  return sent;
}

// Call this before suspend or deinit, which clear the enable bit without waiting for the last
// byte.
bool kova_hal_serial_tx_wait_complete(KovaHalSerialHandle* handle, uint32_t timeout) {
  KovaHalSerial* serial = serial_of(handle);
  MsDeadline deadline(timeout);
  // The FIFO empty is not enough: its last byte is still on the wire.
  while ((isr(serial) & (kUsartIsrTxfe | kUsartIsrTc)) != (kUsartIsrTxfe | kUsartIsrTc)) {
    if (deadline.expired()) {
      return false;
    }
  }
  return true;
}

bool kova_hal_serial_rx_available(KovaHalSerialHandle* handle) {
  return (isr(serial_of(handle)) & kUsartIsrRxfne) != 0;
}

// Does not wait, and takes the byte out of the FIFO. Ask kova_hal_serial_rx_available() first, as
// an empty FIFO gives no valid byte.
uint8_t kova_hal_serial_rx(KovaHalSerialHandle* handle) {
  return static_cast<uint8_t>(host_chip_read(serial_of(handle)->periph_ptr, HostUsartRdr));
}

// Throws away what the FIFO of the given direction holds, so bytes still queued for sending are
// lost. The waits have no time-out.
void kova_hal_serial_clear(KovaHalSerialHandle* handle, KovaHalSerialDirection direction) {
  KovaHalSerial* serial = serial_of(handle);
  if (direction == KovaHalSerialDirectionTx || direction == KovaHalSerialDirectionTxRx) {
    host_chip_write(serial->periph_ptr, HostUsartRqr, kUsartRqrTxfRq);
    while (!(isr(serial) & kUsartIsrTxfe)) {
    }
  }
  if (direction == KovaHalSerialDirectionRx || direction == KovaHalSerialDirectionTxRx) {
    host_chip_write(serial->periph_ptr, HostUsartRqr, kUsartRqrRxfRq);
    while (isr(serial) & kUsartIsrRxfne) {
    }
  }
}

// The handler goes in before its interrupts are enabled. `report_errors` adds interrupts for
// errors; an error that comes with a received byte is reported either way, since the handler tests
// the flags itself.
void kova_hal_serial_async_rx_start(KovaHalSerialHandle* handle, bool report_errors) {
  KovaHalSerial* serial = serial_of(handle);
  KOVA_CRITICAL_ENTER();
  kova_hal_interrupt_set_isr(resources_of(handle).irq, kova_hal_serial_irq_callback, handle);
  host_chip_set_bits(serial->periph_ptr, HostUsartCr1, kUsartCr1RxfneIe);
  if (report_errors) {
    host_chip_set_bits(serial->periph_ptr, HostUsartCr3, kUsartCr3Eie);
  }
  KOVA_CRITICAL_EXIT();
}

// Undoes the start in reverse: interrupts off, then the handler. The receiver stays enabled, so
// bytes still gather in the FIFO afterwards.
void kova_hal_serial_async_rx_stop(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_of(handle);
  KOVA_CRITICAL_ENTER();
  host_chip_clear_bits(serial->periph_ptr, HostUsartCr1, kUsartCr1RxfneIe);
  host_chip_clear_bits(serial->periph_ptr, HostUsartCr3, kUsartCr3Eie);
  kova_hal_interrupt_set_isr(resources_of(handle).irq, nullptr, nullptr);
  KOVA_CRITICAL_EXIT();
}

// Returns at once; KovaHalSerialTxEventComplete tells when the buffer is free again. By then the
// last bytes may still be in the FIFO, so kova_hal_serial_tx_wait_complete() is needed before the
// port is switched off. A call during a running block cuts that block off.
void kova_hal_serial_dma_tx(KovaHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
  KovaHalSerial* serial = serial_of(handle);
  // The channel counts a block in 16 bits: a longer one would be cut short.
  kova_check(buffer != nullptr && size > 0 && size <= kMaxDmaBlock);
  dma_start(serial, true, buffer, size);
}

// One block gives one callback: with a size of 64 the event comes at the 64th byte, and 63 bytes
// give none. The channel does not start over by itself, so call this again, from the callback if
// need be, for the next block.
void kova_hal_serial_dma_rx_start(KovaHalSerialHandle* handle, uint8_t* buffer, size_t size) {
  KovaHalSerial* serial = serial_of(handle);
  kova_check(buffer != nullptr && size > 0 && size <= kMaxDmaBlock);
  dma_start(serial, false, buffer, size);
}

// The port's requests end before the channel does. A part-filled buffer keeps its bytes, but no
// event reports them.
void kova_hal_serial_dma_rx_stop(KovaHalSerialHandle* handle) {
  KovaHalSerial* serial = serial_of(handle);
  KOVA_CRITICAL_ENTER();
  host_chip_modify(serial->periph_ptr, HostUsartCr3, kUsartCr3DmaR, 0);
  kova_hal_dma_gpdma_channel_stop(serial->dma_rx_channel);
  KOVA_CRITICAL_EXIT();
}
