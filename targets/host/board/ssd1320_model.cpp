#include "board/ssd1320_model.h"

#include <algorithm>
#include <array>

#include "board/host_board_chip.h"
#include "board/host_display_changes.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_spi.h"

using namespace host_chip_detail;

namespace {

constexpr int kColumns = 80;  // bytes a RAM row
constexpr int kRows = 160;
constexpr int kComCount = 160;
constexpr int kPanelFirstCom = 40;
constexpr uint64_t kFrPulseNs = 100'000;

// Each command's parameter count; -1: not a command of this chip.
constexpr std::array<int8_t, 256> kParameters = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c : {0xA0, 0xA1, 0xA4, 0xA5, 0xA6, 0xA7, 0xAE, 0xAF, 0xC0, 0xC8, 0xBF, 0xE3}) t[c] = 0;
  for (int c : {0x20, 0x81, 0xA2, 0xA8, 0xAB, 0xAD, 0xBC, 0xD3, 0xD5, 0xD9, 0xDA, 0xDB, 0xFD}) t[c] = 1;
  t[0x21] = 2;
  t[0x22] = 2;
  t[0xD8] = 3;
  t[0xBE] = 15;
  return t;
}();

}  // namespace

struct Ssd1320Model {
  const HostBoardChip* chip = nullptr;  // where it is wired; null: off the board
  std::array<uint8_t, kColumns * kRows> ram{};
  // Settings, at their reset values.
  uint8_t contrast = 0x80;
  bool display_on = false;
  uint8_t entire = 0xA4;  // A4 follows the RAM, A5 all on
  bool inverse = false;
  bool segment_remap = false;
  bool com_remap = false;
  uint8_t start_line = 0;
  uint8_t offset = 0;
  uint8_t mux = 159;
  uint8_t clock = 0x00;      // D5: divider - 1 (low nibble), oscillator (high nibble)
  uint8_t precharge = 0x22;  // D9: phase 1 (low nibble), phase 2 (high nibble)
  uint8_t addressing = 0;    // 0 horizontal, 1 vertical
  uint8_t col_start = 0, col_end = kColumns - 1, row_start = 0, row_end = kRows - 1;
  uint8_t col = 0, row = 0;
  // The command being received.
  std::vector<uint8_t> pending;
  int wanted = 0;
  std::vector<uint8_t> commands;
  uint32_t errors = 0;
  // The frame signal: each edge timed from the one before on the panel's
  // clock; a clock entry waits for the next only while the pin is heard.
  uint64_t fr_id = 0;
  bool fr_set = false;      // an entry waits for fr_next_ns
  bool fr_running = false;  // an edge comes at fr_next_ns
  bool fr_heard = false;
  bool fr_high = false;
  uint32_t frames = 0;
  uint64_t fr_rise_ns = 0;
  uint64_t fr_next_ns = 0;
  bool in_burst = false;  // RAM bytes since the last command byte
  uint32_t torn_writes = 0;
  // What may have changed the picture, and how much of it the views know.
  uint32_t changes = 0, published = 0;
  std::vector<uint8_t> image;  // as of image_changes
  uint32_t image_changes = 0;
  bool image_made = false;
};

