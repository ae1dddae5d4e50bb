// The USB Type-C / Power Delivery port (UCPD1, CC1 on PA15, CC2 on PB15) in
// the sink role: CC detection, the PHY's line and receiver, and whole
// messages in and out.
//
// Calls other than the interrupt's own are for one thread (the power
// service); the handler runs at the highest interrupt priority and may use
// the status and the message calls.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint32_t {
  KovaHalUcpdEventTxDiscarded = 1u << 1,
  KovaHalUcpdEventTxSent = 1u << 2,
  KovaHalUcpdEventHardResetSent = 1u << 5,
  KovaHalUcpdEventRxOrderedSet = 1u << 9,
  KovaHalUcpdEventRxHardReset = 1u << 10,
  KovaHalUcpdEventRxOverrun = 1u << 11,
  KovaHalUcpdEventRxMessageEnd = 1u << 12,
  KovaHalUcpdEventRxError = 1u << 13,
  KovaHalUcpdEventTypeC1 = 1u << 14,
  KovaHalUcpdEventTypeC2 = 1u << 15,
} KovaHalUcpdEvent;

inline constexpr uint32_t KOVA_HAL_UCPD_MESSAGE_EVENTS = KovaHalUcpdEventRxOrderedSet | KovaHalUcpdEventRxMessageEnd |
                                                         KovaHalUcpdEventTxSent | KovaHalUcpdEventTxDiscarded |
                                                         KovaHalUcpdEventRxHardReset;
inline constexpr size_t KOVA_HAL_UCPD_MESSAGE_MAX = 32;

typedef void (*KovaHalUcpdIsr)(void* context);

// Pins in analog mode, clock on, the port configured as a sink (Rd on both
// lines, SOP and Hard Reset received), enabled; returns after the first
// Type-C event of either line, cleared. Type-C events interrupt from then on.
void kova_hal_ucpd_init(void);
void kova_hal_ucpd_set_isr(KovaHalUcpdIsr isr, void* context);
// Pending events (KovaHalUcpdEvent) and clearing them.
uint32_t kova_hal_ucpd_get_events(void);
void kova_hal_ucpd_clear_events(uint32_t events);
// The voltage state of CC1 (line 1) or CC2 (line 2): 0 none, 1 default
// USB, 2 1.5 A, 3 3 A.
uint8_t kova_hal_ucpd_cc_state(uint8_t line);
void kova_hal_ucpd_typec_detection(bool enabled);
// Line 1 or 2 for the PHY.
void kova_hal_ucpd_select_line(uint8_t line);
void kova_hal_ucpd_rx_enable(bool enabled);
// Which of the message events interrupt (the Type-C ones always do).
void kova_hal_ucpd_message_interrupts(bool enabled);
// The message of the last RxMessageEnd (at most `size` bytes) and its
// ordered set type (0 SOP); returns its length.
size_t kova_hal_ucpd_rx_read(uint8_t* data, size_t size, uint8_t* ordered_set);
// An SOP message; TxSent (or TxDiscarded while one is on the wire) follows.
void kova_hal_ucpd_tx_sop(const uint8_t* data, size_t size);
void kova_hal_ucpd_send_hard_reset(void);
