// Channel 0: the keys, the slide switch and the encoder, one 4-byte record
// per report: device (0 button, 1 switch, 2 encoder), padding, then button
// and action, the switch position, or the encoder's signed 16-bit delta.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "kernel/kernel_controller.h"

namespace {

constexpr uint8_t kChannel = 0;
enum : uint8_t { kDeviceButton = 0, kDeviceSwitch = 1, kDeviceEncoder = 2 };
enum : uint8_t { kActionPress = 0, kActionRelease = 1 };

// The record travels in the posted work's argument.
uint64_t pack(uint8_t device, uint8_t b2, uint8_t b3) { return device | (b2 << 16) | (uint64_t{b3} << 24); }

void report(uint64_t record) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(record), 0, static_cast<uint8_t>(record >> 16),
                            static_cast<uint8_t>(record >> 24)};
  host_coprocessor_send(kChannel, bytes);
}

// Reports leave in the order they were made, each no earlier than the one
// before: a click holds its key down for its 100 ms, and what comes after
// waits 100 ms more after its release, as a hand on the keys would.
struct Sequence {
  std::mutex m;
  uint64_t next_ns = 0;
};
Sequence& sequence() {
  static auto* s = new Sequence;  // key sources' threads may outlive main
  return *s;
}

// The time of a report made now that keeps its source busy for `hold_ns`.
uint64_t take_slot(uint64_t hold_ns) {
  Sequence& s = sequence();
  std::lock_guard lock(s.m);
  const uint64_t at = std::max(kernel_clock_now_ns(), s.next_ns);
  s.next_ns = at + hold_ns;
  return at;
}

bool post_at(uint64_t at_ns, uint64_t record) {
  host_coprocessor_post(at_ns, report, record);
  return true;
}

bool post_next(uint64_t record) { return post_at(take_slot(0), record); }

void reset() {
  Sequence& s = sequence();
  std::lock_guard lock(s.m);
  s.next_ns = 0;
}

uint64_t button_record(HostCoprocessorButton button, bool pressed) {
  return pack(kDeviceButton, button, pressed ? kActionPress : kActionRelease);
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_input_ops{reset, nullptr};

bool host_coprocessor_button(HostCoprocessorButton button, bool pressed) {
  if (button > HostCoprocessorButtonStart) return false;
  return post_next(button_record(button, pressed));
}

bool host_coprocessor_button_click(HostCoprocessorButton button) {
  if (button > HostCoprocessorButtonStart) return false;
  // The next report waits as long again after the release: a press and a
  // release that came together would be one click to the input service.
  const uint64_t hold = kHostCoprocessorClickMs * 1'000'000;
  const uint64_t at = take_slot(2 * hold);
  post_at(at, button_record(button, true));
  return post_at(at + hold, button_record(button, false));
}

bool host_coprocessor_switch(int position) {
  if (position < 0 || position >= kHostCoprocessorSwitchPositions) return false;
  return post_next(pack(kDeviceSwitch, static_cast<uint8_t>(position), 0));
}

bool host_coprocessor_encoder(int delta) {
  if (delta < std::numeric_limits<int16_t>::min() || delta > std::numeric_limits<int16_t>::max()) return false;
  const auto raw = static_cast<uint16_t>(static_cast<int16_t>(delta));
  return post_next(pack(kDeviceEncoder, static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)));
}
