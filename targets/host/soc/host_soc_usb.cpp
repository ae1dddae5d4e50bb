/*
 * Models the chip's USB device controller as whole transfers passed in memory between the
 * firmware's calls and a host-side listener. Firmware input comes from an event queue and from
 * per-endpoint queues of OUT data, which turn into transfer events only when popped with a buffer
 * armed. The interrupt line is a level computed from both, so a change to either must be followed
 * by update_line. The host_chip_usb functions take the chip lock, the helpers here take none, and
 * listener callbacks run with the lock held.
 */
#include "soc/host_soc_usb.h"

#include <cstring>
#include <deque>
#include <vector>

#include "soc/host_chip_model.h"
#include "soc/host_chip_reset.h"

using namespace host_chip_detail;

namespace {

struct OutEndpoint {
  bool open = false;
  bool armed = false;
  uint8_t* buffer = nullptr;  // the firmware's buffer while armed
  uint32_t capacity = 0;
  std::deque<std::vector<uint8_t>> waiting;  // the host's transfers
};

struct Usb {
  bool connected = false;  // the device's pull-up
  bool plugged = false;
  bool suspended = false;
  HostUsbSpeed speed = HostUsbSpeedHigh;
  uint8_t address = 0;
  bool in_open[16] = {};
  // Set only by a transfer started off the bus; on the bus an IN transfer completes at once. Only
  // clear_endpoints frees it.
  bool in_busy[16] = {};
  // OUT endpoints use 0 to 15 and IN endpoints 16 to 31, so address 0x81 is entry 17.
  bool stalled[32] = {};
  OutEndpoint out[16];
  std::deque<HostUsbEvent> events;  // everything but OUT data
  const HostUsbHostListener* listener = nullptr;
  void* listener_context = nullptr;
};

Usb& usb() {
  static Usb& u = *new Usb;  // never destroyed: interrupt threads may outlive the exit handlers
  return u;
}

// A zero-length transfer counts as waiting too, since it is an empty vector in a non-empty queue.
bool out_ready(const OutEndpoint& e) { return e.armed && !e.waiting.empty(); }

void update_line() {
  Usb& u = usb();
  bool pending = !u.events.empty();
  for (const OutEndpoint& e : u.out) pending = pending || out_ready(e);
  host_chip_irq_set_line(kHostIrqOtgHs, pending);
}

void post(HostUsbEvent event) {
  usb().events.push_back(event);
  update_line();
}

void clear_endpoints() {
  Usb& u = usb();
  for (int i = 0; i < 16; ++i) {
    // Endpoint 0 stays open in both directions, so control transfers work without an ep_open call.
    u.in_open[i] = i == 0;
    u.in_busy[i] = false;
    u.out[i].open = i == 0;
    u.out[i].armed = false;
    u.out[i].buffer = nullptr;
    u.out[i].waiting.clear();
  }
  std::memset(u.stalled, 0, sizeof(u.stalled));
}

bool on_bus() { return usb().plugged && usb().connected; }

}  // namespace

namespace host_chip_detail {
// The cable state, the speed and the listener belong to the host's side and survive a chip reset.
void usb_reset() {
  Usb& u = usb();
  u.connected = false;
  u.suspended = false;
  u.address = 0;
  u.events.clear();
  clear_endpoints();
  update_line();
}
}  // namespace host_chip_detail

void host_chip_usb_connect(bool on) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  if (u.connected == on) return;
  u.connected = on;
  if (u.listener != nullptr && u.listener->connect != nullptr) u.listener->connect(u.listener_context, on);
}

bool host_chip_usb_event_pop(HostUsbEvent* event) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  // Queued events go before OUT data, so a bus reset or setup is seen ahead of data still waiting.
  if (!u.events.empty()) {
    *event = u.events.front();
    u.events.pop_front();
    update_line();
    return true;
  }
  for (int i = 0; i < 16; ++i) {
    OutEndpoint& e = u.out[i];
    if (!out_ready(e)) continue;
    // Copied now, in the handler's context: the transfer ends short at the
    // host's end, or fills the buffer and leaves the rest for the next one.
    std::vector<uint8_t>& data = e.waiting.front();
    // With a 64-byte buffer, a 100-byte transfer gives 64 now and keeps 36 at the front for the
    // next buffer. Exactly 64 bytes end the transfer with no empty one after it.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), e.capacity));
    if (n > 0) std::memcpy(e.buffer, data.data(), n);
    if (n == data.size()) {
      e.waiting.pop_front();
    } else {
      data.erase(data.begin(), data.begin() + n);
    }
    // Disarmed before the line is recomputed: a remainder raises no interrupt until the firmware
    // arms the endpoint again.
    e.armed = false;
    e.buffer = nullptr;
    *event = HostUsbEvent{HostUsbEventTransfer, static_cast<uint8_t>(i), {}, n};
    update_line();
    if (u.listener != nullptr && u.listener->out_taken != nullptr) u.listener->out_taken(u.listener_context, i);
    return true;
  }
  update_line();
  return false;
}

void host_chip_usb_set_address(uint8_t address) {
  ChipLock lock(chip_mutex());
  usb().address = address;
}

