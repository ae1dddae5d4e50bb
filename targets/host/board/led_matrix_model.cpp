#include "board/led_matrix_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "board/host_display_changes.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"

using namespace host_chip_detail;

namespace {

constexpr size_t kMaxPending = 1u << 16;
constexpr uint64_t kTimerHz = 160'000'000;
// Commands by their LE cycle count.
constexpr int kCmdDataLatch = 1;
constexpr int kCmdVsync = 3;
constexpr int kCmdWriteCfg1 = 4;
constexpr int kCmdWriteCfg4 = 10;
constexpr int kCmdEnOp = 12;
constexpr int kCmdDisOp = 13;
constexpr int kCmdPreactive = 14;
constexpr int kCmdMbist = 15;
constexpr int kRowBlank = 0x20;

// What a transfer's decoding starts from and leaves behind, besides the
// grey values it latches and the counts.
struct ChainState {
  std::array<uint64_t, 3> chain;
  std::array<std::array<uint16_t, 4>, kLedChips> config;
  int le_cycles;
  uint32_t slot;
  bool enabled;
  bool operator==(const ChainState&) const = default;
};

}  // namespace

struct LedMatrixModel {
  bool attached = false;
  // A stream came on OCTOSPI1's lines and its first latch is looked for.
  bool new_stream = false;
  int stream_le_run = 0;  // LE's cycles so far, while a new stream's first latch is looked for
  // Bytes of the transfer in progress that left the wire, decoded when its
  // lines fall idle or something looks before.
  std::vector<uint8_t> pending;
  // The chain: one 144-bit shift register, chip 0 in bits 0..15 (its SDI
  // enters at bit 0), chip k in bits 16k..16k+15; bits past the last chip
  // fall off the top.
  std::array<uint64_t, 3> chain{};
  std::array<std::array<uint16_t, 4>, kLedChips> config{};
  // Grey values by slot, each slot's nine chips side by side (a latch
  // stores them at once).
  std::array<std::array<uint16_t, kLedChips>, kLedScanLines * kLedChannels> grey{};
  int le_cycles = 0;
  uint32_t slot = 0;
  bool enabled = false;
  uint32_t vsyncs = 0, latches = 0, errors = 0;
  // The row scan.
  uint32_t scan[HostScanRegCount] = {};
  const volatile uint8_t* list_src = nullptr;
  const volatile uintptr_t* list_node = nullptr;  // the list's entry
  const volatile void* list_dest = nullptr;
  // What the row shift registers took: the first byte, and every byte by value.
  int first_shifted = -1;
  std::array<uint64_t, 256> shifted{};
  uint64_t started_ns = 0;
  uint64_t pass_id = 0, compare_id = 0;
  bool pass_set = false, compare_set = false;
  uint64_t compare_at_ns = 0;    // the compare event's moment
  uint64_t compare_flag_ns = 0;  // a compare whose interrupt went off: it sets CC1IF (0: none)
  std::array<uint8_t, kLedScanLines> rows{};
  uint32_t passes = 0, first_lit_pass = 0;
  uint64_t counted_ns = 0;  // the list's passes are counted up to here
  // Frame transfers: how many, and the latest ones' passes and starts.
  uint32_t transfers = 0;
  std::vector<uint32_t> transfer_passes;
  std::vector<uint64_t> transfer_starts_ns;
  uint64_t stream_start_ns = 0;
  uint32_t changes = 0;
  uint32_t published = 0;  // the changes the views were told of
  uint32_t wakes = 0;      // clock events run
  // The last image made, for its changes count and full scale.
  std::vector<uint8_t> image;
  uint32_t image_changes = 0, image_scale = 0;
  bool image_made = false;
  uint32_t decodes = 0;  // runs of the chain's decoder
  // The last transfer decoded, whether it left the chain as it found it,
  // and what it added to the counts: the same bytes again from that state
  // leave everything as it is but the counts.
  std::vector<uint8_t> last_transfer;
  ChainState last_state{};
  bool last_cyclic = false;
  uint32_t last_latches = 0, last_vsyncs = 0, last_errors = 0;
  // The last brightness worked out, and what it was worked out from.
  int brightness = -1;
  uint32_t brightness_changes = 0, brightness_decodes = 0;
  bool brightness_enabled = false, brightness_scanning = false, brightness_made = false;
};

