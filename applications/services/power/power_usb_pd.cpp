/*
 * Drives the sink side of USB Power Delivery as a state machine fed by events. The interrupt, the
 * timers and outside callers produce PdMessage records, and handle() acts on them in the owner
 * thread. A usual negotiation runs from source capabilities through send_request to Accept, which
 * records the contract, and PS_RDY, which reports it to the power service. The capabilities are
 * shared under cap_mutex; the transmitter is shared between thread and interrupt through
 * tx_idle_sem. power_usb_pd_alloc must come first, in the thread that will serve the queue, then
 * power_usb_pd_start once.
 */
#include "power/power_usb_pd.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "kova/core/timer.h"
#include "kova_hal/kova_hal_ucpd.h"
#include "power/power_i.h"
#include "power/power_usb_pd_msg.h"

#define TAG "UsbPD"

namespace {

constexpr uint32_t kQueueSize = 16;
constexpr uint32_t kCcPollMs = 500;
// A PPS source gives up its contract when requests stop coming, so the last one is repeated at
// this interval.
constexpr uint32_t kPpsKeepAliveMs = 10000;
constexpr uint32_t kDefaultVoltageMv = 5000;
constexpr uint8_t kHardResetsBeforePassive = 3;
constexpr uint8_t kOrdSetSop = 0;
constexpr uint8_t kAttachRevision = PD_REVISION_30;
// A message is on the wire for about a millisecond: a transmitter not free
// well after that lost its end-of-message event, and is taken over.
constexpr uint32_t kTxIdleTimeoutMs = 10;
// Sink capabilities: fixed 5 V and 9 V at 3 A, USB communications capable.
constexpr uint32_t kSinkPdos[] = {1u << 26 | (5000 / 50) << 10 | 3000 / 10, 1u << 26 | (9000 / 50) << 10 | 3000 / 10};

typedef enum : uint8_t {
  PdEventCCState = 0,
  PdEventRxDone = 1,
  PdEventRxError = 2,
  PdEventHrst = 3,
  PdEventCCPoll = 4,
  PdEventStart = 5,
  PdEventRequest = 6,
  PdEventPpsKeepAlive = 7,
} PdEventId;

typedef enum : uint8_t {
  PdCClineLevelNC = 0,
  PdCClineLevelUsb500ma = 1,
  PdCClineLevel1500ma = 2,
  PdCClineLevel3000ma = 3,
} PdCClineLevel;

// The event tells which union member is valid: cc_state for PdEventCCState, rx_done for
// PdEventRxDone, request_power for PdEventRequest. The other events carry no data.
typedef struct {
  PdEventId event;
  union {
    struct {
      uint8_t cc1;
      uint8_t cc2;
    } cc_state;
    struct {
      uint8_t ord_set_type;
      uint8_t size;
      uint8_t data[KOVA_HAL_UCPD_MESSAGE_MAX];
    } rx_done;
    struct {
      uint32_t voltage_mv;
      uint32_t current_ma;
    } request_power;
  };
} PdMessage;

}  // namespace

struct PowerUsbPd {
  KovaMessageQueue* message_queue;
  KovaTimer* cc_poll_timer;
  KovaTimer* pps_keep_alive_timer;
  // Held while something is being transmitted; the interrupt releases it when the transmission
  // ends.
  KovaSemaphore* tx_idle_sem;
  // Guards caps, which other threads can read through power_usb_pd_get_capabilities.
  KovaMutex* cap_mutex;
  PowerUsbPdCapability caps;
  // The req_ fields remember the last request until the source answers: Accept uses the position,
  // PS_RDY the voltage and current.
  uint8_t req_cap_id;
  uint32_t req_voltage;
  uint32_t req_current;
  uint8_t cc_line;
  uint8_t cc_line_level;
  // Both CC levels packed into one number, cc1 * 4 + cc2: levels 0 and 3 give 3, levels 2 and 0
  // give 8.
  uint8_t cc_irq_last;
  PdMessage rx_msg;
  uint8_t rx_irq_ord_set;
  uint8_t tx_buf[KOVA_HAL_UCPD_MESSAGE_MAX];
  size_t tx_len;
  uint8_t tx_msg_id;
  // Written by the interrupt from incoming headers and read by the thread when it builds its own,
  // hence volatile.
  volatile uint8_t src_rev_id;
  uint8_t hrst_count;
  bool started;
  // Set while a repeated PPS request is being answered, so that its PS_RDY isn't reported as a new
  // contract.
  bool pps_keep_alive;
  KovaThreadId owner;  // the thread that serves the queue
  // A GoodCRC that found the transmitter busy goes out when it is free.
  volatile bool good_crc_pending;
  uint8_t good_crc[2];
};

