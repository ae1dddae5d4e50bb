// The CDC-NCM network class: one NTB16 receive buffer handed out datagram by
// datagram; a few transmit blocks of one frame each, sent in turn, so that
// frames lwIP sends back to back (an ARP reply and the packet it held) are
// not refused while the one before is on the bus.
#include <cstring>

#include "kova/core/mutex.h"
#include "kova_hal/kova_hal_usb.h"
#include "ntb16.h"
#include "tusb.h"
#include "tusb_i.h"

namespace {

// Size of the receive block and of a transmit block, and the limit told to the host in both
// directions. The largest frame needs 28 + 1514 = 1542 bytes, so one fits with room to spare.
constexpr uint32_t kNtbMaxSize = 2048;
constexpr int kTxBlocks = 4;
constexpr uint8_t kClassCdc = 0x02, kSubclassNcm = 0x0D, kClassData = 0x0A;

enum : uint8_t {
  kGetNtbParameters = 0x80,
  kGetNtbFormat = 0x83,
  kSetNtbFormat = 0x84,
  kGetNtbInputSize = 0x85,
  kSetNtbInputSize = 0x86,
};

// What ncmd_open reads from the descriptors outlives ncmd_reset; the alternate, the receive
// position, the transmit ring and in_max belong to a session and are cleared there.
struct Ncm {
  bool found = false;
  uint8_t comm_interface = 0, data_interface = 0;
  uint8_t notify_ep = 0, in_ep = 0, out_ep = 0;
  uint16_t notify_size = 0, bulk_size = 0;
  uint8_t alternate = 0;
  // Longest block the host accepts; it may lower this, but kNtbMaxSize caps it, since the transmit
  // buffers are no larger.
  uint32_t in_max = kNtbMaxSize;
  // Notifications after the data interface's selection: connection, speed.
  uint8_t notify_step = 0;
  uint8_t notify[16];
  // Receiving: the block and where its hand-out stands.
  uint8_t rx[kNtbMaxSize];
  // Offsets into rx, meaningful until arm_rx gives rx back to the controller.
  Ntb16Block block;
  size_t next = 0;
  // True while a transfer into rx is outstanding, so that a second one is not started on the same
  // buffer.
  bool rx_armed = false;
  // Set while deliver is inside its loop: a renewal made from within the callback then only marks
  // renewed instead of calling deliver again.
  bool delivering = false;
  bool renewed = false;
  // Sending (from lwIP's thread as well as this one).
  KovaMutex* tx_mutex = nullptr;
  // The filled blocks are the tx_count slots from tx_head on, modulo kTxBlocks: head 3 with count
  // 2 means slots 3 and 0.
  int tx_head = 0;   // the block on the bus or next to go
  int tx_count = 0;  // blocks filled
  uint16_t tx_sequence = 0;
  uint32_t tx_length[kTxBlocks];
  uint8_t tx[kTxBlocks][kNtbMaxSize];
};

Ncm g_ncm;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }

// Alternate 1 of the data interface is the one whose bulk endpoints ncmd_open records; until the
// host selects it no frame moves either way.
bool active() { return g_ncm.found && g_ncm.alternate == 1; }

// Does nothing while a receive is outstanding or the interface is not selected, so callers may
// call it without checking first.
void arm_rx() {
  if (!active() || g_ncm.rx_armed) return;
  g_ncm.rx_armed = true;
  usbd_edpt_xfer(g_ncm.out_ep, g_ncm.rx, kNtbMaxSize);
}

// Hands out datagrams while the application takes them; a block fully
// taken makes room for the next.
void deliver() {
  Ncm& n = g_ncm;
  n.delivering = true;
  while (n.next < n.block.count) {
    const Ntb16Datagram& d = n.block.datagrams[n.next];
    // Cleared before each hand-out, so that a renewal for the previous datagram cannot count for
    // this one.
    n.renewed = false;
    // The frame is not copied: the pointer leads into rx, which is re-armed after the block's last
    // datagram is taken. What counts as taken is a call to tud_network_recv_renew, not the
    // callback's result.
    usbd_callbacks().network_recv(n.rx + d.offset, d.length);
    // next still names the datagram just handed out; the later tud_network_recv_renew steps past
    // it and comes back here.
    if (!n.renewed) break;  // the application renews later
    ++n.next;
  }
  n.delivering = false;
  // Also reached with an empty block (0 >= 0), as after a renewal with nothing in hand; arm_rx
  // then decides whether a receive is needed.
  if (n.next >= n.block.count) {
    n.block.count = 0;
    n.next = 0;
    arm_rx();
  }
}