namespace {

uint16_t chip_word(const LedMatrixModel& m, int chip) {
  return static_cast<uint16_t>(m.chain[chip / 4] >> (16 * (chip % 4)));
}

// Shifts `count` (1..4) SDI bits into the chain, the first in the top bit of `bits`.
void shift_in(LedMatrixModel& m, unsigned bits, int count) {
  m.chain[2] = m.chain[2] << count | m.chain[1] >> (64 - count);
  m.chain[1] = m.chain[1] << count | m.chain[0] >> (64 - count);
  m.chain[0] = m.chain[0] << count | bits;
}

uint32_t passes_at(const LedMatrixModel& m, uint64_t at);

// Each chip's word, 0 nearest the processor.
using ChipWords = std::array<uint16_t, kLedChips>;

[[gnu::always_inline]] inline void latch_words(LedMatrixModel& m, const ChipWords& words) {
  uint32_t at = m.slot % (kLedScanLines * kLedChannels);
  m.grey[at] = words;
  m.slot = at + 1;
  ++m.latches;
  ++m.changes;
}

void latch(LedMatrixModel& m) {
  ChipWords words;
  for (int chip = 0; chip < kLedChips; ++chip) words[chip] = chip_word(m, chip);
  latch_words(m, words);
}

void command(LedMatrixModel& m, int n) {
  if (n == kCmdDataLatch) {
    latch(m);
  } else if (n == kCmdVsync) {
    m.slot = 0;
    ++m.vsyncs;
  } else if (n >= kCmdWriteCfg1 && n <= kCmdWriteCfg4 && n % 2 == 0) {
    for (int chip = 0; chip < kLedChips; ++chip) m.config[chip][(n - kCmdWriteCfg1) / 2] = chip_word(m, chip);
  } else if (n == kCmdEnOp || n == kCmdDisOp) {
    m.enabled = n == kCmdEnOp;
    ++m.changes;
  } else if (n == kCmdPreactive || n == kCmdMbist || n == 2 || (n > 4 && n < 12)) {
    // Read-backs, pre-activation and tests change nothing that shows.
  } else {
    ++m.errors;
  }
}

// LE fell: the chips act on the number of cycles it was high.
void end_command(LedMatrixModel& m) {
  if (m.le_cycles > 0) command(m, m.le_cycles);
  m.le_cycles = 0;
}

// One DCLK cycle: LE falling ends a command before the edge shifts; then
// SDI enters chip 0 and every chip passes its top bit on.
void cycle(LedMatrixModel& m, bool le, bool sdi) {
  if (!le) end_command(m);
  shift_in(m, sdi ? 1 : 0, 1);
  if (le) ++m.le_cycles;
}

// The byte's four SDI bits, the first cycle's highest.
constexpr unsigned sdi_bits(uint8_t byte) { return (byte >> 3 & 8) | (byte >> 2 & 4) | (byte >> 1 & 2) | (byte & 1); }
constexpr uint8_t kLeBits = 0xAA;

void publish(LedMatrixModel& m);

void wire_byte(LedMatrixModel& m, uint8_t byte) {
  // Most bytes keep LE low or high through all four cycles: one shift of
  // four bits does what four single cycles would.
  if ((byte & kLeBits) == 0) {
    end_command(m);
    shift_in(m, sdi_bits(byte), 4);
    return;
  }
  if ((byte & kLeBits) == kLeBits) {
    shift_in(m, sdi_bits(byte), 4);
    m.le_cycles += 4;
    return;
  }
  for (int pair = 3; pair >= 0; --pair) {
    uint8_t bits = static_cast<uint8_t>(byte >> (2 * pair));
    cycle(m, bits & 2, bits & 1);
  }
}

constexpr size_t kGroupBytes = 36;  // nine chips' words, the data latch in the last cycle

// Two words from eight bytes, each byte's four SDI bits (its even bits) a
// nibble, the first byte's the most significant: the first word in bits
// 32..47, the second in bits 0..15.
uint64_t two_words(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  x = __builtin_bswap64(x) & 0x5555555555555555ull;
  x = (x | x >> 1) & 0x3333333333333333ull;
  x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | x >> 4) & 0x00FF00FF00FF00FFull;
  return (x | x >> 8) & 0x0000FFFF0000FFFFull;
}

// A frame is groups of 144 data cycles with LE only in the last: such a
// group replaces the whole chain at once, as 144 single cycles would.
bool plain_group(const uint8_t* p) {
  uint64_t le = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t word;
    std::memcpy(&word, p + 8 * i, sizeof word);
    le |= word;
  }
  le &= 0xAAAAAAAAAAAAAAAAull;
  return le == 0 && ((p[32] | p[33] | p[34]) & kLeBits) == 0 && (p[35] & kLeBits) == 0x02;
}

#if defined(__x86_64__)
// The same with one bit gather, where the processor has it.
__attribute__((target("bmi2"))) uint64_t two_words_bmi2(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const uint64_t v = _pext_u64(__builtin_bswap64(x), 0x5555555555555555ull);
  return (v >> 16) << 32 | (v & 0xFFFF);
}
#endif

// A plain group's words by the chip each ends in: word w in chip 8 - w.
template <uint64_t (*Words)(const uint8_t*)>
[[gnu::always_inline]] inline ChipWords group_words(const uint8_t* p) {
  const uint64_t w01 = Words(p), w23 = Words(p + 8), w45 = Words(p + 16), w67 = Words(p + 24), w8 = Words(p + 28);
  auto lo = [](uint64_t w) { return static_cast<uint16_t>(w); };
  auto hi = [](uint64_t w) { return static_cast<uint16_t>(w >> 32); };
  return {lo(w8), lo(w67), hi(w67), lo(w45), hi(w45), lo(w23), hi(w23), lo(w01), hi(w01)};
}

// The chain after a whole group: the older bits fall off the top.
[[gnu::always_inline]] inline void set_chain(LedMatrixModel& m, const ChipWords& w) {
  auto at = [&](int chip, int shift) { return uint64_t{w[chip]} << shift; };
  m.chain[2] = m.chain[0] << 16 | at(8, 0);
  m.chain[1] = at(4, 0) | at(5, 16) | at(6, 32) | at(7, 48);
  m.chain[0] = at(0, 0) | at(1, 16) | at(2, 32) | at(3, 48);
}

