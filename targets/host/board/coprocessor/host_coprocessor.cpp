#include "board/coprocessor/host_coprocessor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "board/coprocessor/host_coprocessor_channels.h"
#include "board/coprocessor/host_coprocessor_frame.h"
#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"
#include "soc/host_soc_gpio.h"
#include "soc/host_soc_usart.h"

// clang-format off
const HostCoprocessorChannelOps* const host_coprocessor_channel_ops[8] = {
    &host_coprocessor_input_ops,    // 0 Input
    &host_coprocessor_wifi_ops,       // 1 Wifi
    &host_coprocessor_wifi_data_ops,  // 2 WifiData
    &host_coprocessor_lights_ops,     // 3 StatusLights
    &host_coprocessor_console_ops,  // 4 Cli
    &host_coprocessor_ble_ops,      // 5 Ble
    &host_coprocessor_backup_ops,   // 6 CryptoBackup
    &host_coprocessor_matter_ops,   // 7 Matter
};
// clang-format on

namespace {

constexpr HostSerialLine kLine = host_serial_line_8n1(11'250'000, true);
constexpr uint8_t kSyncLeader = 0x55;
constexpr uint8_t kSyncFinish = 0xAA;
constexpr uint8_t kServedChannels = 8;
constexpr uint64_t kRequestPulseNs = 5'000;
// The device clears its serial state when it has read the 0xAA echo and
// re-arms frame reception 100 ms later; bytes sent before the clear would
// be lost, so the first frame waits longer than that.
constexpr uint64_t kSettleNs = 150'000'000;
// A channel the device never opens must not grow without end.
constexpr size_t kMaxWaitingFrames = 256;

// The link's port and the shared request line, as the board wires them.
HostSerialPort link_port() {
  static const HostSerialPort port = host_chip_serial_port(host_board_chip(HostBoardCoprocessor)->bus);
  return port;
}
HostPin request_pin() { return host_board_chip(HostBoardCoprocessor)->interrupt; }

constexpr HostCoprocessorConfig kDefaults{false, "2.10.0-sim", "02:91:70:00:00:01"};

enum class Mode { Idle, Sync, Frames };

struct Posted {
  void (*work)(uint64_t arg);
  uint64_t arg;
};

struct State {
  bool attached = false;
  bool silent = false;  // a hung co-processor: it takes bytes and answers nothing
  HostCoprocessorConfig config = kDefaults;
  Mode mode = Mode::Idle;
  bool seen_leader = false;      // a 0x55 echoed in this sync
  bool sync_after_rx = false;    // own request while a device frame is half in
  bool driving_request = false;  // our own pulse on PC6
  bool settled = false;          // frames may go out
  uint32_t epoch = 0;            // bumped by every sync start: stale timers do nothing
  bool opens_sent = false;
  HostCoprocessorFrame rx{};
  size_t rx_fill = 0;
  bool rx_errors = false;
  std::deque<HostCoprocessorFrame> ready;      // to hand to the wire, in order
  std::deque<HostCoprocessorFrame> in_flight;  // handed to the wire
  std::deque<HostCoprocessorFrame> waiting[kHostCoprocessorChannelCount];
  uint16_t device_opened = 0;
  uint32_t syncs = 0;
  uint32_t received[kHostCoprocessorChannelCount] = {};
  std::deque<std::vector<uint8_t>> last[kHostCoprocessorChannelCount];
  uint32_t invalid = 0;
  uint32_t dropped = 0;
  // Work handed over from other threads, by due time; attach drops it.
  std::multimap<uint64_t, Posted> posted;
};

struct Model {
  State s;
};

Model& holder() {
  static Model* m = new Model;  // outlives the kernel's clock entries
  return *m;
}
State& model() { return holder().s; }

using Lock = std::lock_guard<HostChipMutex>;
// The chip's own: the chip calls the model with it held (a byte on the
// wire), and the model calls the chip (a byte back, a pin).
HostChipMutex& model_mutex() { return host_chip_model_mutex(); }

void warn(const char* fmt, unsigned a, unsigned b) {
  if (!model().config.verbose) return;
  std::fprintf(stderr, "coprocessor: ");
  std::fprintf(stderr, fmt, a, b);
  std::fputc('\n', stderr);
}

// Frames in flight are delivered front to back; the wire still holds the
// last `pending` bytes of them.
void reap(State& s) {
  const size_t pending = host_chip_serial_send_pending(link_port());
  while (!s.in_flight.empty() &&
         s.in_flight.size() * kHostCoprocessorFrameSize - kHostCoprocessorFrameSize >= pending) {
    s.in_flight.pop_front();
  }
}

void pump(State& s) {
  if (s.mode != Mode::Frames || !s.settled) return;
  reap(s);
  while (!s.ready.empty()) {
    s.in_flight.push_back(s.ready.front());
    s.ready.pop_front();
    host_chip_serial_send(link_port(), s.in_flight.back().data(), kHostCoprocessorFrameSize);
  }
}

// Whatever has not fully reached the device goes again after the sync: the
// device drops a frame it was receiving when the sync started.
void on_byte(void*, uint16_t value, uint8_t errors);

// The bytes of a frame before its last are only stored: the wire may hand
// them over late. Anything else that looks at or changes the receive state
// catches the wire up first.
size_t quiet_bytes(void*) {
  const State& s = model();
  if (!s.attached || s.silent || s.mode == Mode::Idle) return SIZE_MAX;
  return s.mode == Mode::Frames ? kHostCoprocessorFrameSize - 1 - s.rx_fill : 0;
}
constexpr HostSerialPeer kPeer{on_byte, nullptr, quiet_bytes};

void abort_tx(State& s) {
  s.settled = false;
  if (s.in_flight.empty()) return;
  reap(s);
  s.ready.insert(s.ready.begin(), s.in_flight.begin(), s.in_flight.end());
  s.in_flight.clear();
  // Re-attaching empties the wire's queue (and cuts the character on it).
  host_chip_serial_attach(link_port(), &kLine, kPeer);
}

void start_sync(State& s) {
  abort_tx(s);
  // Empties the wire of whatever this side still had queued.
  host_chip_serial_attach(link_port(), &kLine, kPeer);
  s.mode = Mode::Sync;
  s.seen_leader = false;
  s.sync_after_rx = false;
  s.rx_fill = 0;
  s.rx_errors = false;
  ++s.epoch;
}

void settle(uint64_t epoch) {
  State& s = model();
  if (epoch != s.epoch || s.mode != Mode::Frames) return;
  s.settled = true;
  if (!s.opens_sent) {
    s.opens_sent = true;
    for (uint8_t c = kServedChannels; c-- > 0;) s.ready.push_front(host_coprocessor_frame_open(c));
  }
  pump(s);
}

void enter_frames(State& s) {
  s.mode = Mode::Frames;
  s.rx_fill = 0;
  s.rx_errors = false;
  ++s.syncs;
  host_coprocessor_post(kernel_clock_now_ns() + kSettleNs, settle, s.epoch);
}

void handle_frame(State& s) {
  auto view = host_coprocessor_frame_decode(s.rx);
  if (!view || s.rx_errors) {
    ++s.invalid;
    warn("invalid frame dropped (status %u, size %u)", s.rx[0], s.rx[1] | (s.rx[2] << 8));
    return;
  }
  if (view->status == kHostCoprocessorFrameOpen) {
    const uint8_t channel = view->data.empty() ? 0xFF : view->data[0];
    if (channel >= kHostCoprocessorChannelCount) {
      ++s.invalid;
      warn("Open frame of channel %u (size %u) dropped", channel, static_cast<unsigned>(view->data.size()));
      return;
    }
    s.device_opened |= static_cast<uint16_t>(1u << channel);
    auto& waiting = s.waiting[channel];
    s.ready.insert(s.ready.end(), waiting.begin(), waiting.end());
    waiting.clear();
    pump(s);
    return;
  }
  const uint8_t channel = view->status;
  ++s.received[channel];
  auto& last = s.last[channel];
  last.emplace_back(view->data.begin(), view->data.end());
  if (last.size() > kHostCoprocessorKeptFrames) last.pop_front();
  const HostCoprocessorChannelOps* ops = channel < kServedChannels ? host_coprocessor_channel_ops[channel] : nullptr;
  if (ops != nullptr && ops->receive != nullptr) ops->receive(view->data);
}

void on_byte(void*, uint16_t value, uint8_t errors) {
  State& s = model();
  Lock lock(model_mutex());
  if (!s.attached || s.silent) return;
  const auto byte = static_cast<uint8_t>(value);
  switch (s.mode) {
    case Mode::Idle: return;
    case Mode::Sync:
      if (errors != 0) return;
      if (byte == kSyncLeader) {
        s.seen_leader = true;
        host_chip_serial_send(link_port(), &byte, 1);
      } else if (byte == kSyncFinish && s.seen_leader) {
        // The device sends a 0x55 before its 0xAA; a lone 0xAA is noise.
        host_chip_serial_send(link_port(), &byte, 1);
        enter_frames(s);
      }
      return;
    case Mode::Frames:
      s.rx[s.rx_fill++] = byte;
      s.rx_errors |= errors != 0;
      if (s.rx_fill < kHostCoprocessorFrameSize) return;
      s.rx_fill = 0;
      handle_frame(s);
      s.rx_errors = false;
      if (s.sync_after_rx) start_sync(s);
      return;
  }
}

void on_request_line(HostPin, bool level, void*) {
  State& s = model();
  Lock lock(model_mutex());
  if (!s.attached || s.silent || level || s.driving_request) return;
  host_chip_serial_catch_up(link_port());
  start_sync(s);
}

void end_request_pulse(uint64_t) {
  State& s = model();
  // The board's pull-up is the far end's own drive of the line.
  host_chip_pin_drive(request_pin(), HostPinPullUp);
  s.driving_request = false;
}

void request_resync(uint64_t) {
  State& s = model();
  if (s.driving_request) return;
  host_chip_serial_catch_up(link_port());
  if (s.mode == Mode::Frames && s.rx_fill > 0) {
    // The device ends the frame it is sending before it syncs: take it
    // whole, then listen for the handshake.
    abort_tx(s);
    s.sync_after_rx = true;
    ++s.epoch;
  } else {
    start_sync(s);
  }
  s.driving_request = true;
  host_chip_pin_drive(request_pin(), HostPinLow);
  host_coprocessor_post(kernel_clock_now_ns() + kRequestPulseNs, end_request_pulse, 0);
}

// Any clock entry runs all work that is due, so one left over from before
// an attach is harmless.
void run_posted(void*) {
  State& s = model();
  Lock lock(model_mutex());
  const uint64_t now = kernel_clock_now_ns();
  while (!s.posted.empty() && s.posted.begin()->first <= now) {
    const Posted p = s.posted.begin()->second;
    s.posted.erase(s.posted.begin());
    if (s.attached) p.work(p.arg);
  }
}

template <typename T>
T with_lock(T (*read)(State&)) {
  State& s = model();
  Lock lock(model_mutex());
  return read(s);
}

}  // namespace

