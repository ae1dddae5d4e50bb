// SDMMC1: the command and data paths of the card's controller.
//
// The registers belong to the firmware's processor alone, so its accesses
// skip the chip lock; the card is a board model that host threads reach
// too (a card pulled out), so the controller reaches it under the lock.
// Between two changes that come on their own (a command's end, a word in
// the FIFO, a block written, the data's end) the registers read the same:
// a poll in between is answered from them as they stand, without bringing
// the controller up to the clock again.
#include "soc/host_soc_sdmmc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "board/sd_card.h"
#include "host_chip_fifo.h"
#include "host_chip_kept.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kPll1PHz = 160'000'000;
constexpr uint64_t kClk48Hz = 48'000'000;
constexpr size_t kFifoWords = 16;
constexpr int kAltFnSdmmc1 = 12;
constexpr uint8_t kPortC = 2;
constexpr uint8_t kPortD = 3;

// The receive FIFO.
using FifoWords = HostChipFifo<uint32_t, kFifoWords>;

// What ends a data transfer, and when.
struct DataEnd {
  uint32_t flag;  // DATAEND, DCRCFAIL or DTIMEOUT
  uint64_t at;
};

struct DataPath {
  bool active;
  bool to_host;
  bool idma;
  uint32_t block_size;
  uint32_t blocks;
  uint64_t start_at;  // the first block may begin (after the response)
  uint64_t block_ns;
  // Reads: the blocks the card sent, up to and with the first bad one.
  std::vector<uint8_t> bytes;
  uint32_t good_blocks;       // blocks before the first failure
  HostSdBlockResult failure;  // of block good_blocks, when it is below blocks
  // FIFO reads: words that have arrived and are waiting to be read.
  FifoWords fifo;
  size_t next_word;
  uint64_t delay_ns;  // the card clock stopped this long for a full FIFO
  uint64_t last_word_at;
  // IDMA writes: the data as the IDMA took it, and the blocks done.
  uint32_t written;
  uint64_t next_block_end;
  DataEnd end;  // when it is known
  bool end_known;
};

struct Sdmmc {
  uint32_t power, clkcr, argr, cmdr, respcmd, resp[4], dtimer, dlenr, dctrl, maskr, idmactrl;
  const volatile void* idma_base;
  uint32_t flags;  // the static flags set so far
  // The command on the wire.
  bool cmd_active;
  uint64_t cmd_done_at;
  uint32_t cmd_flag;
  uint32_t cmd_resp[4];
  uint32_t cmd_respcmd;
  bool cmd_stop;
  bool cmd_starts_data;
  DataPath data;
  uint64_t scheduled_id;
  uint64_t scheduled_at;
  int8_t irq_line = -1;  // the level last given to the interrupt controller; -1 not known
  // Worked out from the clock tree (and CLKCR), kept while its counter of
  // changes stays.
  HostChipKept<bool> gate_on;
  // The CK and CMD pins in SDMMC1's function, kept while the pins' functions stay.
  HostChipKept<bool> bus_pins;
  // The card's clock, from the clock tree's counter and CLKCR.
  HostChipKept<uint64_t, std::array<uint32_t, 2>> card_hz;
  // Before this device time nothing changes on its own: the registers read
  // as the last access left them.
  uint64_t steady_until = 0;
};
Sdmmc g_sd;

bool pin_is_sdmmc(uint8_t port, uint8_t pin) { return gpio_alternate_function(port, pin) == kAltFnSdmmc1; }

// Whether a command reaches the card: its clock and command lines routed.
bool bus_pins_routed() {
  return host_chip_kept(g_sd.bus_pins, gpio_functions_epoch(),
                        [] { return pin_is_sdmmc(kPortC, 12) && pin_is_sdmmc(kPortD, 2); });
}

uint64_t card_clock_hz() {
  return host_chip_kept(g_sd.card_hz, std::array<uint32_t, 2>{clock_gates_epoch(), g_sd.clkcr}, [] {
    uint64_t kernel;
    {
      ChipLock lock(chip_mutex());
      kernel = (reg_read(&host_chip_rcc, HostRccCcipr2) & kRccCcipr2SdmmcSel) ? kPll1PHz : kClk48Hz;
    }
    const uint32_t div = g_sd.clkcr & kSdmmcClkcrClkDivMask;
    return div == 0 ? kernel : kernel / (2 * div);
  });
}