template <uint64_t (*Words)(const uint8_t*)>
[[gnu::always_inline]] inline void wire_bytes_with(LedMatrixModel& m, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= kGroupBytes && plain_group(p + i)) {
      // The group's first cycle ends a command before it: most often the
      // last group's latch.
      if (m.le_cycles == kCmdDataLatch) {
        latch(m);
        m.le_cycles = 0;
      } else {
        end_command(m);
      }
      // A run of groups each followed by a byte with LE low: each latches
      // at once, its words straight into the slot.
      ChipWords words;
      bool pending;
      do {
        words = group_words<Words>(p + i);
        set_chain(m, words);
        i += kGroupBytes;
        pending = i >= n || (p[i] & 0x80);
        if (!pending) latch_words(m, words);
      } while (!pending && n - i >= kGroupBytes && plain_group(p + i));
      m.le_cycles = pending ? kCmdDataLatch : 0;
      continue;
    }
    wire_byte(m, p[i++]);
  }
}

#if defined(__x86_64__)
__attribute__((target("bmi2"))) void wire_bytes_bmi2(LedMatrixModel& m, const uint8_t* p, size_t n) {
  wire_bytes_with<two_words_bmi2>(m, p, n);
}
#endif

void wire_bytes(LedMatrixModel& m, const uint8_t* p, size_t n) {
  ++m.decodes;
#if defined(__x86_64__)
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  if (bmi2) {
    wire_bytes_bmi2(m, p, n);
    return;
  }
#endif
  wire_bytes_with<two_words>(m, p, n);
}

// Decodes the bytes of a transfer still on its way (a look in its middle).
void flush(LedMatrixModel& m) {
  if (m.pending.empty()) return;
  wire_bytes(m, m.pending.data(), m.pending.size());
  m.pending.clear();
  m.last_cyclic = false;  // the next transfer is decoded whatever it holds
}

// Whether a data latch ends in these bytes: LE high for one cycle, then
// low (`run` carries LE's cycles across calls).
bool ends_latch(int& run, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (int pair = 3; pair >= 0; --pair) {
      if (p[i] >> (2 * pair) & 2) {
        ++run;
      } else if (std::exchange(run, 0) == kCmdDataLatch) {
        return true;
      }
    }
  }
  return false;
}

// A record of the latest transfers only: a long run sends a frame for every
// change it shows.
template <typename T>
void keep_latest(std::vector<T>& record, T value) {
  if (record.size() >= 2 * kLedTransfersKept) {
    record.erase(record.begin(), record.end() - static_cast<ptrdiff_t>(kLedTransfersKept - 1));
  }
  record.push_back(value);
}

template <typename T>
std::vector<T> latest(const std::vector<T>& record) {
  const size_t from = record.size() > kLedTransfersKept ? record.size() - kLedTransfersKept : 0;
  return {record.begin() + static_cast<ptrdiff_t>(from), record.end()};
}

// Bytes leave at `at`, to be decoded at the end of their transfer. A stream that
// latches data is a frame transfer (configuration writes latch none): its
// first latch marks the pass it came in.
void to_wire(LedMatrixModel& m, const uint8_t* p, size_t n, uint64_t at) {
  m.pending.insert(m.pending.end(), p, p + n);
  if (m.new_stream && ends_latch(m.stream_le_run, p, n)) {
    ++m.transfers;
    keep_latest(m.transfer_passes, passes_at(m, at));
    keep_latest(m.transfer_starts_ns, m.stream_start_ns);
    m.new_stream = false;
  }
  // A run that nothing looks at keeps a few frames, not all of them.
  if (m.pending.size() >= kMaxPending) flush(m);
}

ChainState chain_state(const LedMatrixModel& m) { return {m.chain, m.config, m.le_cycles, m.slot, m.enabled}; }

// The lines fall idle (LE low): the command in progress ends. A transfer
// is decoded here, once; the same bytes as the last from the state that
// one left (a frame sent again) change nothing that shows: only counted.
void lines_idle(LedMatrixModel& m) {
  if (m.pending.empty()) {
    end_command(m);
    return;
  }
  // What is pending is the transfer's (its part after a look, if one came).
  std::vector<uint8_t>& bytes = m.pending;
  const ChainState before = chain_state(m);
  if (m.last_cyclic && bytes == m.last_transfer && before == m.last_state) {
    m.latches += m.last_latches;
    m.vsyncs += m.last_vsyncs;
    m.errors += m.last_errors;
    bytes.clear();
    return;
  }
  const uint32_t latches = m.latches, vsyncs = m.vsyncs, errors = m.errors;
  wire_bytes(m, bytes.data(), bytes.size());
  end_command(m);
  m.last_state = chain_state(m);
  m.last_cyclic = m.last_state == before;
  m.last_latches = m.latches - latches;
  m.last_vsyncs = m.vsyncs - vsyncs;
  m.last_errors = m.errors - errors;
  std::swap(m.last_transfer, bytes);
  bytes.clear();
  ++m.changes;  // the image may have changed: the views look once
}