namespace {

bool in_owner(const PowerUsbPd* pd) { return kova_thread_get_current_id() == pd->owner; }

// Waits for a free slot, so it must not be called from the interrupt or from the owner thread;
// submit() makes that choice for callers.
void post(PowerUsbPd* pd, const PdMessage& message) {
  kova_check(kova_message_queue_put(pd->message_queue, &message, KovaWaitForever) == KovaStatusOk);
}

void report(uint32_t voltage_mv, uint32_t current_ma) {
  auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  power_on_usb_pd_update(power, voltage_mv, current_ma);
  kova_record_close(RECORD_POWER);
}

// Levels other than 1500 mA and 3000 mA, including no connection, count as 500 mA.
uint32_t passive_current(uint8_t level) {
  if (level == PdCClineLevel1500ma) return 1500;
  if (level == PdCClineLevel3000ma) return 3000;
  return 500;
}

// ---- transmitting ----

// Interrupt context or the owner: the transmitter is this caller's.
void tx_good_crc(PowerUsbPd* pd) { kova_hal_ucpd_tx_sop(pd->good_crc, sizeof pd->good_crc); }

// Takes the transmitter, builds header and objects in tx_buf and starts sending; it returns before
// the message is out. ucpd_isr gives the transmitter back.
void send_message(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
  if (kova_semaphore_acquire(pd->tx_idle_sem, kova_ms_to_ticks(kTxIdleTimeoutMs)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "Transmitter busy for %lu ms, taken over", static_cast<unsigned long>(kTxIdleTimeoutMs));
  }
  const uint16_t header = pd_msg_header(type, pd->tx_msg_id, pd->src_rev_id, count);
  pd->tx_buf[0] = static_cast<uint8_t>(header);
  pd->tx_buf[1] = static_cast<uint8_t>(header >> 8);
  for (uint8_t i = 0; i < count; i++) {
    // Objects go out low byte first after the two header bytes. With two objects, the second
    // starts at tx_buf[6] and the length is 2 + 4 * 2 = 10.
    for (int b = 0; b < 4; b++) pd->tx_buf[2 + 4 * i + b] = static_cast<uint8_t>(objects[i] >> (8 * b));
  }
  pd->tx_len = 2 + 4u * count;
  kova_hal_ucpd_tx_sop(pd->tx_buf, pd->tx_len);
}

void send_not_supported(PowerUsbPd* pd) {
  // Not_Supported exists only from revision 3.0 on, so an older source gets Reject.
  send_message(pd, pd->src_rev_id == PD_REVISION_30 ? PD_CTRL_NOT_SUPPORTED : PD_CTRL_REJECT, nullptr, 0);
}

// ---- interrupt ----

void ack(PowerUsbPd* pd, const PdHeader& header) {
  // The acknowledgement repeats the received message ID, by which the source matches it to what it
  // sent.
  const uint16_t h = pd_msg_header(PD_CTRL_GOOD_CRC, header.message_id, pd->src_rev_id, 0);
  pd->good_crc[0] = static_cast<uint8_t>(h);
  pd->good_crc[1] = static_cast<uint8_t>(h >> 8);
  // Taking the transmitter while a message of ours is on the wire would
  // discard the acknowledgement (or that message): it waits for the
  // message-sent interrupt instead.
  if (kova_semaphore_acquire(pd->tx_idle_sem, 0) == KovaStatusOk) {
    tx_good_crc(pd);
  } else {
    pd->good_crc_pending = true;
  }
}

// Works from one snapshot of the event flags, clearing those it handles. It must not block, so
// queue puts and the semaphore attempt use a zero timeout.
void ucpd_isr(void* context) {
  auto* pd = static_cast<PowerUsbPd*>(context);
  const uint32_t events = kova_hal_ucpd_get_events();
  if (events & (KovaHalUcpdEventTypeC1 | KovaHalUcpdEventTypeC2)) {
    kova_hal_ucpd_clear_events(KovaHalUcpdEventTypeC1 | KovaHalUcpdEventTypeC2);
    PdMessage message{};
    message.event = PdEventCCState;
    message.cc_state.cc1 = kova_hal_ucpd_cc_state(1);
    message.cc_state.cc2 = kova_hal_ucpd_cc_state(2);
    // Detection stays off until the next poll event turns it on again, which limits CC changes to
    // the polling pace.
    kova_hal_ucpd_typec_detection(false);
    const uint8_t state = static_cast<uint8_t>(message.cc_state.cc1 * 4 + message.cc_state.cc2);
    // Unchanged levels aren't posted, so regular polling doesn't fill the queue.
    if (state != pd->cc_irq_last) {
      pd->cc_irq_last = state;
      kova_message_queue_put(pd->message_queue, &message, 0);
    }
  }
  if (events & KovaHalUcpdEventRxOrderedSet) {
    kova_hal_ucpd_clear_events(KovaHalUcpdEventRxOrderedSet);
  }
  if (events & KovaHalUcpdEventRxMessageEnd) {
    kova_hal_ucpd_clear_events(KovaHalUcpdEventRxMessageEnd | KovaHalUcpdEventRxOverrun | KovaHalUcpdEventRxError);
    PdMessage& message = pd->rx_msg;
    if (events & KovaHalUcpdEventRxError) {
      PdMessage error{};
      error.event = PdEventRxError;
      kova_message_queue_put(pd->message_queue, &error, 0);
    } else {
      message.event = PdEventRxDone;
      message.rx_done.size = static_cast<uint8_t>(
          kova_hal_ucpd_rx_read(message.rx_done.data, sizeof message.rx_done.data, &pd->rx_irq_ord_set));
      message.rx_done.ord_set_type = pd->rx_irq_ord_set;
      // Queued before it is acknowledged: if the queue is full no GoodCRC goes out, and the source
      // sends the message again instead of believing it was received.
      const bool queued = kova_message_queue_put(pd->message_queue, &message, 0) == KovaStatusOk;
      PdHeader header{};
      if (queued && pd->rx_irq_ord_set == kOrdSetSop &&
          pd_msg_parse_sop0(message.rx_done.data, message.rx_done.size, &header) && pd_is_ack_required(header)) {
        // Must precede ack(), which puts this revision into the GoodCRC header.
        pd->src_rev_id = header.revision;
        ack(pd, header);
      }
    }
  }
  if (events & KovaHalUcpdEventRxHardReset) {
    kova_hal_ucpd_clear_events(KovaHalUcpdEventRxHardReset);
    PdMessage message{};
    message.event = PdEventHrst;
    kova_message_queue_put(pd->message_queue, &message, 0);
  }
  // A discarded message ends its transmission as a sent one does: the
  // transmitter is free again.
  if (events & (KovaHalUcpdEventTxSent | KovaHalUcpdEventTxDiscarded)) {
    kova_hal_ucpd_clear_events(KovaHalUcpdEventTxSent | KovaHalUcpdEventTxDiscarded);
    // A waiting acknowledgement goes ahead of any thread blocked in send_message. The semaphore is
    // released only after the GoodCRC itself has ended.
    if (pd->good_crc_pending) {
      pd->good_crc_pending = false;
      tx_good_crc(pd);  // keeps the transmitter
    } else {
      kova_semaphore_release(pd->tx_idle_sem);
    }
  }
}

// ---- power thread ----

void cc_line_change(PowerUsbPd* pd) {
  uint32_t current = 500;
  // A new attachment starts with message ID 0 and the default revision. The receiver isn't enabled
  // here: callers do that afterwards, and handle_start sends its Hard Reset in between.
  if (pd->cc_line != 0) {
    kova_hal_ucpd_select_line(pd->cc_line);
    pd->tx_msg_id = 0;
    pd->src_rev_id = kAttachRevision;
    kova_hal_ucpd_message_interrupts(true);
    current = passive_current(pd->cc_line_level);
  } else {
    kova_hal_ucpd_rx_enable(false);
    kova_hal_ucpd_message_interrupts(false);
  }
  kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
  pd->caps.cc_line = pd->cc_line;
  pd->caps.passive_mode_current = current;
  // Offers from the previous source no longer hold, so the list is emptied until new capabilities
  // arrive.
  pd->caps.cap_number = 0;
  pd->caps.cap_id_current = 0;
  kova_mutex_release(pd->cap_mutex);
  // Until a contract is made, the supply counts as 5 V at the passive current.
  report(kDefaultVoltageMv, current);
}

void reset_request(PowerUsbPd* pd) {
  pd->req_voltage = kDefaultVoltageMv;
  pd->req_current = 0;
}

void handle_start(PowerUsbPd* pd) {
  // A second start would set up the port again under a running sink, so it fails the check.
  kova_check(!pd->started);
  kova_hal_ucpd_init();
  kova_hal_ucpd_set_isr(ucpd_isr, pd);
  const uint8_t cc1 = kova_hal_ucpd_cc_state(1);
  const uint8_t cc2 = kova_hal_ucpd_cc_state(2);
  pd->cc_irq_last = static_cast<uint8_t>(cc1 * 4 + cc2);
  pd->cc_line = 0;
  pd->cc_line_level = PdCClineLevelNC;
  if (cc2 != 0 && cc1 == 0) {
    pd->cc_line = 2;
    pd->cc_line_level = cc2;
  } else if (cc1 != 0 && cc2 == 0) {
    pd->cc_line = 1;
    pd->cc_line_level = cc1;
  }
  cc_line_change(pd);
  if (pd->cc_line != 0) {
    // The source starts over and announces what it offers.
    kova_hal_ucpd_send_hard_reset();
    kova_hal_ucpd_rx_enable(true);
  }
  kova_hal_ucpd_typec_detection(false);
  kova_check(kova_timer_start(pd->cc_poll_timer, kova_ms_to_ticks(kCcPollMs)) == KovaStatusOk);
  reset_request(pd);
  pd->started = true;
}

void handle_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
  uint8_t line = 0, level = 0;
  if (cc1 == 0 && cc2 != 0) {
    line = 2;
    level = cc2;
  } else if (cc2 == 0 && cc1 != 0) {
    line = 1;
    level = cc1;
  }
  // Only a change of line counts. A new level on the same line returns here and leaves
  // cc_line_level as it was.
  if (line == pd->cc_line) return;
  pd->cc_line = line;
  pd->cc_line_level = level;
  KOVA_LOG_D(TAG, "CC change line:%u level:%u", static_cast<unsigned>(line), static_cast<unsigned>(level));
  // Keep-alive state, reset count and request belonged to the previous attachment and must not
  // carry over to the next.
  pd->pps_keep_alive = false;
  pd->hrst_count = 0;
  reset_request(pd);
  cc_line_change(pd);
  if (line != 0) kova_hal_ucpd_rx_enable(true);
}

