/*
 * Plays the UCPD1 registers against a simulated far end of the cable, with both directions sharing
 * the state in `g`. A CR write with TXSEND queues a message and a clock entry for the end of its
 * air time; TXDR writes fill the message meanwhile, and the entry hands it to the peer. In the
 * other direction, host_chip_ucpd_send queues a message whose entry loads the receive registers.
 * Whatever changes a status flag or the interrupt mask works out the interrupt line again. The
 * clock entries take the chip lock themselves, while the register handlers take none.
 */
#include "soc/host_soc_ucpd.h"

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"
#include "soc/host_soc_nvic.h"

using namespace host_chip_detail;

namespace {

constexpr size_t kFifo = 32;
constexpr uint64_t kBitNs = 3'333;
constexpr uint64_t kFrameBits = 64 + 20 + 40 + 5;  // preamble, SOP, CRC, EOP
constexpr uint64_t kHardResetNs = 300'000;

struct Ucpd {
  uint32_t regs[HostUcpdRegCount];
  uint8_t cc[2];        // the far end's states
  uint8_t reported[2];  // what each detector reported last (0xFF: nothing yet)
  bool tx_busy;
  uint64_t tx_id;
  std::vector<uint8_t> rx;
  size_t rx_read;
  HostUcpdPeer peer;
  uint32_t discarded;
  HostUcpdTxFault fault;  // for the next TXSEND
};
Ucpd g;

uint32_t& reg(HostUcpdReg r) { return g.regs[r]; }

void update_irq() { host_chip_irq_set_line(kHostIrqUcpd1, (reg(HostUcpdSr) & reg(HostUcpdImr)) != 0); }

bool enabled() { return (reg(HostUcpdCfg1) & kUcpdCfg1UcpdEn) != 0; }

// Runs after whatever can reveal a new line state: a CR or CFG1 write, or the far end changing its
// voltage. A change that comes while a detector is off stays unreported and raises its event once
// the detector is on.
void detect() {
  if (!enabled()) return;
  const uint32_t cr = reg(HostUcpdCr);
  const uint32_t dis[2] = {kUcpdCrCc1TcDis, kUcpdCrCc2TcDis};
  const uint32_t evt[2] = {kUcpdSrTypeCEvt1, kUcpdSrTypeCEvt2};
  for (int i = 0; i < 2; i++) {
    const bool on = (cr >> (kUcpdCrCcEnableShift + i)) & 1;
    // The reset value 0xFF matches no state (0..3), so the first look always reports, even state
    // 0.
    if (!on || (cr & dis[i]) || g.reported[i] == g.cc[i]) continue;
    g.reported[i] = g.cc[i];
    reg(HostUcpdSr) |= evt[i];
  }
  update_irq();
}

uint32_t sr_read() {
  // The mask clears both 2-bit fields at once. With CC1 at 2 and CC2 at 1 the fields read 0x20000
  // | 0x40000 = 0x60000.
  return (reg(HostUcpdSr) & ~(0xFu << kUcpdSrVStateCc1Shift)) | uint32_t{g.cc[0]} << kUcpdSrVStateCc1Shift |
         uint32_t{g.cc[1]} << kUcpdSrVStateCc2Shift;
}

struct TxDone {
  uint8_t ordset;
  std::vector<uint8_t> bytes;
  bool lost = false;  // no TXMSGSENT at its end
};
// Messages in the clock's queue, freed when they arrive; a new run of the
// clock (the chip's configuration) forgets them.
std::list<TxDone> g_tx_due;
// Clock entries and g_filling hold pointers to the elements, which a list keeps valid while others
// come and go.
std::list<TxDone> g_rx_due;

// Matches by address, so another message with the same bytes stays queued.
template <typename T>
void forget(std::list<T>& list, const T* item) {
  list.remove_if([item](const T& t) { return &t == item; });
}

// The message being filled from TXDR.
TxDone* g_filling = nullptr;

void on_tx_done(void* context) {
  auto* done = static_cast<TxDone*>(context);
  HostUcpdPeer peer;
  {
    ChipLock lock(chip_mutex());
    g.tx_busy = false;
    // TXDR writes that come after the air time are dropped.
    if (g_filling == done) g_filling = nullptr;
    if (done->lost) {
      done->lost = false;
    } else {
      reg(HostUcpdSr) |= kUcpdSrTxMsgSent;
    }
    update_irq();
    peer = g.peer;
  }
  // The peer is called with this function's lock released. The message leaves the list only
  // afterwards, because the peer reads its bytes in place.
  if (peer.message != nullptr) peer.message(peer.context, done->ordset, done->bytes.data(), done->bytes.size());
  ChipLock lock(chip_mutex());
  forget(g_tx_due, done);
}

void on_hrst_sent(void*) {
  HostUcpdPeer peer;
  {
    ChipLock lock(chip_mutex());
    reg(HostUcpdSr) |= kUcpdSrHrstSent;
    update_irq();
    peer = g.peer;
  }
  if (peer.hard_reset != nullptr) peer.hard_reset(peer.context);
}

uint8_t ordset_type(uint32_t code) { return code == kUcpdTxOrdsetSop ? 0 : 7; }

uint32_t ucpd_read(void*, uint32_t r) {
  switch (r) {
    case HostUcpdSr: return sr_read();
    case HostUcpdRxdr: {
      if (g.rx_read >= g.rx.size()) return 0;
      return g.rx[g.rx_read++];
    }
    default: return r < HostUcpdRegCount ? g.regs[r] : 0;
  }
}

void ucpd_write(void*, uint32_t r, uint32_t value) {
  switch (r) {
    case HostUcpdSr: return;
    case HostUcpdIcr:
      reg(HostUcpdSr) &= ~value;
      update_irq();
      return;
    case HostUcpdTxdr:
      if (g_filling != nullptr && g_filling->bytes.size() < kFifo) {
        g_filling->bytes.push_back(static_cast<uint8_t>(value));
      }
      return;
    case HostUcpdCr: {
      // The two send bits are commands and are not stored, so CR reads them back as 0.
      reg(HostUcpdCr) = value & ~(kUcpdCrTxSend | kUcpdCrTxHrst);
      if (value & kUcpdCrTxSend) {
        // A fault is used up by one TXSEND, even one that is discarded anyway because the line is
        // busy.
        const HostUcpdTxFault fault = std::exchange(g.fault, HostUcpdTxFaultNone);
        if (g.tx_busy || fault == HostUcpdTxFaultDiscarded) {
          ++g.discarded;
          reg(HostUcpdSr) |= kUcpdSrTxMsgDisc;
          // Without a message to fill, the TXDR bytes that follow go nowhere instead of onto the
          // message on the wire.
          g_filling = nullptr;
        } else {
          g.tx_busy = true;
          // TX_PAYSZ sets only the air time; the peer gets the bytes that were written to TXDR.
          const size_t size = std::min<size_t>(reg(HostUcpdTxPaysz) & 0x3FF, kFifo);
          g_tx_due.push_back(TxDone{ordset_type(reg(HostUcpdTxOrdset)), {}, false});
          g_filling = &g_tx_due.back();
          g_filling->lost = fault == HostUcpdTxFaultLost;
          g.tx_id = kernel_clock_schedule(now_ns() + host_chip_ucpd_air_ns(size), on_tx_done, g_filling);
        }
      }
      if (value & kUcpdCrTxHrst) kernel_clock_schedule(now_ns() + kHardResetNs, on_hrst_sent, nullptr);
      // Turning the receiver off drops the unread bytes, and RXDR then reads 0.
      if (!(value & kUcpdCrPhyRxEn)) g.rx.clear();
      detect();
      update_irq();
      return;
    }
    case HostUcpdCfg1:
      reg(HostUcpdCfg1) = value;
      detect();
      return;
    default:
      if (r < HostUcpdRegCount) g.regs[r] = value;
      if (r == HostUcpdImr) update_irq();
      return;
  }
}

constexpr HostPeripheralOps kUcpdOps{ucpd_read, ucpd_write, nullptr};

bool listening() {
  const uint32_t cr = reg(HostUcpdCr);
  if (!enabled() || !(cr & kUcpdCrPhyRxEn)) return false;
  const int line = (cr & kUcpdCrPhyCcSel) ? 1 : 0;
  return g.cc[line] != 0;
}

void on_rx_done(void* context) {
  auto* done = static_cast<TxDone*>(context);
  {
    ChipLock lock(chip_mutex());
    // Asked again at the end of the air time: if firmware has turned the receiver off or switched
    // lines since, the message is lost without a flag.
    if (listening()) {
      // With 4 of 6 bytes read and RXMSGEND not cleared, the next message sets RXOVR and replaces
      // the rest.
      if ((reg(HostUcpdSr) & kUcpdSrRxMsgEnd) && g.rx_read < g.rx.size()) reg(HostUcpdSr) |= kUcpdSrRxOvr;
      g.rx = done->bytes;
      g.rx_read = 0;
      reg(HostUcpdRxOrdset) = done->ordset;
      reg(HostUcpdRxPaysz) = static_cast<uint32_t>(done->bytes.size());
      reg(HostUcpdSr) |= kUcpdSrRxOrdDet | kUcpdSrRxMsgEnd;
      update_irq();
    }
    forget(g_rx_due, done);
  }
}

void on_rx_hard_reset(void*) {
  ChipLock lock(chip_mutex());
  if (!enabled()) return;
  reg(HostUcpdSr) |= kUcpdSrRxHrstDet;
  update_irq();
}

}  // namespace