// Sends the notification that notify_step names. The two share one buffer, so the second waits
// until ncmd_xfer_done reports the first as sent.
void send_notification() {
  Ncm& n = g_ncm;
  uint8_t* p = n.notify;
  std::memset(p, 0, sizeof(n.notify));
  p[0] = 0xA1;
  put16(p + 4, n.comm_interface);
  if (n.notify_step == 0) {
    p[1] = 0x00;  // NETWORK_CONNECTION: connected
    put16(p + 2, 1);
    usbd_edpt_xfer(n.notify_ep, p, 8);
  } else if (n.notify_step == 1) {
    p[1] = 0x2A;  // CONNECTION_SPEED_CHANGE
    // Length of the data after the 8-byte header: two 32-bit speeds, which makes 16 bytes in all.
    put16(p + 6, 8);
    const uint32_t bps = tud_speed_get() == TUSB_SPEED_HIGH ? 480000000u : 12000000u;
    put32(p + 8, bps);
    put32(p + 12, bps);
    usbd_edpt_xfer(n.notify_ep, p, 16);
  }
}

}  // namespace

// Allocates the mutex on the first call; ncmd_reset and the transmit calls acquire it, so this
// must run before them.
void ncmd_init(void) {
  if (g_ncm.tx_mutex == nullptr) g_ncm.tx_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
}

// Ends the session but keeps found and the endpoint numbers, so the host can select the interface
// again without a new ncmd_open. The ring is emptied under the mutex because lwIP's thread may be
// adding to it.
void ncmd_reset(void) {
  kova_mutex_acquire(g_ncm.tx_mutex, KovaWaitForever);
  g_ncm.tx_head = 0;
  g_ncm.tx_count = 0;
  kova_mutex_release(g_ncm.tx_mutex);
  g_ncm.alternate = 0;
  g_ncm.rx_armed = false;
  g_ncm.block.count = 0;
  g_ncm.next = 0;
  g_ncm.notify_step = 0;
  g_ncm.in_max = kNtbMaxSize;
}

// Walks the descriptors in order; an endpoint belongs to the interface descriptor last seen before
// it, which is why interface, alternate and klass are carried along the loop.
bool ncmd_open(const uint8_t* config, size_t length) {
  Ncm& n = g_ncm;
  n.found = false;
  int interface = -1, alternate = 0, klass = 0;
  bool comm = false, data = false;
  // The descriptors are our own, but each is still read within its bounds.
  for (size_t at = get16(config) & 0xFF; at + 2 <= length;) {
    const uint8_t size = config[at], type = config[at + 1];
    // A size of 0 would keep the walk on the same spot for ever, and one past the end would read
    // outside the descriptor.
    if (size < 2 || at + size > length) return false;
    const uint8_t* d = config + at;
    if (type == TUSB_DESC_INTERFACE && size >= 9) {
      interface = d[2], alternate = d[3], klass = d[5];
      if (klass == kClassCdc && d[6] == kSubclassNcm) comm = true, n.comm_interface = d[2];
      // A data interface counts once an NCM control interface came before it, so the order of the
      // descriptors matters.
      if (klass == kClassData && comm) data = true, n.data_interface = d[2];
    } else if (type == TUSB_DESC_ENDPOINT && size >= 7 && interface >= 0) {
      const uint8_t ep = d[2];
      const uint16_t packet = get16(d + 4);
      if (klass == kClassCdc && (ep & 0x80)) n.notify_ep = ep, n.notify_size = packet;
      if (klass == kClassData && alternate == 1) {
        if (ep & 0x80) {
          n.in_ep = ep;
        } else {
          n.out_ep = ep;
        }
        n.bulk_size = packet;
      }
    }
    at += size;
  }
  n.found = comm && data && n.notify_ep != 0 && n.in_ep != 0 && n.out_ep != 0;
  // The notification endpoint opens with the configuration; the bulk pair waits for
  // ncmd_set_interface.
  if (n.found) kova_hal_usb_ep_open(n.notify_ep, n.notify_size);
  return n.found;
}

bool ncmd_owns_interface(uint8_t interface) {
  return g_ncm.found && (interface == g_ncm.comm_interface || interface == g_ncm.data_interface);
}

bool ncmd_set_interface(uint8_t interface, uint8_t alternate) {
  Ncm& n = g_ncm;
  if (interface == n.comm_interface) return alternate == 0;
  if (alternate > 1) return false;
  // Selecting the current alternate again succeeds without starting a new session.
  if (alternate == n.alternate) return true;
  // The reset puts alternate back to 0, so the new value must be stored after it, and before
  // arm_rx, which checks active().
  ncmd_reset();
  n.alternate = alternate;
  if (alternate == 1) {
    kova_hal_usb_ep_open(n.in_ep, n.bulk_size);
    kova_hal_usb_ep_open(n.out_ep, n.bulk_size);
    if (usbd_callbacks().network_init != nullptr) usbd_callbacks().network_init();
    arm_rx();
    send_notification();
  }
  return true;
}

uint8_t ncmd_get_interface(uint8_t interface) { return interface == g_ncm.data_interface ? g_ncm.alternate : 0; }