// Picks a capability, builds the request object and sends it, remembering what was asked. Nothing
// is reported yet; that waits for PS_RDY.
void send_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
  kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
  const int index = pd_choose_capability(pd->caps, voltage_mv, current_ma);
  if (index < 0) {
    kova_mutex_release(pd->cap_mutex);
    return;
  }
  // Copied while the mutex is held, because both values are used after it is released.
  const bool fixed = pd->caps.cap[index].is_fixed;
  const uint8_t position = pd->caps.cap[index].pdo_id;
  uint32_t current = current_ma;
  // Gets a pointer to current because a request for 0 mA stands for the capability's maximum;
  // req_current must therefore be stored after this call.
  const uint32_t rdo = pd_request_object(pd->caps, index, voltage_mv, &current);
  kova_mutex_release(pd->cap_mutex);
  pd->req_voltage = voltage_mv;
  pd->req_current = current;
  pd->req_cap_id = position;
  if (fixed) {
    KOVA_LOG_D(TAG, "Request fixed cap %u", static_cast<unsigned>(position));
    kova_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
    send_message(pd, PD_DATA_REQUEST, &rdo, 1);
  } else {
    KOVA_LOG_D(TAG, "Request PPS cap %u", static_cast<unsigned>(position));
    send_message(pd, PD_DATA_REQUEST, &rdo, 1);
    // The timer fires once, and its event leads back to this function, which starts it again. The
    // repetition lasts as long as a PPS capability is chosen.
    kova_check(kova_timer_start(pd->pps_keep_alive_timer, kova_ms_to_ticks(kPpsKeepAliveMs)) == KovaStatusOk);
  }
}