namespace {

bool supplied(const Ssd1320Model& m) { return m.chip != nullptr && host_chip_pin_level(m.chip->supply); }
bool showing(const Ssd1320Model& m) { return m.display_on && supplied(m); }

uint64_t frame_ns(const Ssd1320Model& m) {
  // The oscillator steps 60 kHz a setting from 900 kHz; one row takes the
  // two pre-charge phases and 34 clocks of grey-scale drive.
  uint64_t osc_hz = 900'000 + 60'000 * (m.clock >> 4);
  uint64_t divider = (m.clock & 0x0F) + 1u;
  uint64_t row_clocks = (m.precharge & 0x0F) + (m.precharge >> 4) + 34u;
  uint64_t rows = m.mux + 1u;
  return divider * row_clocks * rows * 1'000'000'000 / osc_hz;
}

// In virtual time an edge is timed from where its entry ran, as the
// recorded runs have it, and an entry waits for every edge. In real time,
// where an entry runs as late as the host wakes, each edge is timed from the
// one before, so the pin can be worked out while nothing hears it and the
// processor sleeps through the panel's frames.
bool fr_lazy() { return !kernel_clock_is_virtual(); }

uint64_t fr_edge_ns(const Ssd1320Model& m) { return fr_lazy() ? m.fr_next_ns : now_ns(); }

// The edge at fr_next_ns, and the time of the one after.
void fr_edge(Ssd1320Model& m) {
  if (!m.fr_high && showing(m)) {
    m.fr_high = true;
    ++m.frames;
    m.fr_rise_ns = fr_edge_ns(m);
    host_chip_pin_drive(m.chip->interrupt, HostPinHigh);
  } else if (m.fr_high) {
    m.fr_high = false;
    host_chip_pin_drive(m.chip->interrupt, HostPinLow);
  }
  if (!m.fr_high && !showing(m)) {
    m.fr_running = false;
    return;
  }
  m.fr_next_ns = fr_edge_ns(m) + (m.fr_high ? kFrPulseNs : frame_ns(m) - kFrPulseNs);
}

void on_fr(void* context);

void arm_fr(Ssd1320Model& m) {
  if (!m.fr_running || !m.fr_heard || m.fr_set) return;
  m.fr_id = kernel_clock_schedule(m.fr_next_ns, on_fr, &m);
  m.fr_set = true;
}

void on_fr(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Ssd1320Model*>(context);
  m.fr_set = false;
  if (m.chip == nullptr) return;
  fr_edge(m);
  arm_fr(m);
}

// Unheard, the edges are worked out when the pin or the panel is looked at,
// up to where an entry would have run: the first two one by one (an EXTI
// line latches them while masked), the whole frames after them at once.
void catch_up_fr(Ssd1320Model& m) {
  if (m.fr_heard || !m.fr_running) return;
  const uint64_t due = kernel_clock_due_ns();
  for (int edges = 0; m.fr_running && m.fr_next_ns <= due; ++edges) {
    if (edges >= 2 && !m.fr_high) {
      const uint64_t period = frame_ns(m);
      const uint64_t skipped = (due - m.fr_next_ns) / period;
      m.frames += static_cast<uint32_t>(skipped);
      m.fr_next_ns += skipped * period;
    }
    fr_edge(m);
  }
}

// Before and after whatever may read the pin or change who hears it.
void follow_fr(void* context) {
  auto& m = *static_cast<Ssd1320Model*>(context);
  if (m.chip == nullptr) return;
  catch_up_fr(m);
  const bool heard = !fr_lazy() || host_chip_pin_heard(m.chip->interrupt);
  if (heard == m.fr_heard) return;
  m.fr_heard = heard;
  if (heard) {
    arm_fr(m);
  } else if (m.fr_set) {
    kernel_clock_cancel(m.fr_id);
    m.fr_set = false;
  }
}

// FR runs while the panel shows: high for a short stretch at each frame's
// start.
void start_fr(Ssd1320Model& m) {
  if (m.fr_running || (!m.fr_high && !showing(m))) return;
  m.fr_running = true;
  m.fr_next_ns = now_ns() + (m.fr_high ? kFrPulseNs : frame_ns(m) - kFrPulseNs);
  arm_fr(m);
}

void stop_fr(Ssd1320Model& m) {
  if (m.fr_set) kernel_clock_cancel(m.fr_id);
  m.fr_set = false;
  m.fr_running = false;
  m.fr_high = false;
}

void execute(Ssd1320Model& m) {
  const std::vector<uint8_t>& p = m.pending;
  switch (p[0]) {
    case 0x20: m.addressing = p[1] & 1; break;
    case 0x21:
      m.col_start = std::min<uint8_t>(p[1], kColumns - 1);
      m.col_end = std::min<uint8_t>(p[2], kColumns - 1);
      m.col = m.col_start;
      break;
    case 0x22:
      m.row_start = std::min<uint8_t>(p[1], kRows - 1);
      m.row_end = std::min<uint8_t>(p[2], kRows - 1);
      m.row = m.row_start;
      break;
    case 0x81: m.contrast = p[1]; break;
    case 0xA0:
    case 0xA1: m.segment_remap = p[0] == 0xA1; break;
    case 0xA2: m.start_line = p[1] % kComCount; break;
    case 0xA4:
    case 0xA5: m.entire = p[0]; break;
    case 0xA6:
    case 0xA7: m.inverse = p[0] == 0xA7; break;
    case 0xA8: m.mux = std::max<uint8_t>(std::min<uint8_t>(p[1], kComCount - 1), 15); break;
    case 0xAE:
    case 0xAF: m.display_on = p[0] == 0xAF; break;
    case 0xC0:
    case 0xC8: m.com_remap = p[0] == 0xC8; break;
    case 0xD3: m.offset = p[1] % kComCount; break;
    case 0xD5: m.clock = p[1]; break;
    case 0xD9: m.precharge = p[1]; break;
    default: break;  // analogue settings: no effect on the image
  }
  if (!m.display_on) stop_fr(m);
  start_fr(m);
}

// The command log keeps the latest bytes only: every frame sent adds its
// window commands.
constexpr size_t kCommandsKept = 64 * 1024;

void command_byte(Ssd1320Model& m, uint8_t byte) {
  ++m.changes;
  if (m.commands.size() >= 2 * kCommandsKept) {
    m.commands.erase(m.commands.begin(), m.commands.end() - static_cast<ptrdiff_t>(kCommandsKept - 1));
  }
  m.commands.push_back(byte);
  if (m.wanted > 0) {
    m.pending.push_back(byte);
    --m.wanted;
  } else {
    int count = kParameters[byte];
    if (count < 0) {
      ++m.errors;
      return;
    }
    m.pending.assign(1, byte);
    m.wanted = count;
  }
  if (m.wanted == 0) execute(m);
}

void data_byte(Ssd1320Model& m, uint8_t byte) {
  if (m.wanted > 0) {
    // Data in the middle of a command: the command is lost.
    ++m.errors;
    m.wanted = 0;
  }
  // A write must start in the first half of a frame after FR rose, ahead
  // of the panel's read-out; one starting later runs into the rows being read.
  if (!m.in_burst && showing(m) && m.frames > 0 && now_ns() - m.fr_rise_ns > frame_ns(m) / 2) ++m.torn_writes;
  m.in_burst = true;
  m.ram[m.row * kColumns + m.col] = byte;
  ++m.changes;
  auto step = [](uint8_t& v, uint8_t start, uint8_t end) {
    bool wrapped = v >= end;
    v = wrapped ? start : static_cast<uint8_t>(v + 1);
    return wrapped;
  };
  if (m.addressing == 0) {
    if (step(m.col, m.col_start, m.col_end)) step(m.row, m.row_start, m.row_end);
  } else {
    if (step(m.row, m.row_start, m.row_end)) step(m.col, m.col_start, m.col_end);
  }
}

void on_frame(void* context, uint16_t value, bool data) {
  auto& m = *static_cast<Ssd1320Model*>(context);
  catch_up_fr(m);
  auto byte = static_cast<uint8_t>(value);
  if (data) {
    data_byte(m, byte);
  } else {
    m.in_burst = false;
    command_byte(m, byte);
  }
}

// Told once a transfer, when the chip select rises, not once a byte.
void publish(Ssd1320Model& m) {
  if (m.changes == m.published) return;
  m.published = m.changes;
  host_display_changed();
}

void on_select(void* context, bool selected) {
  if (!selected) publish(*static_cast<Ssd1320Model*>(context));
}

void on_supply(HostPin, bool, void* context) {
  auto& m = *static_cast<Ssd1320Model*>(context);
  catch_up_fr(m);
  ++m.changes;
  publish(m);
  if (!showing(m)) {
    if (m.fr_high) host_chip_pin_drive(m.chip->interrupt, HostPinLow);
    stop_fr(m);
  }
  start_fr(m);
}

// The rest of a run of RAM bytes: only a run's first byte looks at the time.
void on_data_run(void* context, const uint16_t* values, size_t count) {
  auto& m = *static_cast<Ssd1320Model*>(context);
  catch_up_fr(m);
  size_t i = 0;
  // Past the run's first byte, a stretch along a row in horizontal
  // addressing goes in as one, as data_byte would put it byte by byte.
  while (i < count) {
    if (i == 0 || m.addressing != 0 || m.col < m.col_start || m.col > m.col_end) {
      data_byte(m, static_cast<uint8_t>(values[i++]));
      continue;
    }
    const size_t room = static_cast<size_t>(m.col_end - m.col) + 1;
    const size_t n = std::min(room, count - i);
    uint8_t* at = &m.ram[m.row * kColumns + m.col];
    for (size_t j = 0; j < n; ++j) at[j] = static_cast<uint8_t>(values[i + j]);
    i += n;
    m.changes += static_cast<uint32_t>(n);
    if (n < room) {
      m.col = static_cast<uint8_t>(m.col + n);
    } else {
      m.col = m.col_start;
      m.row = m.row >= m.row_end ? m.row_start : static_cast<uint8_t>(m.row + 1);
    }
  }
}

const HostSpiDeviceOps kOps{on_select, on_frame, on_data_run};

uint8_t pixel(const Ssd1320Model& m, int x, int y) {
  if (x < 0 || x >= kSsd1320PanelWidth || y < 0 || y >= kSsd1320PanelHeight || !showing(m)) return 0;
  int com = kPanelFirstCom + y;
  if (m.com_remap) com = kComCount - 1 - com;
  // Only the multiplexed lines are driven, counted from the middle.
  int active = m.mux + 1;
  int first_active = (kComCount - active) / 2;
  if (com < first_active || com >= first_active + active) return 0;
  int ram_row = (com + m.start_line + m.offset) % kComCount;
  int segment = kSsd1320PanelWidth - 1 - x;  // the glass is mounted mirrored
  int p = m.segment_remap ? kSsd1320PanelWidth - 1 - segment : segment;
  uint8_t byte = m.ram[ram_row * kColumns + p / 2];
  // The even segment of a column byte is its low nibble, as the firmware packs it.
  uint8_t level = (p % 2 == 0) ? byte & 0x0F : byte >> 4;
  if (m.entire == 0xA5) level = 15;
  if (m.inverse) level = static_cast<uint8_t>(15 - level);
  return level;
}

}  // namespace