// What OCTOSPI1's lines carry to the chain.
void wire_stream(void* context, uint64_t at) {
  auto& m = *static_cast<LedMatrixModel*>(context);
  m.new_stream = true;
  m.stream_start_ns = at;
  m.stream_le_run = 0;  // the lines were idle
}

void wire_bytes_left(void* context, const uint8_t* p, size_t n, uint64_t at) {
  to_wire(*static_cast<LedMatrixModel*>(context), p, n, at);
}

// While a new stream's first latch is looked for, each refill comes at its
// own moment: the pass it came in is the transfer's.
bool wire_each_refill(void* context) { return static_cast<LedMatrixModel*>(context)->new_stream; }

void wire_idle(void* context) { lines_idle(*static_cast<LedMatrixModel*>(context)); }

void wire_stopped(void* context) {
  auto& m = *static_cast<LedMatrixModel*>(context);
  flush(m);
  m.le_cycles = 0;
}

void wire_settled(void* context) { publish(*static_cast<LedMatrixModel*>(context)); }

constexpr HostOspiWireOps kWireOps{wire_stream, wire_bytes_left, wire_each_refill,
                                   wire_idle,   wire_stopped,    wire_settled};

// ---- The row scan ----

uint64_t line_ns(const LedMatrixModel& m) {
  return (m.scan[HostScanPsc] + 1ull) * (m.scan[HostScanArr] + 1ull) * 1'000'000'000 / kTimerHz;
}
bool scanning(const LedMatrixModel& m) { return m.attached && (m.scan[HostScanCr1] & kScanCr1Cen); }

void irq_update(LedMatrixModel& m) {
  host_chip_irq_set_line(kHostIrqTim5, (m.scan[HostScanSr] & kScanSrCc1If) && (m.scan[HostScanDier] & kScanDierCc1Ie));
  uint32_t channel = m.scan[HostScanListChannel];
  int16_t irq = static_cast<int16_t>(channel < 8 ? 29 + channel : 80 + channel - 8);
  host_chip_irq_set_line(irq, (m.scan[HostScanListSr] & kScanListSrTcF) && (m.scan[HostScanListCr] & kScanListCrTcIe));
}

// The next time after now at which line `line` of a cycle reaches count `count`.
uint64_t next_at(const LedMatrixModel& m, int line, uint64_t count) {
  uint64_t period = line_ns(m);
  uint64_t cycle = period * kLedScanLines;
  uint64_t offset = line * period + count * period / (m.scan[HostScanArr] + 1ull);
  uint64_t now = now_ns();
  uint64_t base = m.started_ns;
  if (now >= base + offset) base += ((now - base - offset) / cycle + 1) * cycle;
  return base + offset;
}

// SPI2 shifts bytes out only as the row shift registers take them: master,
// transmit-only, 8-bit frames, clocked.
bool spi_shifting(const LedMatrixModel& m) {
  const uint32_t cfg1 = m.scan[HostScanSpiCfg1], cfg2 = m.scan[HostScanSpiCfg2];
  return (m.scan[HostScanSpiCr1] & kScanSpiCr1Spe) && (cfg2 & kScanSpiCfg2Master) &&
         (cfg2 & kScanSpiCfg2CommMask) == kScanSpiCfg2CommTransmit && (cfg1 & kScanSpiCfg1DsizeMask) == 7 &&
         spi2_kernel_clock_hz() != 0;
}

// The list moves a byte into SPI2's transmit register at each line event:
// a byte-wide memory source that increments, SPI2's request, and the line
// trigger's rising edge.
bool list_programmed(const LedMatrixModel& m) {
  const uint32_t ctr1 = m.scan[HostScanListCtr1], ctr2 = m.scan[HostScanListCtr2];
  constexpr uint32_t kWidths = 3u << kDmaCtr1SdwLog2Shift | 3u << kDmaCtr1DdwLog2Shift;
  return (ctr1 & kDmaCtr1Sinc) && !(ctr1 & kDmaCtr1Dinc) && (ctr1 & kWidths) == 0 &&
         (ctr2 & kDmaCtr2ReqSelMask) == kHostDmaRequestSpi2Tx && (ctr2 & kDmaCtr2Dreq) &&
         (ctr2 & kScanListTrigSelMask) == kScanListTrigLine << kScanListTrigSelShift &&
         (ctr2 & kScanListTrigPolMask) == kScanListTrigPolRising &&
         m.list_dest == host_chip_register_address(&host_chip_front_scan, HostScanSpiTxdr) &&
         (m.scan[HostScanSpiCfg1] & kScanSpiCfg1TxDmaEn) && m.scan[HostScanListLen] != 0;
}

// The entry links the list to itself: it names the source again, and the
// link register points at it.
bool list_linked(const LedMatrixModel& m) {
  const uint32_t llr = m.scan[HostScanListLlr];
  return m.list_node != nullptr && (llr & kDmaCllrUpdateMask) == kDmaCllrUsa &&
         (llr & kDmaCllrLaMask) == (reinterpret_cast<uintptr_t>(m.list_node) & kDmaCllrLaMask);
}

bool listing(const LedMatrixModel& m) {
  return scanning(m) && (m.scan[HostScanListCr] & kScanListCrEn) && line_ns(m) != 0 && list_programmed(m) &&
         spi_shifting(m);
}