// Gives up negotiating: with the receiver off, later capabilities go unheard until a CC change
// enables it again. At the 1500 mA level it reports 5000 mV and 1500 mA.
void fall_back(PowerUsbPd* pd) {
  kova_hal_ucpd_rx_enable(false);
  kova_hal_ucpd_message_interrupts(false);
  const uint32_t current = passive_current(pd->cc_line_level);
  kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
  pd->caps.passive_mode_current = current;
  pd->caps.cap_number = 0;
  pd->caps.cap_id_current = 0;
  kova_mutex_release(pd->cap_mutex);
  report(kDefaultVoltageMv, current);
}

void handle_hard_reset(PowerUsbPd* pd) {
  reset_request(pd);
  pd->pps_keep_alive = false;
  kova_timer_stop(pd->pps_keep_alive_timer);
  kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
  pd->caps.cap_id_current = 0;
  kova_mutex_release(pd->cap_mutex);
  KOVA_LOG_W(TAG, "HRST");
  // The first two resets only drop the contract and wait for a new announcement; the third falls
  // back. The counter then starts again from 0.
  if (++pd->hrst_count >= kHardResetsBeforePassive) {
    pd->hrst_count = 0;
    KOVA_LOG_W(TAG, "Fallback to passive mode");
    fall_back(pd);
  }
}