bool ncmd_control(uint8_t rhport, uint8_t stage, const tusb_control_request_t* r, const uint8_t* data) {
  if (stage != CONTROL_STAGE_SETUP) return true;
  static uint8_t reply[28];
  // Fields not written below must go out as zero; for kGetNtbFormat the zeros are the whole
  // answer, meaning NTB16.
  std::memset(reply, 0, sizeof(reply));
  switch (r->bRequest) {
    case kGetNtbParameters:
      put16(reply, 28);
      put16(reply + 2, 1);  // NTB16 only
      put32(reply + 4, kNtbMaxSize);
      put16(reply + 8, 4);   // IN divisor
      put16(reply + 12, 4);  // IN alignment
      put32(reply + 16, kNtbMaxSize);
      put16(reply + 20, 4);
      put16(reply + 24, 4);
      return tud_control_xfer(rhport, r, reply, 28);
    case kGetNtbFormat: return tud_control_xfer(rhport, r, reply, 2);
    case kSetNtbFormat: return r->wValue == 0 && tud_control_xfer(rhport, r, nullptr, 0);
    case kGetNtbInputSize: put32(reply, g_ncm.in_max); return tud_control_xfer(rhport, r, reply, 4);
    case kSetNtbInputSize: {
      if (data == nullptr || r->wLength < 4) return false;
      const uint32_t size = get16(data) | uint32_t(get16(data + 2)) << 16;
      // The least accepted is 28 + 1514 = 1542 bytes; sizes above 2048 are taken but cut to 2048.
      if (size < kNtb16DatagramOffset + kNtb16MaxDatagram) return false;  // a frame must fit
      g_ncm.in_max = size < kNtbMaxSize ? size : kNtbMaxSize;
      return tud_control_xfer(rhport, r, nullptr, 0);
    }
    default: return false;
  }
}

void ncmd_xfer_done(uint8_t ep, uint32_t length) {
  Ncm& n = g_ncm;
  if (ep == n.notify_ep) {
    // Step 0 done sends step 1; step 1 done moves to 2, where nothing more is sent until a reset.
    if (n.notify_step < 2 && ++n.notify_step < 2) send_notification();
  } else if (ep == n.in_ep) {
    kova_mutex_acquire(n.tx_mutex, KovaWaitForever);
    // A completion that arrives after a reset emptied the ring must not move the head or make the
    // count negative.
    if (n.tx_count > 0) {
      n.tx_head = (n.tx_head + 1) % kTxBlocks;
      // The finished block leaves the ring and the next one, if filled meanwhile, goes on the bus
      // at once.
      if (--n.tx_count > 0) usbd_edpt_xfer(n.in_ep, n.tx[n.tx_head], n.tx_length[n.tx_head]);
    }
    kova_mutex_release(n.tx_mutex);
  } else if (ep == n.out_ep) {
    n.rx_armed = false;
    if (!active()) return;
    if (!ntb16_parse(n.rx, length, &n.block)) {
      usbd_log("NTB of %u bytes refused\r\n", static_cast<unsigned>(length));
      // A refused block is dropped whole; without a new receive here nothing more would arrive.
      arm_rx();
      return;
    }
    n.next = 0;
    deliver();
  }
}

void tud_network_recv_renew(void) {
  if (g_ncm.delivering) {
    g_ncm.renewed = true;
    return;
  }
  // A renewal after the callback returned: the datagram at next is now taken, and delivery goes on
  // from the one after it.
  if (g_ncm.next < g_ncm.block.count) ++g_ncm.next;
  deliver();
}

// The answer holds for the moment of the call; tud_network_xmit checks the session and the ring
// again under the mutex.
bool tud_network_can_xmit(uint16_t size) {
  kova_mutex_acquire(g_ncm.tx_mutex, KovaWaitForever);
  const bool ok = active() && g_ncm.tx_count < kTxBlocks && kNtb16DatagramOffset + size <= g_ncm.in_max;
  kova_mutex_release(g_ncm.tx_mutex);
  return ok;
}

void tud_network_xmit(void* ref, uint16_t arg) {
  Ncm& n = g_ncm;
  kova_mutex_acquire(n.tx_mutex, KovaWaitForever);
  if (active() && n.tx_count < kTxBlocks) {
    // First free slot after the filled ones: head 3 and count 2 give 5 % 4 = 1.
    const int slot = (n.tx_head + n.tx_count) % kTxBlocks;
    uint8_t* block = n.tx[slot];
    // The frame is copied straight to its final place behind the 28 bytes of header and table,
    // which ntb16_build fills in once the length is known.
    const uint16_t length = usbd_callbacks().network_xmit(block + kNtb16DatagramOffset, ref, arg);
    if (kNtb16DatagramOffset + length <= n.in_max) {
      n.tx_length[slot] = static_cast<uint32_t>(ntb16_build(block, n.tx_sequence++, length));
      // Only a block added to an empty ring starts a transfer here; later ones are started by
      // ncmd_xfer_done as the bus frees up.
      if (++n.tx_count == 1) usbd_edpt_xfer(n.in_ep, block, n.tx_length[slot]);
    }
  }
  kova_mutex_release(n.tx_mutex);
}