// The list's passes end at the trigger of each cycle's last line (its 24th
// byte leaves then): those in (from, to].
uint64_t passes_between(const LedMatrixModel& m, uint64_t from, uint64_t to) {
  const uint64_t cycle = line_ns(m) * kLedScanLines;
  const uint64_t first = m.started_ns + (kLedScanLines - 1) * line_ns(m);
  auto upto = [&](uint64_t t) { return t < first ? 0 : (t - first) / cycle + 1; };
  return to <= from ? 0 : upto(to) - upto(from);
}

uint32_t passes_at(const LedMatrixModel& m, uint64_t at) {
  if (!listing(m) || at < m.counted_ns) return m.passes;
  return m.passes + static_cast<uint32_t>(passes_between(m, m.counted_ns, at));
}

// No event per pass: the passes since the last look are counted when
// anything looks (a register, the interrupt, the image), and the rows are
// those the table holds then.
void count_passes(LedMatrixModel& m) {
  const uint64_t now = now_ns();
  const uint64_t passes = listing(m) ? passes_between(m, m.counted_ns, now) : 0;
  m.counted_ns = now;
  if (passes == 0) return;
  // After its first pass the list runs on only through its entry; without
  // one the channel stops at the end of the block.
  const bool linked = list_linked(m);
  const volatile uint8_t* source = m.list_src;
  if (m.passes > 0 && linked) source = reinterpret_cast<const volatile uint8_t*>(*m.list_node);
  const uint64_t taken = linked ? passes : 1;
  if (!linked) m.scan[HostScanListCr] &= ~kScanListCrEn;
  std::array<uint8_t, kLedScanLines> rows{};
  size_t length = std::min<size_t>(m.scan[HostScanListLen], kLedScanLines);
  rows.fill(kRowBlank);
  for (size_t i = 0; i < length && source != nullptr; ++i) rows[i] = source[i];
  for (size_t i = 0; i < length; ++i) m.shifted[rows[i]] += taken;
  if (rows != m.rows) ++m.changes;
  m.rows = rows;
  m.passes += static_cast<uint32_t>(taken);
  if (m.first_lit_pass == 0) {
    for (uint8_t r : rows) {
      if (led_matrix_model_lit_line(r) >= 0) m.first_lit_pass = m.passes;
    }
  }
  m.scan[HostScanListSr] |= kScanListSrTcF;
}

// Once a transfer: not while the stream runs.
void publish(LedMatrixModel& m) {
  if (host_chip_octospi_draining() || m.changes == m.published) return;
  m.published = m.changes;
  host_display_changed();
}

// Everything the model owes up to now: the wire's drains and the passes.
void catch_up(LedMatrixModel& m) {
  host_chip_octospi_settle();
  count_passes(m);
  publish(m);
}

// The first compare of a line after `t`.
uint64_t compare_after(const LedMatrixModel& m, uint64_t t) {
  const uint64_t period = line_ns(m);
  const uint64_t first = m.started_ns + m.scan[HostScanCcr1] * period / (m.scan[HostScanArr] + 1ull);
  return t < first ? first : first + ((t - first) / period + 1) * period;
}

// A compare that was due when its interrupt went off is no event: it sets
// its flag when something looks after its moment.
void compare_flag(LedMatrixModel& m) {
  if (m.compare_flag_ns == 0 || now_ns() < m.compare_flag_ns) return;
  m.compare_flag_ns = 0;
  if (scanning(m)) m.scan[HostScanSr] |= kScanSrCc1If;
}

void schedule(LedMatrixModel& m);

void on_pass(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<LedMatrixModel*>(context);
  ++m.wakes;
  m.pass_set = false;
  catch_up(m);
  irq_update(m);
  schedule(m);
}

void on_compare(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<LedMatrixModel*>(context);
  ++m.wakes;
  m.compare_set = false;
  catch_up(m);
  if (!scanning(m)) return;
  m.scan[HostScanSr] |= kScanSrCc1If;
  irq_update(m);
  schedule(m);
}

void schedule(LedMatrixModel& m) {
  if (!scanning(m) || line_ns(m) == 0) return;
  // A pass is an event only while its interrupt is enabled.
  if (!m.pass_set && listing(m) && (m.scan[HostScanListCr] & kScanListCrTcIe)) {
    m.pass_id = kernel_clock_schedule(next_at(m, kLedScanLines - 1, 0), on_pass, &m);
    m.pass_set = true;
  }
  if (!m.compare_set && (m.scan[HostScanDier] & kScanDierCc1Ie) && !(m.scan[HostScanSr] & kScanSrCc1If)) {
    // The compare that was due when the interrupt went off, if it has not come.
    m.compare_at_ns = m.compare_flag_ns != 0 ? m.compare_flag_ns : compare_after(m, now_ns());
    m.compare_flag_ns = 0;
    m.compare_id = kernel_clock_schedule(m.compare_at_ns, on_compare, &m);
    m.compare_set = true;
  }
}

void cancel(LedMatrixModel& m) {
  if (m.pass_set) kernel_clock_cancel(m.pass_id);
  if (m.compare_set) kernel_clock_cancel(m.compare_id);
  m.pass_set = m.compare_set = false;
  m.compare_flag_ns = 0;
}