Ssd1320Model* ssd1320_model_alloc() { return new Ssd1320Model{}; }

void ssd1320_model_free(Ssd1320Model* model) {
  ssd1320_model_attach(model, nullptr);
  delete model;
}

void ssd1320_model_attach(Ssd1320Model* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  stop_fr(*model);
  if (const HostBoardChip* was = model->chip; was != nullptr && was != chip) {
    HostSpiDevice device{was->select, was->data_command, 3, 8, false};
    host_chip_spi_attach(was->bus, &device, nullptr, nullptr);
    host_chip_pin_watch(was->supply, nullptr, nullptr);
    host_chip_pin_follow(was->interrupt, nullptr, nullptr);
    host_chip_pin_drive(was->interrupt, HostPinRelease);
    model->chip = nullptr;
  }
  if (chip == nullptr) return;
  *model = Ssd1320Model{};
  model->chip = chip;
  HostSpiDevice device{chip->select, chip->data_command, 3, 8, false};
  host_chip_spi_attach(chip->bus, &device, &kOps, model);
  host_chip_pin_watch(chip->supply, on_supply, model);
  host_chip_pin_drive(chip->interrupt, HostPinLow);
  host_chip_pin_follow(chip->interrupt, follow_fr, model);
  model->fr_heard = !fr_lazy() || host_chip_pin_heard(chip->interrupt);
}

