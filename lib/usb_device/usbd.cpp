/*
 * Runs the device side of the USB control protocol and passes network traffic on to the NCM class.
 * tud_int_handler copies the controller's events into a queue, and tud_task takes them out and
 * gives them to handle, so requests and callbacks run in the thread that calls tud_task. A setup
 * packet goes through on_setup and dispatch to a handler, which answers with tud_control_xfer or
 * returns false to stall; on_control_done then carries the transfer through its remaining stages.
 * The callback table must be set before tusb_init.
 */
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/message_queue.h"
#include "kova_hal/kova_hal_usb.h"
#include "tusb.h"
#include "tusb_i.h"

namespace {

constexpr uint32_t kQueueLength = 64;
// Limits both directions: a longer data stage from the host is stalled, and an answer is cut to
// this size.
constexpr size_t kControlBufferSize = 512;

enum : uint8_t {
  kReqGetStatus = 0,
  kReqClearFeature = 1,
  kReqSetFeature = 3,
  kReqSetAddress = 5,
  kReqGetDescriptor = 6,
  kReqGetConfiguration = 8,
  kReqSetConfiguration = 9,
  kReqGetInterface = 10,
  kReqSetInterface = 11,
};

// The one control transfer in progress. The request is kept because later stages need it after the
// setup event is gone.
struct Control {
  tusb_control_request_t request;
  bool data_out;   // the data stage comes from the host
  bool in_status;  // waiting for the host's zero-length status
  uint8_t buffer[kControlBufferSize];
};

struct Device {
  KovaMessageQueue* queue = nullptr;
  bool mounted = false;
  bool suspended = false;
  // Read from the controller at each bus reset and reported by tud_speed_get until the next.
  bool high_speed = false;
  uint8_t config = 0;
  // Address waiting for its status stage to finish; 0 means none is waiting.
  uint8_t pending_address = 0;
  Control control;
};

Device g_device;
const TusbDeviceCallbacks* g_callbacks = nullptr;

const TusbDeviceCallbacks& cb() { return usbd_callbacks(); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Refuses the request in both directions, whichever stage the host tries next, and forgets any
// answer that was under way.
void stall_control() {
  kova_hal_usb_ep_stall(0x80, true);
  kova_hal_usb_ep_stall(0x00, true);
  g_device.control.in_status = false;
}

// The status stage: after IN data the host sends a zero-length packet,
// otherwise the device does.
void control_status_in() { kova_hal_usb_ep_transfer(0x80, nullptr, 0); }

// False for a missing descriptor, which travels back through dispatch and stalls the request.
bool send_descriptor(const tusb_control_request_t* r, const uint8_t* desc, size_t length) {
  if (desc == nullptr) return false;
  return tud_control_xfer(0, r, const_cast<uint8_t*>(desc), static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
}

const uint8_t* configuration(uint8_t index, bool other_speed) {
  return other_speed ? cb().descriptor_other_speed_configuration(index) : cb().descriptor_configuration(index);
}

bool get_descriptor(const tusb_control_request_t* r) {
  // The high byte is the type and the low byte the index: 0x0302 asks for string 2.
  const uint8_t type = r->wValue >> 8, index = r->wValue & 0xFF;
  switch (type) {
    case TUSB_DESC_DEVICE: {
      const uint8_t* d = cb().descriptor_device();
      return d != nullptr && send_descriptor(r, d, d[0]);
    }
    case TUSB_DESC_DEVICE_QUALIFIER: {
      const uint8_t* d = cb().descriptor_device_qualifier();
      return d != nullptr && send_descriptor(r, d, d[0]);
    }
    case TUSB_DESC_CONFIGURATION:
    case TUSB_DESC_OTHER_SPEED_CONFIG: {
      const uint8_t* d = configuration(index, type == TUSB_DESC_OTHER_SPEED_CONFIG);
      // A configuration descriptor is sent with everything that follows it, so the length is the
      // 16-bit total at offset 2, not the first byte.
      return d != nullptr && send_descriptor(r, d, get16(d + 2));
    }
    case TUSB_DESC_BOS: {
      const uint8_t* d = cb().descriptor_bos();
      return d != nullptr && send_descriptor(r, d, get16(d + 2));
    }
    case TUSB_DESC_STRING: {
      const uint16_t* s = cb().descriptor_string(index, r->wIndex);
      // The first 16 bits hold type and length; the low byte is the length in bytes, those two
      // included.
      return s != nullptr && send_descriptor(r, reinterpret_cast<const uint8_t*>(s), s[0] & 0xFF);
    }
    default: return false;
  }
}

void set_configuration(uint8_t value) {
  // Setting the current configuration again changes nothing, so a running network session survives
  // it.
  if (value == g_device.config) return;
  if (g_device.config != 0) {
    ncmd_reset();
    kova_hal_usb_ep_close_all();
  }
  g_device.config = value;
  g_device.mounted = false;
  if (value == 0) return;
  // Configuration values count from 1, the callback's index from 0.
  const uint8_t* d = cb().descriptor_configuration(value - 1);
  // The result is not used: the device counts as mounted even when the configuration holds no NCM
  // function, and ncmd_owns_interface then claims no interface.
  if (d != nullptr) ncmd_open(d, get16(d + 2));
  // Set before the callback, so tud_mounted already answers true from inside it.
  g_device.mounted = true;
  usbd_log("mounted, configuration %u\r\n", value);
  if (cb().mount != nullptr) cb().mount();
}

bool standard_request(const tusb_control_request_t* r) {
  static uint8_t reply[2];
  switch (tusb_request_recipient(r)) {
    case TUSB_REQ_RCPT_DEVICE:
      switch (r->bRequest) {
        case kReqGetDescriptor: return get_descriptor(r);
        case kReqSetAddress:
          g_device.pending_address = r->wValue & 0x7F;  // taken once the status went out
          return tud_control_xfer(0, r, nullptr, 0);
        case kReqGetConfiguration: reply[0] = g_device.config; return tud_control_xfer(0, r, reply, 1);
        case kReqSetConfiguration: {
          const uint8_t* d = cb().descriptor_configuration(0);
          const uint8_t value = r->wValue & 0xFF;
          // Byte 5 of the configuration descriptor is its value. Zero is accepted as well and
          // takes the device out of its configuration.
          if (value != 0 && (d == nullptr || value != d[5])) return false;
          set_configuration(value);
          return tud_control_xfer(0, r, nullptr, 0);
        }
        case kReqGetStatus:
          reply[0] = 0, reply[1] = 0;  // bus powered, no remote wake-up
          return tud_control_xfer(0, r, reply, 2);
        default: return false;
      }
    case TUSB_REQ_RCPT_INTERFACE: {
      const uint8_t interface = r->wIndex & 0xFF;
      // Before a configuration is set no interface exists, and the NCM class is the sole owner of
      // interfaces here.
      if (g_device.config == 0 || !ncmd_owns_interface(interface)) return false;
      switch (r->bRequest) {
        case kReqSetInterface:
          if (!ncmd_set_interface(interface, r->wValue & 0xFF)) return false;
          return tud_control_xfer(0, r, nullptr, 0);
        case kReqGetInterface: reply[0] = ncmd_get_interface(interface); return tud_control_xfer(0, r, reply, 1);
        case kReqGetStatus: reply[0] = 0, reply[1] = 0; return tud_control_xfer(0, r, reply, 2);
        default: return false;
      }
    }
    case TUSB_REQ_RCPT_ENDPOINT:
      if (r->bRequest == kReqClearFeature || r->bRequest == kReqSetFeature) {
        // SET_FEATURE halts the endpoint and CLEAR_FEATURE releases it, through the same call.
        kova_hal_usb_ep_stall(r->wIndex & 0xFF, r->bRequest == kReqSetFeature);
        return tud_control_xfer(0, r, nullptr, 0);
      }
      if (r->bRequest == kReqGetStatus) {
        reply[0] = 0, reply[1] = 0;
        return tud_control_xfer(0, r, reply, 2);
      }
      return false;
    default: return false;
  }
}

// The request's handler for `stage`; false stalls.
bool dispatch(uint8_t stage, const tusb_control_request_t* r, const uint8_t* data) {
  switch (tusb_request_type(r)) {
    // Standard requests do their work in the setup stage; the later acknowledgement needs nothing
    // and counts as handled.
    case TUSB_REQ_TYPE_STANDARD: return stage != CONTROL_STAGE_SETUP || standard_request(r);
    case TUSB_REQ_TYPE_CLASS:
      if (tusb_request_recipient(r) != TUSB_REQ_RCPT_INTERFACE || !ncmd_owns_interface(r->wIndex & 0xFF)) return false;
      return ncmd_control(0, stage, r, data);
    // The application's callback sees the setup stage and later the acknowledgement, so it can put
    // off work until the answer has gone out.
    case TUSB_REQ_TYPE_VENDOR: return cb().vendor_control_xfer(0, stage, r);
    default: return false;
  }
}

void on_setup(const uint8_t* packet) {
  Control& c = g_device.control;
  std::memcpy(&c.request, packet, 8);
  // A new setup packet ends whatever transfer came before, so the old stage flag must not outlive
  // it.
  c.in_status = false;
  // Request type 0x21 with length 4 means data from the host; 0xA1, or any request of length 0, is
  // handled at once.
  c.data_out = (c.request.bmRequestType & 0x80) == 0 && c.request.wLength > 0;
  if (c.data_out) {
    // Host-to-device data first; the request is handled when it is in.
    if (c.request.wLength > kControlBufferSize) {
      stall_control();
      return;
    }
    kova_hal_usb_ep_transfer(0x00, c.buffer, c.request.wLength);
    return;
  }
  if (!dispatch(CONTROL_STAGE_SETUP, &c.request, nullptr)) stall_control();
}

void on_control_done(uint8_t ep, uint32_t length) {
  Control& c = g_device.control;
  if (ep == 0x00 && c.data_out) {
    c.data_out = false;
    // The data stage must match the announced length exactly. The handler still sees the setup
    // stage, now with the data, so it needs no separate data stage.
    if (length != c.request.wLength || !dispatch(CONTROL_STAGE_SETUP, &c.request, c.buffer)) {
      stall_control();
      return;
    }
    return;
  }
  // The answer's data went out, not a status packet; tud_control_xfer set in_status to tell the
  // two apart.
  if (ep == 0x80 && c.in_status) {
    // IN data went out: the host's zero-length OUT ends the transfer.
    c.in_status = false;
    // Its completion comes back on endpoint 0x00 with data_out false and falls through to the
    // acknowledgement below.
    kova_hal_usb_ep_transfer(0x00, nullptr, 0);
    return;
  }
  if (ep == 0x80) {
    // Our status went out.
    if (g_device.pending_address != 0) {
      // The status stage still belongs to the old address, so switching any earlier would lose it.
      kova_hal_usb_set_address(g_device.pending_address);
      g_device.pending_address = 0;
    }
  }
  // Reached when the status stage of either direction is over. The result is ignored, as there is
  // nothing left to stall.
  dispatch(CONTROL_STAGE_ACK, &c.request, nullptr);
}

void on_bus_reset() {
  ncmd_reset();
  g_device.config = 0;
  g_device.pending_address = 0;
  g_device.suspended = false;
  g_device.high_speed = kova_hal_usb_is_high_speed();
  // Remembered so that mounted can be cleared first: tud_mounted then answers false inside the
  // umount callback.
  const bool was_mounted = g_device.mounted;
  g_device.mounted = false;
  if (was_mounted) {
    usbd_log("unmounted\r\n");
    if (cb().umount != nullptr) cb().umount();
  }
  usbd_log("bus reset, %s speed\r\n", g_device.high_speed ? "high" : "full");
}

void handle(const KovaHalUsbEvent& e) {
  switch (e.kind) {
    case KovaHalUsbEventBusReset: on_bus_reset(); break;
    case KovaHalUsbEventSetup: on_setup(e.setup); break;
    case KovaHalUsbEventTransfer:
      // The low four bits are the endpoint number: 0x00 and 0x80 are both the control endpoint,
      // the rest belongs to the NCM class.
      if ((e.ep & 0x0F) == 0) {
        on_control_done(e.ep, e.length);
      } else {
        ncmd_xfer_done(e.ep, e.length);
      }
      break;
    case KovaHalUsbEventSuspend:
      // A suspend before configuration is not reported, and neither is the resume that follows,
      // since it depends on suspended.
      if (g_device.mounted) {
        g_device.suspended = true;
        usbd_log("suspended\r\n");
        if (cb().suspend != nullptr) cb().suspend(false);
      }
      break;
    case KovaHalUsbEventResume:
      if (g_device.suspended) {
        g_device.suspended = false;
        usbd_log("resumed\r\n");
        if (cb().resume != nullptr) cb().resume();
      }
      break;
    case KovaHalUsbEventUnplug:
      ncmd_reset();
      g_device.config = 0;
      g_device.suspended = false;
      if (g_device.mounted) {
        g_device.mounted = false;
        usbd_log("unmounted\r\n");
        if (cb().umount != nullptr) cb().umount();
      }
      break;
  }
}

}  // namespace

// Stops at the check when no table was set, so callers can use the reference without testing it.
const TusbDeviceCallbacks& usbd_callbacks(void) {
  kova_check(g_callbacks != nullptr);
  return *g_callbacks;
}

void tusb_device_callbacks_set(const TusbDeviceCallbacks* callbacks) {
  kova_check(callbacks != nullptr && callbacks->descriptor_device != nullptr &&
             callbacks->descriptor_device_qualifier != nullptr && callbacks->descriptor_configuration != nullptr &&
             callbacks->descriptor_other_speed_configuration != nullptr && callbacks->descriptor_string != nullptr &&
             callbacks->descriptor_bos != nullptr && callbacks->vendor_control_xfer != nullptr &&
             callbacks->network_recv != nullptr && callbacks->network_xmit != nullptr);
  g_callbacks = callbacks;
}

bool tusb_init(uint8_t rhport, const tusb_rhport_init_t* init) {
  // One port, in device role, and one call: the queue pointer doubles as the mark that
  // initialisation was done.
  kova_check(rhport == 0 && init != nullptr && init->role == TUSB_ROLE_DEVICE);
  kova_check(g_device.queue == nullptr && g_callbacks != nullptr);
  g_device.queue = kova_message_queue_alloc(kQueueLength, sizeof(KovaHalUsbEvent));
  ncmd_init();
  // Comes last: events may arrive as soon as the device is connected, and they need the queue and
  // the NCM mutex.
  kova_hal_usb_connect(true);
  return true;
}

void tud_int_handler(uint8_t) {
  KovaHalUsbEvent e;
  // Empties the controller in one go. The put has a timeout of 0 because an interrupt handler
  // cannot wait for room.
  while (kova_hal_usb_event_get(&e)) {
    // A full queue drops the event, as a controller's FIFO overrun would.
    kova_message_queue_put(g_device.queue, &e, 0);
  }
}

// The timeout starts afresh for each event, so a steady flow keeps this running; it returns after
// the first wait that brings none.
void tud_task_ext(uint32_t timeout_ms, bool) {
  KovaHalUsbEvent e;
  while (kova_message_queue_get(g_device.queue, &e, timeout_ms) == KovaStatusOk) handle(e);
}

void tud_task(void) { tud_task_ext(KovaWaitForever, false); }

bool tud_mounted(void) { return g_device.mounted; }
bool tud_suspended(void) { return g_device.suspended; }
tusb_speed_t tud_speed_get(void) { return g_device.high_speed ? TUSB_SPEED_HIGH : TUSB_SPEED_FULL; }

bool tud_control_xfer(uint8_t, const tusb_control_request_t* request, void* buffer, uint16_t len) {
  Control& c = g_device.control;
  // With nothing to return, or with data that came from the host, what remains is the device's own
  // zero-length status.
  if (len == 0 || (request->bmRequestType & 0x80) == 0) {
    control_status_in();
    return true;
  }
  // The host gets no more than it asked for: 9 bytes of a 75-byte configuration, or 18 when it
  // asks for 64 bytes of an 18-byte descriptor.
  const uint16_t n = std::min<uint16_t>({len, request->wLength, static_cast<uint16_t>(kControlBufferSize)});
  // The caller's buffer can be reused once this returns, which the static reply buffers of the
  // handlers depend on; memmove allows for an overlap with the control buffer.
  if (buffer != c.buffer) std::memmove(c.buffer, buffer, n);
  // Marks the next completion on 0x80 as data, after which on_control_done waits for the host's
  // status.
  c.in_status = true;
  return kova_hal_usb_ep_transfer(0x80, c.buffer, n);
}

void usbd_edpt_xfer(uint8_t ep, uint8_t* buffer, uint32_t length) { kova_hal_usb_ep_transfer(ep, buffer, length); }
void usbd_edpt_stall(uint8_t ep) { kova_hal_usb_ep_stall(ep, true); }