HostPeripheral host_chip_ucpd1{&kUcpdOps, nullptr};

namespace host_chip_detail {

// The peer and the CC states stay, since they belong to the far end. The clock's entries must be
// gone by now, as they point into the lists cleared here.
void ucpd_reset() {
  std::fill(std::begin(g.regs), std::end(g.regs), 0);
  g.reported[0] = g.reported[1] = 0xFF;
  g.rx.clear();
  g.rx_read = 0;
  g.tx_busy = false;
  g.discarded = 0;
  g.fault = HostUcpdTxFaultNone;
  g_filling = nullptr;
  g_tx_due.clear();
  g_rx_due.clear();
  update_irq();
}

}  // namespace host_chip_detail

void host_chip_ucpd_attach(HostPeripheral* bus, const HostUcpdPeer& peer) {
  ChipLock lock(chip_mutex());
  wiring_check(bus == &host_chip_ucpd1, "a Type-C peer on a block that is no UCPD port");
  g.peer = peer;
}

void host_chip_ucpd_set_cc(uint8_t cc1, uint8_t cc2) {
  ChipLock lock(chip_mutex());
  // Two bits each, so that a CC1 value cannot spill into CC2's field in SR.
  g.cc[0] = cc1 & 3;
  g.cc[1] = cc2 & 3;
  detect();
}

bool host_chip_ucpd_send(uint8_t ordset, const uint8_t* data, size_t size) {
  ChipLock lock(chip_mutex());
  if (!listening()) return false;
  g_rx_due.push_back(TxDone{ordset, std::vector<uint8_t>(data, data + std::min(size, kFifo)), false});
  kernel_clock_schedule(now_ns() + host_chip_ucpd_air_ns(size), on_rx_done, &g_rx_due.back());
  return true;
}

void host_chip_ucpd_send_hard_reset() {
  ChipLock lock(chip_mutex());
  kernel_clock_schedule(now_ns() + kHardResetNs, on_rx_hard_reset, nullptr);
}

// Each byte takes 10 bits on the wire. For 2 bytes: (129 + 20) * 3333 = 496617 ns.
uint64_t host_chip_ucpd_air_ns(size_t size) { return (kFrameBits + 10 * size) * kBitNs; }

uint32_t host_chip_ucpd_discarded() {
  ChipLock lock(chip_mutex());
  return g.discarded;
}

void host_chip_ucpd_fault_next_tx(HostUcpdTxFault fault) {
  ChipLock lock(chip_mutex());
  g.fault = fault;
}