void handle_control(PowerUsbPd* pd, const PdHeader& header) {
  switch (header.type) {
    // The ID advances only once the source has acknowledged, and wraps from 7 to 0 because the
    // field has three bits.
    case PD_CTRL_GOOD_CRC: pd->tx_msg_id = (pd->tx_msg_id + 1) % 8; break;
    case PD_CTRL_ACCEPT:
      kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
      // Accept only settles which capability applies. The supply may still be changing, so the
      // report waits for PS_RDY.
      pd->caps.cap_id_current = pd->req_cap_id;
      kova_mutex_release(pd->cap_mutex);
      break;
    case PD_CTRL_PS_RDY:
      if (pd->pps_keep_alive) {
        pd->pps_keep_alive = false;
      } else {
        report(pd->req_voltage, pd->req_current);
      }
      break;
    case PD_CTRL_GET_SINK_CAP: send_message(pd, PD_DATA_SINK_CAPABILITIES, kSinkPdos, 2); break;
    default:
      send_not_supported(pd);
      KOVA_LOG_W(TAG, "Unsupported control msg %u", static_cast<unsigned>(header.type));
      break;
  }
}

void handle_rx(PowerUsbPd* pd, const PdMessage& message) {
  // A message may still be queued when the cable goes; without a line there is nobody to answer.
  if (pd->cc_line == 0) return;
  if (message.rx_done.ord_set_type != kOrdSetSop) {
    KOVA_LOG_W(TAG, "Unknown Ordered Set type %u", static_cast<unsigned>(message.rx_done.ord_set_type));
    return;
  }
  PdHeader header{};
  // Outside data: a message shorter than its header says is dropped.
  if (!pd_msg_parse_sop0(message.rx_done.data, message.rx_done.size, &header)) return;
  // Only messages from a port that is both power source and host-side data role are handled.
  if (!header.power_role_source || !header.data_role_dfp) return;
  if (header.extended) {
    send_not_supported(pd);
    KOVA_LOG_W(TAG, "Unsupported ext msg %u", static_cast<unsigned>(header.type));
  } else if (header.objects == 0) {
    handle_control(pd, header);
  } else if (header.type == PD_DATA_SOURCE_CAPABILITIES) {
    kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
    // Parsing writes straight into the shared capabilities, hence the mutex around it.
    // send_request takes the same mutex, so it must be released first.
    const size_t taken = pd_msg_parse_capabilities(message.rx_done.data, header, &pd->caps);
    kova_mutex_release(pd->cap_mutex);
    // The first request is for 5 V at the maximum current; other voltages come later through
    // PdEventRequest.
    if (header.objects > 0 && taken > 0) send_request(pd, kDefaultVoltageMv, 0);
  } else {
    send_not_supported(pd);
    KOVA_LOG_W(TAG, "Unsupported data msg %u", static_cast<unsigned>(header.type));
  }
}

