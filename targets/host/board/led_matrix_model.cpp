#include "board/led_matrix_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "board/host_board_chip.h"
#include "board/host_display_changes.h"
#include "soc/host_chip_model.h"

using namespace host_chip_detail;

namespace {

constexpr size_t kMaxPending = 1u << 16;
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
static_assert(kLedScanLines == kHostScanLines, "a row-select byte a scan line");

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
  const HostBoardChip* chip = nullptr;  // where it is wired; null: off the board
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
  // What the row shift registers took: the first byte, and every byte by value.
  int first_shifted = -1;
  std::array<uint64_t, 256> shifted{};
  std::array<uint8_t, kLedScanLines> rows{};  // the last pass's, a byte a line
  uint32_t first_lit_pass = 0;
  // Frame transfers: how many, and the latest ones' passes and starts.
  uint32_t transfers = 0;
  std::vector<uint32_t> transfer_passes;
  std::vector<uint64_t> transfer_starts_ns;
  uint64_t stream_start_ns = 0;
  uint32_t changes = 0;
  uint32_t published = 0;  // the changes the views were told of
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
    keep_latest(m.transfer_passes, host_chip_scan_passes_at(at));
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

// ---- The row shift registers ----

// TIM5 counts: the lines are scanned.
bool scanning(const LedMatrixModel& m) { return m.chip != nullptr && host_chip_scan_running(); }

// Once a transfer: not while the stream runs.
void publish(LedMatrixModel& m) {
  if (host_chip_octospi_draining() || m.changes == m.published) return;
  m.published = m.changes;
  host_display_changed();
}

// Everything the model owes up to now: the wire's drains and the passes.
// Attached, the row scan's catch-up does it all (rows_catch_up settles the
// wire first, rows_settled publishes).
void catch_up(LedMatrixModel& m) {
  if (m.chip != nullptr) return host_chip_scan_settle();
  host_chip_octospi_settle();
  publish(m);
}

// What SPI2's lines carry to the row shift registers.
void rows_catch_up(void*) { host_chip_octospi_settle(); }

void rows_shifted(void* context, uint8_t byte) {
  auto& m = *static_cast<LedMatrixModel*>(context);
  if (m.first_shifted < 0) m.first_shifted = byte;
  ++m.shifted[byte];
}

// Each pass shifts the table through, a byte a line: the rows are the table
// as the list read it last (without one, blank).
void rows_passes(void* context, const uint8_t* table, size_t size, uint64_t count, uint32_t passes) {
  auto& m = *static_cast<LedMatrixModel*>(context);
  std::array<uint8_t, kLedScanLines> rows{};
  size = std::min<size_t>(size, kLedScanLines);
  rows.fill(kRowBlank);
  for (size_t i = 0; i < size && table != nullptr; ++i) rows[i] = table[i];
  for (size_t i = 0; i < size; ++i) m.shifted[rows[i]] += count;
  if (rows != m.rows) ++m.changes;
  m.rows = rows;
  if (m.first_lit_pass == 0) {
    for (uint8_t r : rows) {
      if (led_matrix_model_lit_line(r) >= 0) m.first_lit_pass = passes;
    }
  }
}

void rows_stopped(void* context) {
  auto& m = *static_cast<LedMatrixModel*>(context);
  m.rows.fill(kRowBlank);
  ++m.changes;
}

void rows_settled(void* context) { publish(*static_cast<LedMatrixModel*>(context)); }

constexpr HostScanWireOps kRowOps{rows_catch_up, rows_shifted, rows_passes, rows_stopped, rows_settled};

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

LedMatrixModel* led_matrix_model_alloc() { return new LedMatrixModel; }

void led_matrix_model_free(LedMatrixModel* model) {
  if (model->chip != nullptr) led_matrix_model_attach(model, nullptr);
  delete model;
}

void led_matrix_model_attach(LedMatrixModel* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  const HostBoardChip* wiring = chip != nullptr ? chip : model->chip;
  *model = LedMatrixModel{};
  model->rows.fill(kRowBlank);
  model->chip = chip;
  if (wiring == nullptr) return;
  // The column drivers on the row's bus, the row shift registers on its second.
  host_chip_octospi_attach(wiring->bus, chip != nullptr ? &kWireOps : nullptr, model);
  host_chip_scan_attach(wiring->aux_bus, chip != nullptr ? &kRowOps : nullptr, model);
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

static int brightness_of(const std::vector<uint16_t>& greys, int last);

int led_matrix_model_brightness(LedMatrixModel* model) {
  return locked(model, [&] {
    LedMatrixModel& m = *model;
    // A view asks at every look: worked out again only when what shows changed.
    if (!m.brightness_made || m.brightness_changes != m.changes || m.brightness_decodes != m.decodes ||
        m.brightness_enabled != m.enabled || m.brightness_scanning != scanning(m)) {
      m.brightness = brightness_of(lit_greys(m), m.brightness);
      m.brightness_changes = m.changes;
      m.brightness_decodes = m.decodes;
      m.brightness_enabled = m.enabled;
      m.brightness_scanning = scanning(m);
      m.brightness_made = true;
    }
    return m.brightness;
  });
}

static int brightness_of(const std::vector<uint16_t>& greys, int last) {
  if (greys.empty()) return -1;
  auto all_in = [&](const std::array<uint32_t, 256>& table) {
    return std::all_of(greys.begin(), greys.end(),
                       [&](uint16_t g) { return std::binary_search(table.begin(), table.end(), uint32_t{g}); });
  };
  // A grey at a table's top is a full colour value there: the table that has
  // it there and every other grey is the one (a few greys fit many tables).
  // Each table's top is its own, so the last answer holds while it fits.
  if (last > 0 && gamma_tables()[last][255] == greys.back() && all_in(gamma_tables()[last])) return last;
  int largest = -1;
  for (int b = 100; b > 0; --b) {
    const auto& table = gamma_tables()[b];
    if (!all_in(table)) continue;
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
  return locked(model, [] { return host_chip_scan_passes(); });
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
  return locked(model, [] {
    const HostScanPulse p = host_chip_scan_latch();
    return LedScanPulse{p.period_ps, p.high_ps};
  });
}

LedScanBurst led_matrix_model_gclk(LedMatrixModel* model) {
  return locked(model, [] {
    const HostScanBurst b = host_chip_scan_gclk();
    return LedScanBurst{b.pulses, b.period_ps, b.high_ps};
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
  return locked(model, [] { return host_chip_scan_wakes() + host_chip_octospi_wakes(); });
}

void led_matrix_model_decode_stream(LedMatrixModel* model, const uint8_t* bytes, size_t size) {
  ChipLock lock(chip_mutex());
  flush(*model);
  wire_bytes(*model, bytes, size);
  end_command(*model);
  model->last_cyclic = false;
}

void led_matrix_model_set_stalled(LedMatrixModel*, bool stalled) { host_chip_octospi_set_stalled(stalled); }