void host_coprocessor_post(uint64_t at_ns, void (*work)(uint64_t arg), uint64_t arg) {
  State& s = model();
  {
    Lock lock(model_mutex());
    s.posted.emplace(at_ns, Posted{work, arg});
  }
  kernel_clock_schedule(at_ns, run_posted, nullptr);
}

void host_coprocessor_send(uint8_t channel, std::span<const uint8_t> data) {
  State& s = model();
  do {
    const auto chunk = data.first(std::min(data.size(), kHostCoprocessorFrameDataSize));
    data = data.subspan(chunk.size());
    HostCoprocessorFrame frame = host_coprocessor_frame_encode(channel, chunk);
    if (s.device_opened & (1u << channel)) {
      s.ready.push_back(frame);
      continue;
    }
    auto& waiting = s.waiting[channel];
    if (waiting.size() >= kMaxWaitingFrames) {
      waiting.pop_front();
      ++s.dropped;
      warn("channel %u not opened by the device: oldest of %u frames dropped", channel, kMaxWaitingFrames);
    }
    waiting.push_back(frame);
  } while (!data.empty());
  pump(s);
}

const HostCoprocessorConfig& host_coprocessor_config() { return model().config; }

void host_coprocessor_attach(const HostCoprocessorConfig* config) {
  State& s = model();
  {
    Lock lock(model_mutex());
    s = State{};
    if (config != nullptr) {
      s.config = *config;
      if (s.config.firmware_version == nullptr) s.config.firmware_version = kDefaults.firmware_version;
      if (s.config.mac_address == nullptr) s.config.mac_address = kDefaults.mac_address;
    }
    for (const HostCoprocessorChannelOps* ops : host_coprocessor_channel_ops) {
      if (ops != nullptr && ops->reset != nullptr) ops->reset();
    }
    s.attached = true;
  }
  host_chip_serial_attach(link_port(), &kLine, kPeer);
  host_chip_pin_watch(request_pin(), on_request_line, nullptr);
  host_coprocessor_bootloader_attach();
}