uint8_t ssd1320_model_pixel(Ssd1320Model* model, int x, int y) {
  ChipLock lock(chip_mutex());
  return pixel(*model, x, y);
}

std::vector<uint8_t> ssd1320_model_image(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  Ssd1320Model& m = *model;
  // Made again only after a command, a RAM write or a supply change.
  if (!m.image_made || m.image_changes != m.changes) {
    m.image.clear();
    m.image.reserve(kSsd1320PanelWidth * kSsd1320PanelHeight);
    for (int y = 0; y < kSsd1320PanelHeight; ++y) {
      for (int x = 0; x < kSsd1320PanelWidth; ++x) m.image.push_back(pixel(m, x, y));
    }
    m.image_changes = m.changes;
    m.image_made = true;
  }
  return m.image;
}

bool ssd1320_model_showing(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return showing(*model);
}

bool ssd1320_model_display_on(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return model->display_on;
}

uint8_t ssd1320_model_contrast(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return model->contrast;
}

uint8_t ssd1320_model_ram(Ssd1320Model* model, int column, int row) {
  ChipLock lock(chip_mutex());
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows) return 0;
  return model->ram[row * kColumns + column];
}

std::vector<uint8_t> ssd1320_model_commands(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return model->commands;
}

void ssd1320_model_clear_commands(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  model->commands.clear();
}

uint32_t ssd1320_model_errors(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return model->errors;
}

uint64_t ssd1320_model_frame_ns(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return frame_ns(*model);
}

uint32_t ssd1320_model_frames(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  catch_up_fr(*model);
  return model->frames;
}

uint32_t ssd1320_model_torn_writes(Ssd1320Model* model) {
  ChipLock lock(chip_mutex());
  return model->torn_writes;
}