uint32_t scan_read(void* model, uint32_t reg) {
  auto& m = *static_cast<LedMatrixModel*>(model);
  catch_up(m);
  compare_flag(m);
  return reg < HostScanRegCount ? m.scan[reg] : 0;
}

void scan_write(void* model, uint32_t reg, uint32_t value) {
  auto& m = *static_cast<LedMatrixModel*>(model);
  if (reg >= HostScanRegCount) return;
  catch_up(m);
  compare_flag(m);
  if (reg == HostScanListFcr) {
    m.scan[HostScanListSr] &= ~value;
  } else if (reg == HostScanListSrc || reg == HostScanListNode || reg == HostScanListDest) {
    // Only an address names the table, the entry or the destination.
    if (reg == HostScanListSrc) m.list_src = nullptr;
    if (reg == HostScanListNode) m.list_node = nullptr;
    if (reg == HostScanListDest) m.list_dest = nullptr;
  } else if (reg == HostScanSpiTxdr) {
    if (spi_shifting(m)) {
      if (m.first_shifted < 0) m.first_shifted = static_cast<uint8_t>(value);
      ++m.shifted[static_cast<uint8_t>(value)];
    }
  } else if (reg == HostScanSr) {
    m.scan[HostScanSr] &= value;
  } else {
    bool was = scanning(m);
    m.scan[reg] = value;
    if (reg == HostScanCr1 && !was && scanning(m)) m.started_ns = m.counted_ns = now_ns();
    if (reg == HostScanCr1 && !scanning(m)) {
      cancel(m);
      m.rows.fill(kRowBlank);
      ++m.changes;
    }
    if (reg == HostScanListCr && !(listing(m) && (value & kScanListCrTcIe)) && m.pass_set) {
      kernel_clock_cancel(m.pass_id);
      m.pass_set = false;
    }
    if (reg == HostScanDier && !(value & kScanDierCc1Ie) && m.compare_set) {
      kernel_clock_cancel(m.compare_id);
      m.compare_set = false;
      m.compare_flag_ns = m.compare_at_ns;
    }
  }
  irq_update(m);
  schedule(m);
  publish(m);
}

void scan_write_address(void* model, uint32_t reg, const volatile void* address) {
  auto& m = *static_cast<LedMatrixModel*>(model);
  if (reg == HostScanListSrc) m.list_src = static_cast<const volatile uint8_t*>(address);
  if (reg == HostScanListNode) m.list_node = static_cast<const volatile uintptr_t*>(address);
  if (reg == HostScanListDest) m.list_dest = address;
}

constexpr HostPeripheralOps kScanOps{scan_read, scan_write, scan_write_address};

// The board's decoders: bit 0, bit 1 and bit 6 each enable one 3-to-8
// decoder whose address is bits 4, 3, 2 (bit 4 lowest); bit 5 blanks.
int decode(uint8_t row) {
  if (row & 0x20) return -1;
  int address = ((row >> 4) & 1) | (((row >> 3) & 1) << 1) | (((row >> 2) & 1) << 2);
  int enables = (row & 1) + ((row >> 1) & 1) + ((row >> 6) & 1);
  if (enables != 1) return -1;  // none, or two decoders fighting: nothing lit
  if (row & 1) return address == 0 ? 23 : address - 1;
  if (row & 2) return 7 + address;
  return 15 + address;
}

// The colour value whose gamma entry at `scale` is `grey`: the smallest v
// with scale * (v / 255)^(1 / 0.35) >= grey, so every value the table can
// tell apart comes back as itself.
struct UndoGamma {
  std::array<uint32_t, 256> forward{};
  explicit UndoGamma(uint32_t scale) {
    for (int v = 0; v < 256; ++v) {
      forward[v] =
          static_cast<uint32_t>(static_cast<float>(scale) * std::pow(static_cast<float>(v) / 255.0f, 1.0f / 0.35f));
    }
  }
  uint8_t operator()(uint16_t grey) const {
    if (grey == 0) return 0;
    return static_cast<uint8_t>(std::lower_bound(forward.begin(), forward.end(), uint32_t{grey}) - forward.begin() -
                                (forward[255] < grey ? 1 : 0));
  }
};

// The tables of every brightness 0..100, each rising with the colour value.
using GammaTables = std::array<std::array<uint32_t, 256>, 101>;
const GammaTables& gamma_tables() {
  static const GammaTables* tables = [] {
    auto* t = new GammaTables;
    for (uint32_t b = 0; b <= 100; ++b) (*t)[b] = UndoGamma(b * 65535u / 100u).forward;
    return t;
  }();
  return *tables;
}

// The greys of the lit lines, each value once, in order.
std::vector<uint16_t> lit_greys(const LedMatrixModel& m) {
  std::vector<uint16_t> greys;
  if (!m.enabled || !scanning(m)) return greys;
  for (int slot = 0; slot < kLedScanLines; ++slot) {
    if (decode(m.rows[slot]) < 0) continue;
    for (int channel = 0; channel < kLedChannels; ++channel) {
      for (uint16_t g : m.grey[slot * kLedChannels + channel]) {
        if (g != 0) greys.push_back(g);
      }
    }
  }
  std::sort(greys.begin(), greys.end());
  greys.erase(std::unique(greys.begin(), greys.end()), greys.end());
  return greys;
}