void host_coprocessor_detach() {
  State& s = model();
  {
    Lock lock(model_mutex());
    s.attached = false;
    s.posted.clear();
  }
  host_chip_pin_watch(request_pin(), nullptr, nullptr);
  host_chip_serial_detach(link_port());
  host_coprocessor_bootloader_detach();
}

void host_coprocessor_set_silent(bool silent) {
  Lock lock(model_mutex());
  host_chip_serial_catch_up(link_port());
  model().silent = silent;
  if (silent) model().mode = Mode::Idle;
}

void host_coprocessor_request_resync() { host_coprocessor_post(kernel_clock_now_ns(), request_resync, 0); }

bool host_coprocessor_in_sync() {
  return with_lock<bool>([](State& s) { return s.mode == Mode::Frames && !s.sync_after_rx; });
}
uint32_t host_coprocessor_sync_count() {
  return with_lock<uint32_t>([](State& s) { return s.syncs; });
}
uint16_t host_coprocessor_device_opened() {
  return with_lock<uint16_t>([](State& s) { return s.device_opened; });
}
uint32_t host_coprocessor_frames_received(uint8_t channel) {
  State& s = model();
  Lock lock(model_mutex());
  return channel < kHostCoprocessorChannelCount ? s.received[channel] : 0;
}
std::vector<std::vector<uint8_t>> host_coprocessor_last_frames(uint8_t channel) {
  State& s = model();
  Lock lock(model_mutex());
  if (channel >= kHostCoprocessorChannelCount) return {};
  return {s.last[channel].begin(), s.last[channel].end()};
}
uint32_t host_coprocessor_invalid_frames() {
  return with_lock<uint32_t>([](State& s) { return s.invalid; });
}
uint32_t host_coprocessor_dropped_frames() {
  return with_lock<uint32_t>([](State& s) { return s.dropped; });
}
bool host_coprocessor_console_active() {
  Lock lock(model_mutex());
  return host_coprocessor_console_session();
}