void handle(PowerUsbPd* pd, const PdMessage& message) {
  switch (message.event) {
    case PdEventCCState: handle_cc_state(pd, message.cc_state.cc1, message.cc_state.cc2); break;
    case PdEventRxDone: handle_rx(pd, message); break;
    case PdEventRxError: KOVA_LOG_W(TAG, "Rx error"); break;
    case PdEventHrst: handle_hard_reset(pd); break;
    // Only switches detection on; the levels arrive afterwards through the interrupt as
    // PdEventCCState.
    case PdEventCCPoll: kova_hal_ucpd_typec_detection(true); break;
    case PdEventStart: handle_start(pd); break;
    case PdEventRequest: send_request(pd, message.request_power.voltage_mv, message.request_power.current_ma); break;
    case PdEventPpsKeepAlive:
      // Set before send_request, which clears it again if a fixed capability is chosen.
      pd->pps_keep_alive = true;
      send_request(pd, pd->req_voltage, pd->req_current);
      break;
    default: kova_crash(nullptr);
  }
}

void cc_poll_callback(void* context) {
  PdMessage message{};
  message.event = PdEventCCPoll;
  post(static_cast<PowerUsbPd*>(context), message);
}

void keep_alive_callback(void* context) {
  PdMessage message{};
  message.event = PdEventPpsKeepAlive;
  post(static_cast<PowerUsbPd*>(context), message);
}

// Posted, or handled at once in the thread that serves the queue: that
// thread waiting for a slot of its own queue would wait for ever.
void submit(PowerUsbPd* pd, const PdMessage& message) {
  if (in_owner(pd)) {
    handle(pd, message);
  } else {
    post(pd, message);
  }
}

}  // namespace

// Must be called in the thread that will serve the queue, since that thread is recorded as owner.
// calloc leaves the other fields at zero: no line, no contract, no pending GoodCRC.
PowerUsbPd* power_usb_pd_alloc(KovaMessageQueue** queue) {
  kova_check(queue != nullptr);
  auto* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
  pd->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(PdMessage));
  pd->cc_poll_timer = kova_timer_alloc(cc_poll_callback, KovaTimerTypePeriodic, pd);
  pd->pps_keep_alive_timer = kova_timer_alloc(keep_alive_callback, KovaTimerTypeOnce, pd);
  // One permit, available from the start: the transmitter begins free.
  pd->tx_idle_sem = kova_semaphore_alloc(1, 1);
  pd->cap_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  pd->src_rev_id = kAttachRevision;
  pd->started = false;
  pd->owner = kova_thread_get_current_id();
  *queue = pd->message_queue;
  return pd;
}

void power_usb_pd_msg_handler(void* queue, void* context) {
  auto* pd = static_cast<PowerUsbPd*>(context);
  PdMessage message{};
  // Doesn't wait: the event loop is expected to call this only when a message is there, and an
  // empty queue fails the check.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(queue), &message, 0) == KovaStatusOk);
  handle(pd, message);
}

// In the owner thread the port is running when this returns; from another thread the start happens
// later, when the queue is served.
void power_usb_pd_start(PowerUsbPd* pd) {
  kova_check(pd != nullptr);
  PdMessage message{};
  message.event = PdEventStart;
  submit(pd, message);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
  kova_check(pd != nullptr);
  PdMessage message{};
  message.event = PdEventRequest;
  message.request_power.voltage_mv = voltage_mv;
  message.request_power.current_ma = current_ma;
  submit(pd, message);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
  kova_check(pd != nullptr && caps != nullptr);
  // Held during the copy so that the caller can't get a list that is half old and half new.
  kova_mutex_acquire(pd->cap_mutex, KovaWaitForever);
  *caps = pd->caps;
  kova_mutex_release(pd->cap_mutex);
}