void make_image(LedMatrixModel& m, uint32_t full_scale) {
  m.image.assign(kLedMatrixWidth * kLedMatrixHeight * 3, 0);
  m.image_changes = m.changes;
  m.image_scale = full_scale;
  m.image_made = true;
  if (!m.enabled || !scanning(m) || full_scale == 0) return;
  const UndoGamma undo(full_scale);
  for (int slot = 0; slot < kLedScanLines; ++slot) {
    int line = decode(m.rows[slot]);
    if (line < 0) continue;
    for (int channel = 0; channel < kLedChannels; ++channel) {
      int y = channel < 8 ? 15 - channel : channel - 8;
      for (int chip = 0; chip < kLedChips; ++chip) {
        // Chips 0..2 take the third pixel of a group (columns 0..23), each
        // triple's chips the pixel's third, second and first byte.
        int k = 2 - chip / 3;
        int byte = 2 - chip % 3;
        int x = line + 48 - 24 * k;
        m.image[(x + kLedMatrixWidth * y) * 3 + byte] = undo(m.grey[slot * kLedChannels + channel][chip]);
      }
    }
  }
}

}  // namespace

HostPeripheral host_chip_front_scan{&kScanOps, nullptr};

LedMatrixModel* led_matrix_model_alloc() { return new LedMatrixModel; }

void led_matrix_model_free(LedMatrixModel* model) {
  if (model->attached) led_matrix_model_attach(model, false);
  delete model;
}

void led_matrix_model_attach(LedMatrixModel* model, bool attached) {
  ChipLock lock(chip_mutex());
  if (model->attached) cancel(*model);
  *model = LedMatrixModel{};
  model->rows.fill(kRowBlank);
  model->attached = attached;
  host_chip_octospi_attach(attached ? &kWireOps : nullptr, model);
  host_chip_front_scan.model = attached ? model : nullptr;
}

int led_matrix_model_lit_line(uint8_t row_byte) { return decode(row_byte); }

std::vector<uint8_t> led_matrix_model_image(LedMatrixModel* model, uint32_t full_scale) {
  ChipLock lock(chip_mutex());
  LedMatrixModel& m = *model;
  catch_up(m);
  flush(m);
  // Made again only when something that shows changed.
  if (!m.image_made || m.image_changes != m.changes || m.image_scale != full_scale) make_image(m, full_scale);
  return m.image;
}

// Models' state is read under the chip's lock.
template <class F>
auto locked(LedMatrixModel* model, F read) {
  ChipLock lock(chip_mutex());
  catch_up(*model);
  flush(*model);
  return read();
}

static int brightness_of(const std::vector<uint16_t>& greys);

int led_matrix_model_brightness(LedMatrixModel* model) {
  return locked(model, [&] {
    LedMatrixModel& m = *model;
    // A view asks at every look: worked out again only when what shows changed.
    if (!m.brightness_made || m.brightness_changes != m.changes || m.brightness_decodes != m.decodes ||
        m.brightness_enabled != m.enabled || m.brightness_scanning != scanning(m)) {
      m.brightness = brightness_of(lit_greys(m));
      m.brightness_changes = m.changes;
      m.brightness_decodes = m.decodes;
      m.brightness_enabled = m.enabled;
      m.brightness_scanning = scanning(m);
      m.brightness_made = true;
    }
    return m.brightness;
  });
}

static int brightness_of(const std::vector<uint16_t>& greys) {
  if (greys.empty()) return -1;
  // A grey at a table's top is a full colour value there: the table that has
  // it there and every other grey is the one (a few greys fit many tables).
  int largest = -1;
  for (int b = 100; b > 0; --b) {
    const auto& table = gamma_tables()[b];
    const bool all = std::all_of(greys.begin(), greys.end(), [&](uint16_t g) {
      return std::binary_search(table.begin(), table.end(), uint32_t{g});
    });
    if (!all) continue;
    if (table[255] == greys.back()) return b;
    if (largest < 0) largest = b;
  }
  return largest;
}

uint16_t led_matrix_model_grey(LedMatrixModel* model, int chip, int line, int channel) {
  return locked(model, [&] { return model->grey[line * kLedChannels + channel][chip]; });
}
uint16_t led_matrix_model_config(LedMatrixModel* model, int chip, int reg) {
  return locked(model, [&] { return model->config[chip][reg - 1]; });
}
bool led_matrix_model_enabled(LedMatrixModel* model) {
  return locked(model, [&] { return model->enabled; });
}
uint32_t led_matrix_model_vsyncs(LedMatrixModel* model) {
  return locked(model, [&] { return model->vsyncs; });
}
uint32_t led_matrix_model_latches(LedMatrixModel* model) {
  return locked(model, [&] { return model->latches; });
}
uint32_t led_matrix_model_errors(LedMatrixModel* model) {
  return locked(model, [&] { return model->errors; });
}
std::array<uint8_t, kLedScanLines> led_matrix_model_rows(LedMatrixModel* model) {
  return locked(model, [&] { return model->rows; });
}
uint32_t led_matrix_model_passes(LedMatrixModel* model) {
  return locked(model, [&] { return model->passes; });
}
uint32_t led_matrix_model_first_lit_pass(LedMatrixModel* model) {
  return locked(model, [&] { return model->first_lit_pass; });
}
uint32_t led_matrix_model_transfers(LedMatrixModel* model) {
  return locked(model, [&] { return model->transfers; });
}
std::vector<uint32_t> led_matrix_model_transfer_passes(LedMatrixModel* model) {
  return locked(model, [&] { return latest(model->transfer_passes); });
}
std::vector<uint64_t> led_matrix_model_transfer_starts_ns(LedMatrixModel* model) {
  return locked(model, [&] { return latest(model->transfer_starts_ns); });
}