uint64_t clocks_ns(uint64_t clocks) { return clocks * 1'000'000'000 / card_clock_hz(); }

unsigned bus_width() {
  switch ((g_sd.clkcr & kSdmmcClkcrWidBusMask) >> kSdmmcClkcrWidBusShift) {
    case 1: return 4;
    case 2: return 8;
    default: return 1;
  }
}

bool ddr() { return (g_sd.clkcr & kSdmmcClkcrDdr) != 0; }

// The data lines the controller samples carry what the card drives.
bool lines_match(HostSdCard* card) {
  unsigned width = bus_width();
  if (card->bus_width() != width || card->ddr() != ddr()) return false;
  for (unsigned line = 0; line < std::min(width, 4u); ++line) {
    if (!pin_is_sdmmc(kPortC, static_cast<uint8_t>(8 + line))) return false;
  }
  return true;
}

uint64_t block_ns(uint32_t block_size) {
  uint64_t clocks = uint64_t{block_size} * 8 / bus_width();
  if (ddr()) clocks /= 2;
  return clocks_ns(clocks + 18);  // start bit, CRC16, end bit
}

void abort_data() { g_sd.data = DataPath{}; }

// Only a change reaches the interrupt controller: a polling loop reads the
// status far more often than the line moves.
void update_irq() {
  const int8_t level = (g_sd.flags & g_sd.maskr) != 0 ? 1 : 0;
  if (level == g_sd.irq_line) return;
  g_sd.irq_line = level;
  host_chip_irq_set_line(kHostIrqSdmmc1, level != 0);
}

void end_data(uint32_t flag) {
  g_sd.flags |= flag;
  if (flag == kSdmmcDataEnd) g_sd.flags |= kSdmmcDbckEnd;
  ChipLock lock(chip_mutex());
  HostSdCard* card = host_sd_card();
  if (card != nullptr) card->data_done(g_sd.data.end.at);
  g_sd.data.active = false;
}

// Under the chip lock (the card, and the host's heap for the card's data).
void start_data(uint64_t at) {
  DataPath& d = g_sd.data;
  HostSdCard* card = host_sd_card();
  // The buffer of the transfer before is kept: a transfer allocates nothing
  // once one as long has run.
  std::vector<uint8_t> bytes = std::move(d.bytes);
  bytes.clear();
  d = DataPath{};
  d.bytes = std::move(bytes);
  d.active = true;
  d.to_host = (g_sd.dctrl & kSdmmcDctrlDtDir) != 0;
  d.idma = (g_sd.idmactrl & kSdmmcIdmaEn) != 0;
  d.block_size = 1u << ((g_sd.dctrl >> kSdmmcDctrlBlockSizeShift) & 0xF);
  d.blocks = g_sd.dlenr / d.block_size;
  d.block_ns = block_ns(d.block_size);
  uint64_t timeout_ns = clocks_ns(g_sd.dtimer);
  bool lines = card != nullptr && lines_match(card);
  if (d.to_host) {
    d.start_at = at + (card != nullptr ? card->access_ns() : 0);
    d.bytes.resize(uint64_t{d.blocks} * d.block_size);
    d.good_blocks = d.blocks;
    if (lines) {
      d.good_blocks = card->read_blocks(d.bytes.data(), d.block_size, d.blocks, at, &d.failure);
    } else if (d.blocks > 0) {
      // The card sends its first block; the controller sees a bad CRC.
      HostSdBlockResult r = card->read_block(d.bytes.data(), d.block_size, at);
      d.good_blocks = 0;
      d.failure = r == HostSdBlockOk ? HostSdBlockCrcError : r;
    }
    uint64_t good_end = d.start_at + uint64_t{d.good_blocks} * d.block_ns;
    if (d.good_blocks == d.blocks) {
      d.end = DataEnd{kSdmmcDataEnd, good_end};
    } else if (d.failure == HostSdBlockCrcError) {
      d.end = DataEnd{kSdmmcDcrcFail, good_end + d.block_ns};
    } else {
      d.end = DataEnd{kSdmmcDtimeout, good_end + timeout_ns};
    }
    if (d.idma) {
      size_t n = std::min<size_t>(
          d.bytes.size(), uint64_t{d.good_blocks + (d.failure == HostSdBlockCrcError ? 1u : 0u)} * d.block_size);
      if (g_sd.idma_base != nullptr && n > 0) {
        std::memcpy(const_cast<void*>(g_sd.idma_base), d.bytes.data(), n);
      }
      d.end_known = true;
    } else {
      // FIFO: the end follows the last word, which a full FIFO holds back.
      d.end_known = d.end.flag == kSdmmcDtimeout;
    }
  } else {
    d.start_at = at;
    if (!d.idma || g_sd.idma_base == nullptr) {
      // Writes by the FIFO are not modelled: nothing reaches the card.
      d.end = DataEnd{kSdmmcTxUnderr, at + d.block_ns};
      d.end_known = true;
      return;
    }
    const auto* from = static_cast<const uint8_t*>(const_cast<const void*>(g_sd.idma_base));
    d.bytes.assign(from, from + uint64_t{d.blocks} * d.block_size);
    d.next_block_end = at + d.block_ns;
  }
}

uint32_t words_total() { return static_cast<uint32_t>(g_sd.data.bytes.size() / 4); }

uint64_t word_ns() {
  uint64_t clocks = 32 / bus_width();
  if (ddr()) clocks = std::max<uint64_t>(1, clocks / 2);
  return clocks_ns(clocks);
}

// The time the FIFO's word `i` arrives, before any flow-control stop.
uint64_t word_arrival(size_t i) {
  const DataPath& d = g_sd.data;
  size_t per_block = d.block_size / 4;
  return d.start_at + (i / per_block) * d.block_ns + (i % per_block + 1) * word_ns();
}

// The words the card sends: up to the first bad block, with it when its CRC fails.
size_t words_sent() {
  const DataPath& d = g_sd.data;
  return std::min<size_t>(words_total(),
                          uint64_t{d.good_blocks + (d.failure == HostSdBlockCrcError ? 1u : 0u)} * d.block_size / 4);
}

void advance_fifo(uint64_t now) {
  DataPath& d = g_sd.data;
  const size_t available = words_sent();
  while (d.next_word < available) {
    uint64_t t = word_arrival(d.next_word) + d.delay_ns;
    if (t > now) return;
    if (d.fifo.size() >= kFifoWords) {
      if (g_sd.clkcr & kSdmmcClkcrHwfcEn) {
        d.delay_ns = now - word_arrival(d.next_word);  // the clock waits for room
      } else {
        g_sd.flags |= kSdmmcRxOverr;
        d.active = false;
      }
      return;
    }
    uint32_t word;
    std::memcpy(&word, d.bytes.data() + d.next_word * 4, 4);
    d.fifo.push_back(word);
    d.last_word_at = t;
    ++d.next_word;
  }
  if (!d.end_known) {
    // The CRC and end bit follow the last word.
    d.end.at = d.last_word_at + clocks_ns(17);
    d.end_known = true;
  }
}

void advance_write(uint64_t now) {
  DataPath& d = g_sd.data;
  while (!d.end_known && d.written < d.blocks && d.next_block_end <= now) {
    ChipLock lock(chip_mutex());
    HostSdCard* card = host_sd_card();
    uint64_t at = d.next_block_end;
    HostSdBlockResult r = HostSdBlockCrcError;
    if (card != nullptr && lines_match(card)) {
      r = card->write_block(d.bytes.data() + uint64_t{d.written} * d.block_size, d.block_size, at);
    }
    if (r == HostSdBlockCrcError) {
      d.end = DataEnd{kSdmmcDcrcFail, at};
      d.end_known = true;
      break;
    }
    if (r == HostSdBlockTimeout) {
      d.end = DataEnd{kSdmmcDtimeout, at + clocks_ns(g_sd.dtimer)};
      d.end_known = true;
      break;
    }
    ++d.written;
    // The next block goes out once the card has programmed this one.
    d.next_block_end = at + card->program_ns() + d.block_ns;
    if (d.written == d.blocks) {
      d.end = DataEnd{kSdmmcDataEnd, at};
      d.end_known = true;
    }
  }
}

// Brings the controller up to `now`, the device time of the access.
void advance(uint64_t now) {
  if (g_sd.cmd_active && now >= g_sd.cmd_done_at) {
    g_sd.cmd_active = false;
    g_sd.flags |= g_sd.cmd_flag;
    std::copy(std::begin(g_sd.cmd_resp), std::end(g_sd.cmd_resp), std::begin(g_sd.resp));
    g_sd.respcmd = g_sd.cmd_respcmd;
    if (g_sd.cmd_stop) g_sd.flags |= kSdmmcDabort;
  }
  DataPath& d = g_sd.data;
  if (!d.active) return;
  if (d.to_host && !d.idma) advance_fifo(now);
  if (!d.to_host) advance_write(now);
  if (d.active && d.end_known && now >= d.end.at) end_data(d.end.flag);
}

// Until when the registers read as they stand: the first moment at which
// bringing the controller up to the clock would change anything (a word
// due into a full FIFO stops the card's clock or overruns it at the time
// of the access that finds it).
uint64_t steady_end() {
  uint64_t next = g_sd.cmd_active ? g_sd.cmd_done_at : UINT64_MAX;
  const DataPath& d = g_sd.data;
  if (!d.active) return next;
  if (d.end_known) next = std::min(next, d.end.at);
  if (!d.to_host && !d.end_known && d.written < d.blocks) next = std::min(next, d.next_block_end);
  if (d.to_host && !d.idma) {
    if (d.next_word < words_sent()) {
      next = std::min(next, word_arrival(d.next_word) + d.delay_ns);
    } else if (!d.end_known) {
      next = 0;  // the end is worked out at the next look
    }
  }
  return next;
}

// The next moment something changes on its own.
uint64_t next_change() {
  uint64_t next = UINT64_MAX;
  if (g_sd.cmd_active) next = g_sd.cmd_done_at;
  const DataPath& d = g_sd.data;
  if (d.active) {
    if (d.end_known) next = std::min(next, d.end.at);
    if (!d.to_host && !d.end_known) next = std::min(next, d.next_block_end);
    if (d.to_host && !d.idma && d.next_word < words_total() && d.fifo.size() < kFifoWords) {
      next = std::min(next, word_arrival(d.next_word) + d.delay_ns);
    }
  }
  return next;
}

void on_clock(void*);

// Keeps the interrupt line right while the firmware waits without reading
// the registers.
void reschedule(uint64_t now) {
  if (g_sd.maskr == 0 && g_sd.scheduled_id == 0) return;  // nothing to keep right
  uint64_t next = next_change();
  if (next == g_sd.scheduled_at) return;
  if (g_sd.scheduled_id != 0) kernel_clock_cancel(g_sd.scheduled_id);
  g_sd.scheduled_id = 0;
  g_sd.scheduled_at = next;
  if (next != UINT64_MAX && (g_sd.maskr != 0)) {
    g_sd.scheduled_id = kernel_clock_schedule(std::max(next, now), on_clock, nullptr);
  } else {
    g_sd.scheduled_at = UINT64_MAX;
  }
}

// After an access that brought the controller up to `now`.
void settle(uint64_t now) {
  update_irq();
  reschedule(now);
  g_sd.steady_until = steady_end();
}

void on_clock(void*) {
  ChipLock lock(chip_mutex());
  g_sd.scheduled_id = 0;
  g_sd.scheduled_at = UINT64_MAX;
  const uint64_t now = now_ns();
  advance(now);
  settle(now);
}

void send_command(uint32_t value, uint64_t now) {
  ChipLock lock(chip_mutex());  // the card, and the host's heap for its data
  uint8_t index = static_cast<uint8_t>(value & kSdmmcCmdrIndexMask);
  uint32_t wait = (value >> kSdmmcCmdrWaitRespShift) & 3;
  g_sd.cmd_active = true;
  g_sd.cmd_stop = (value & kSdmmcCmdrCmdStop) != 0;
  g_sd.cmd_starts_data = false;
  std::fill(std::begin(g_sd.cmd_resp), std::end(g_sd.cmd_resp), 0u);
  g_sd.cmd_respcmd = 0;
  if (g_sd.cmd_stop) abort_data();
  HostSdCard* card = host_sd_card();
  HostSdAnswer answer{HostSdReplyNone, {}, false, false};
  if (card != nullptr && bus_pins_routed()) {
    answer = card->command(index, g_sd.argr, now);
  }
  uint64_t response_bits = wait == 3 ? 136 : 48;
  switch (wait) {
    case 0:
      g_sd.cmd_flag = kSdmmcCmdSent;
      g_sd.cmd_done_at = now + clocks_ns(48);
      break;
    default:
      if (answer.reply == HostSdReplyNone || (answer.reply == HostSdReplyShort) != (wait != 3)) {
        g_sd.cmd_flag = kSdmmcCtimeout;
        g_sd.cmd_done_at = now + clocks_ns(48 + 64);
        answer.data = false;
        break;
      }
      g_sd.cmd_done_at = now + clocks_ns(48 + 8 + response_bits);
      // R3 carries no CRC: the controller does not check it.
      g_sd.cmd_flag = answer.reply == HostSdReplyCrcError && wait != 2 ? kSdmmcCcrcFail : kSdmmcCmdRend;
      std::copy(std::begin(answer.words), std::end(answer.words), std::begin(g_sd.cmd_resp));
      g_sd.cmd_respcmd = wait == 1 ? index : 0x3F;
      break;
  }
  g_sd.cmd_starts_data =
      answer.data && (value & kSdmmcCmdrCmdTrans) && answer.data_to_host == ((g_sd.dctrl & kSdmmcDctrlDtDir) != 0);
  if (g_sd.cmd_starts_data) {
    // The data path starts with the command (CMDTRANS). Memory is read or
    // written now, while the firmware's buffer is surely there; what the
    // firmware sees follows the clock.
    start_data(g_sd.cmd_done_at);
  } else if (answer.data && (value & kSdmmcCmdrCmdTrans)) {
    // The data path waits for data that flows the other way.
    g_sd.data = DataPath{};
    g_sd.data.active = true;
    g_sd.data.end = DataEnd{kSdmmcDtimeout, g_sd.cmd_done_at + clocks_ns(g_sd.dtimer)};
    g_sd.data.end_known = true;
  }
}

uint32_t status() {
  uint32_t sta = g_sd.flags;
  if (g_sd.cmd_active) sta |= kSdmmcCpsmAct;
  const DataPath& d = g_sd.data;
  if (d.active) sta |= kSdmmcDpsmAct;
  if (d.fifo.size() >= kFifoWords / 2) sta |= kSdmmcRxFifoHf;
  if (d.fifo.empty()) sta |= kSdmmcRxFifoE;
  return sta;
}

bool usable() {
  if (!host_chip_kept(g_sd.gate_on, clock_gates_epoch(), [] { return clocked(BusAhb2Grp1, 27); })) {
    if (g_sd.power != 0 || g_sd.cmd_active || g_sd.data.active) {
      uint64_t id = g_sd.scheduled_id;
      if (id != 0) kernel_clock_cancel(id);
      g_sd = Sdmmc{};
      g_sd.scheduled_at = UINT64_MAX;
      update_irq();
    }
    return false;
  }
  return true;
}

// A register other than the FIFO, as it stands.
uint32_t value_of(uint32_t reg) {
  uint32_t value = 0;
  switch (reg) {
    case HostSdmmcPower: value = g_sd.power; break;
    case HostSdmmcClkcr: value = g_sd.clkcr; break;
    case HostSdmmcArgr: value = g_sd.argr; break;
    case HostSdmmcCmdr: value = g_sd.cmdr; break;
    case HostSdmmcRespcmdr: value = g_sd.respcmd; break;
    case HostSdmmcResp1r:
    case HostSdmmcResp2r:
    case HostSdmmcResp3r:
    case HostSdmmcResp4r: value = g_sd.resp[reg - HostSdmmcResp1r]; break;
    case HostSdmmcDtimer: value = g_sd.dtimer; break;
    case HostSdmmcDlenr: value = g_sd.dlenr; break;
    case HostSdmmcDctrl: value = g_sd.dctrl; break;
    case HostSdmmcStar: value = status(); break;
    case HostSdmmcMaskr: value = g_sd.maskr; break;
    case HostSdmmcIdmactrlr: value = g_sd.idmactrl; break;
    default: break;
  }
  return value;
}

uint32_t sdmmc_read(void*, uint32_t reg) {
  if (!usable()) return 0;
  const uint64_t now = now_ns();
  if (reg != HostSdmmcFifor && now < g_sd.steady_until) return value_of(reg);
  advance(now);
  uint32_t value = 0;
  if (reg != HostSdmmcFifor) {
    value = value_of(reg);
  } else if (!g_sd.data.fifo.empty()) {
    value = g_sd.data.fifo.front();
    g_sd.data.fifo.pop_front();
    advance(now);
  }
  settle(now);
  return value;
}

// While nothing changes on its own, a write that starts or stops nothing
// (the argument, the data path's set-up for the next command, a clear of
// flags) needs no look at the clock. False: not such a write.
bool write_steady(uint32_t reg, uint32_t value) {
  switch (reg) {
    case HostSdmmcArgr: g_sd.argr = value; return true;
    case HostSdmmcDtimer: g_sd.dtimer = value; return true;
    case HostSdmmcDlenr: g_sd.dlenr = value & 0x01FFFFFF; return true;
    case HostSdmmcIcr:
      g_sd.flags &= ~(value & kSdmmcStaticFlags);
      update_irq();
      return true;
    default: return false;
  }
}

void sdmmc_write(void*, uint32_t reg, uint32_t value) {
  if (!usable()) return;
  const uint64_t now = now_ns();
  if (now < g_sd.steady_until && write_steady(reg, value)) return;
  advance(now);
  switch (reg) {
    case HostSdmmcPower: g_sd.power = value & 3; break;
    case HostSdmmcClkcr: g_sd.clkcr = value; break;
    case HostSdmmcArgr: g_sd.argr = value; break;
    case HostSdmmcCmdr:
      // CPSMEN reads back clear once the command is on its way.
      g_sd.cmdr = value & ~kSdmmcCmdrCpsmEn;
      if ((value & kSdmmcCmdrCpsmEn) && g_sd.power == kSdmmcPowerOn) send_command(value, now);
      break;
    case HostSdmmcDtimer: g_sd.dtimer = value; break;
    case HostSdmmcDlenr: g_sd.dlenr = value & 0x01FFFFFF; break;
    case HostSdmmcDctrl:
      g_sd.dctrl = value & ~kSdmmcDctrlFifoRst;
      if (value & kSdmmcDctrlFifoRst) abort_data();
      break;
    case HostSdmmcIcr: g_sd.flags &= ~(value & kSdmmcStaticFlags); break;
    case HostSdmmcMaskr: g_sd.maskr = value; break;
    case HostSdmmcIdmactrlr:
      if ((g_sd.idmactrl & kSdmmcIdmaEn) && !(value & kSdmmcIdmaEn) && g_sd.data.idma) abort_data();
      g_sd.idmactrl = value;
      break;
    default: break;
  }
  advance(now);
  settle(now);
}

void sdmmc_write_address(void*, uint32_t reg, const volatile void* address) {
  if (reg == HostSdmmcIdmabase0r && clocked(BusAhb2Grp1, 27)) g_sd.idma_base = address;
}
constexpr HostPeripheralOps kSdmmcOps{sdmmc_read, sdmmc_write, sdmmc_write_address, true};

}  // namespace

// The card in the slot is the board's (board_reset).
void sdmmc_reset() {
  if (g_sd.scheduled_id != 0) kernel_clock_cancel(g_sd.scheduled_id);
  g_sd = Sdmmc{};
  g_sd.scheduled_at = UINT64_MAX;
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_sdmmc1{&kSdmmcOps, nullptr};