HostUsbSpeed host_chip_usb_speed() {
  ChipLock lock(chip_mutex());
  return usb().speed;
}

void host_chip_usb_ep_open(uint8_t ep, uint16_t) {
  ChipLock lock(chip_mutex());
  const uint8_t n = ep & 0x0F;
  if (ep & 0x80) {
    usb().in_open[n] = true;
  } else {
    usb().out[n].open = true;
  }
  usb().stalled[(ep & 0x80 ? 16 : 0) + n] = false;
}

void host_chip_usb_ep_close_all() {
  ChipLock lock(chip_mutex());
  clear_endpoints();
  update_line();
}

bool host_chip_usb_ep_transfer(uint8_t ep, uint8_t* buffer, uint32_t length) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  const uint8_t n = ep & 0x0F;
  if (ep & 0x80) {
    if (!u.in_open[n] || u.in_busy[n]) return false;
    if (!on_bus()) {
      u.in_busy[n] = true;  // waits for a host that never polls, as on the bus
      return true;
    }
    // The completion is queued before the listener sees the data, so a setup it sends from its
    // callback lands behind it.
    post(HostUsbEvent{HostUsbEventTransfer, ep, {}, length});
    if (u.listener != nullptr && u.listener->in != nullptr) u.listener->in(u.listener_context, ep, buffer, length);
    return true;
  }
  OutEndpoint& e = u.out[n];
  // One buffer at a time per OUT endpoint. It must stay valid until its event is popped or the
  // endpoint is disarmed, because the copy happens in host_chip_usb_ep_event_pop's OUT loop.
  if (!e.open || e.armed) return false;
  e.armed = true;
  e.buffer = buffer;
  e.capacity = length;
  // Data may already be waiting, in which case arming raises the interrupt at once.
  update_line();
  return true;
}

void host_chip_usb_ep_stall(uint8_t ep, bool stall) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  const uint8_t n = ep & 0x0F;
  u.stalled[(ep & 0x80 ? 16 : 0) + n] = stall && n != 0;  // endpoint 0 clears at the next setup
  if (stall && u.listener != nullptr && u.listener->stall != nullptr) u.listener->stall(u.listener_context, ep);
}

void host_chip_usb_host_attach(const HostUsbHostListener* listener, void* context) {
  ChipLock lock(chip_mutex());
  // Only the pointer is kept, so the listener must outlive its attachment; null detaches it. A
  // pull-up already on is not reported again.
  usb().listener = listener;
  usb().listener_context = context;
}

void host_chip_usb_host_plug(bool plugged, HostUsbSpeed speed) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  // A new speed is ignored while the cable state stays the same.
  if (u.plugged == plugged) return;
  u.plugged = plugged;
  u.speed = speed;
  u.suspended = false;
  // Plugging in posts no event; the firmware first hears of the host through a bus reset.
  if (!plugged) {
    clear_endpoints();
    u.address = 0;
    post(HostUsbEvent{HostUsbEventUnplug, 0, {}, 0});
  }
}

bool host_chip_usb_host_plugged() {
  ChipLock lock(chip_mutex());
  return usb().plugged;
}

bool host_chip_usb_device_connected() {
  ChipLock lock(chip_mutex());
  return usb().connected;
}

uint8_t host_chip_usb_device_address() {
  ChipLock lock(chip_mutex());
  return usb().address;
}

void host_chip_usb_host_reset() {
  ChipLock lock(chip_mutex());
  if (!on_bus()) return;
  Usb& u = usb();
  clear_endpoints();
  u.address = 0;
  u.suspended = false;
  // Older events are dropped, so the reset is the next thing the firmware pops and no earlier
  // completion follows it.
  u.events.clear();
  post(HostUsbEvent{HostUsbEventBusReset, 0, {}, 0});
}

void host_chip_usb_host_setup(const uint8_t setup[8]) {
  ChipLock lock(chip_mutex());
  if (!on_bus()) return;
  // A setup packet is always taken, and ends any control transfer before it.
  OutEndpoint& e = usb().out[0];
  // The firmware has to arm endpoint 0 again to receive a data stage after this setup.
  e.armed = false;
  e.buffer = nullptr;
  e.waiting.clear();
  HostUsbEvent event{HostUsbEventSetup, 0, {}, 8};
  std::memcpy(event.setup, setup, 8);
  post(event);
}

void host_chip_usb_host_out(uint8_t ep, const uint8_t* data, size_t size) {
  ChipLock lock(chip_mutex());
  if (!on_bus()) return;
  OutEndpoint& e = usb().out[ep & 0x0F];
  if (!e.open) return;
  // Copied, so the caller's data is free on return. Transfers queue up even while no buffer is
  // armed.
  e.waiting.emplace_back(data, data + size);
  update_line();
}

void host_chip_usb_host_suspend(bool suspended) {
  ChipLock lock(chip_mutex());
  Usb& u = usb();
  if (!on_bus() || u.suspended == suspended) return;
  u.suspended = suspended;
  post(HostUsbEvent{suspended ? HostUsbEventSuspend : HostUsbEventResume, 0, {}, 0});
}