LedScanPulse led_matrix_model_latch(LedMatrixModel* model) {
  return locked(model, [&]() -> LedScanPulse {
    const uint32_t* r = model->scan;
    const uint64_t tick_ps = (r[HostScanPsc] + 1ull) * 1'000'000'000'000ull / kTimerHz;
    const uint64_t counts = r[HostScanArr] + 1ull;
    const LedScanPulse still{counts * tick_ps, 0};
    const uint32_t mode = r[HostScanCcmr1] >> kScanCcmrOc2mShift & kScanOcModeMask;
    if (!scanning(*model) || !(r[HostScanBdtr] & kScanBdtrMoe) || !(r[HostScanCcer] & kScanCcerCc2E) ||
        mode != kScanOcPwm1) {
      return still;
    }
    // PWM mode 1: the reference is active while the count is below the compare.
    const uint64_t active = std::min<uint64_t>(r[HostScanCcr2], counts);
    const uint64_t high = (r[HostScanCcer] & kScanCcerCc2P) ? counts - active : active;
    return {counts * tick_ps, high * tick_ps};
  });
}

LedScanBurst led_matrix_model_gclk(LedMatrixModel* model) {
  return locked(model, [&]() -> LedScanBurst {
    const uint32_t* r = model->scan;
    const uint64_t tick_ps = (r[HostScanGclkPsc] + 1ull) * 1'000'000'000'000ull / kTimerHz;
    const uint64_t counts = r[HostScanGclkArr] + 1ull;
    // Started by each line's update event through TIM5's trigger output,
    // seen on channel 4's complementary output (the reference itself, with
    // its polarity).
    const bool triggered = scanning(*model) && (r[HostScanCr2] & kScanCr2MmsMask) == kScanCr2MmsUpdate &&
                           (r[HostScanGclkSmcr] & kScanSmcrSmsMask) == kScanSmcrSmsTrigger &&
                           (r[HostScanGclkSmcr] & kScanSmcrTsMask) == kScanSmcrTsTim5;
    const uint32_t mode = r[HostScanGclkCcmr2] >> kScanCcmrOc2mShift & kScanOcModeMask;
    const bool output =
        (r[HostScanGclkBdtr] & kScanBdtrMoe) && (r[HostScanGclkCcer] & kScanCcerCc4Ne) && mode == kScanOcPwm1;
    if (!triggered || !output || counts < 2) return {0, counts * tick_ps, 0};
    const uint64_t active = std::min<uint64_t>(r[HostScanGclkCcr4], counts);
    const uint64_t high = (r[HostScanGclkCcer] & kScanCcerCc4Np) ? counts - active : active;
    // One-pulse mode stops after the repetitions; otherwise the timer runs
    // on through the line, and a trigger while it runs changes nothing.
    const uint64_t line_ps = (r[HostScanPsc] + 1ull) * (r[HostScanArr] + 1ull) * 1'000'000'000'000ull / kTimerHz;
    const uint64_t fit = line_ps / (counts * tick_ps);
    const uint64_t pulses = (r[HostScanGclkCr1] & kScanCr1Opm) ? r[HostScanGclkRcr] + 1ull : fit;
    return {static_cast<uint32_t>(pulses), counts * tick_ps, high * tick_ps};
  });
}

int led_matrix_model_first_shifted(LedMatrixModel* model) {
  return locked(model, [&] { return model->first_shifted; });
}
uint64_t led_matrix_model_shifted(LedMatrixModel* model, uint8_t byte) {
  return locked(model, [&] { return model->shifted[byte]; });
}
uint64_t led_matrix_model_shifted_total(LedMatrixModel* model) {
  return locked(model, [&] {
    uint64_t total = 0;
    for (uint64_t n : model->shifted) total += n;
    return total;
  });
}
uint32_t led_matrix_model_changes(LedMatrixModel* model) {
  return locked(model, [&] { return model->changes; });
}
uint32_t led_matrix_model_decodes(LedMatrixModel* model) {
  return locked(model, [&] { return model->decodes; });
}
uint32_t led_matrix_model_wakes(LedMatrixModel* model) {
  return locked(model, [&] { return model->wakes + host_chip_octospi_wakes(); });
}

void led_matrix_model_decode_stream(LedMatrixModel* model, const uint8_t* bytes, size_t size) {
  ChipLock lock(chip_mutex());
  flush(*model);
  wire_bytes(*model, bytes, size);
  end_command(*model);
  model->last_cyclic = false;
}

void led_matrix_model_set_stalled(LedMatrixModel*, bool stalled) { host_chip_octospi_set_stalled(stalled); }
