// Channel 5: the co-processor's Bluetooth side (host_coprocessor_ble.h).
#include "board/coprocessor/host_coprocessor_ble.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "soc/host_chip.h"

namespace {

constexpr uint8_t kChannel = 5;
constexpr size_t kHeader = 8;
constexpr size_t kMaxFrame = 512;  // what the device may send
constexpr size_t kMaxSent = 503;   // what the device takes
constexpr size_t kMaxCharacteristics = 8;
enum : uint8_t { kRequest = 0, kResponse = 1, kNotification = 2 };
enum : uint8_t { kEnable = 0, kDisable = 1, kGetStatus = 2, kServiceInit = 3, kServiceNotify = 6 };
enum : uint8_t { kReset = 0, kReady = 2, kAdvertising = 3, kConnected = 4 };

constexpr const char* kServiceNames[kHostBleServices] = {"Device Information", "Battery Service", "Nordic UART",
                                                         "HM10 UART"};

// An empty optional is a characteristic that the set-up did not name; an optional with an empty
// vector is one that exists and has no bytes.
struct Service {
  bool set_up = false;
  std::array<std::optional<std::vector<uint8_t>>, kMaxCharacteristics> values;
};

struct Ble {
  uint8_t state = kReset;
  std::array<Service, kHostBleServices> services;
  uint32_t requests = 0;
  uint32_t notifications = 0;
  uint32_t refused = 0;
  bool silent = false;  // requests are taken and not answered
};
Ble ble;

using Lock = std::lock_guard<HostChipMutex>;

// Only counts and logs. No frame goes back, so a refused request is left without its Response.
void refuse(const char* why) {
  ++ble.refused;
  if (host_coprocessor_config().verbose) std::fprintf(stderr, "coprocessor: Bluetooth: %s\n", why);
}

// The header is filled by offset: byte 3 stays 0 as padding and the size sits in bytes 4 to 7. The
// answer to GetStatus is thus 9 bytes long, with a size of 1 and the state in byte 8.
void send_frame(uint8_t type, uint8_t command, uint8_t service, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> frame(kHeader + data.size());
  frame[0] = type;
  frame[1] = command;
  frame[2] = service;
  const auto size = static_cast<uint32_t>(data.size());
  std::memcpy(frame.data() + 4, &size, sizeof size);
  std::copy(data.begin(), data.end(), frame.begin() + kHeader);
  host_coprocessor_send(kChannel, frame);
}

// count, then per characteristic: index, size, value.
bool take_setup(Service& service, std::span<const uint8_t> data) {
  // Fills a local Service and copies it out only when the whole list has proved well formed, so a
  // broken set-up leaves the old one in force. Example: 02 00 01 41 03 02 42 43 sets
  // characteristic 0 to 41 and 3 to 42 43, with `at` going 1, 4, 8, which is the data's size.
  if (data.empty()) return false;
  Service taken;
  size_t at = 1;
  for (uint8_t i = 0; i < data[0]; ++i) {
    // Both the index and the size byte must be there before they are read.
    if (at + 2 > data.size()) return false;
    const uint8_t index = data[at], size = data[at + 1];
    // The index bounds the array access and the sum bounds the copy below. An index that comes
    // twice keeps its later value.
    if (index >= kMaxCharacteristics || at + 2 + size > data.size()) return false;
    taken.values[index] = std::vector<uint8_t>(data.begin() + at + 2, data.begin() + at + 2 + size);
    at += 2 + size;
  }
  // Bytes left over after the last characteristic make the set-up invalid.
  if (at != data.size()) return false;
  taken.set_up = true;
  // Replaces the service as a whole: characteristics that the new set-up does not name are gone.
  service = taken;
  return true;
}

void request(uint8_t command, uint8_t service_index, std::span<const uint8_t> data) {
  // Counted before anything else, so silent and refused requests are included.
  ++ble.requests;
  if (ble.silent) return;
  switch (command) {
    case kGetStatus: {
      const uint8_t state = ble.state;
      send_frame(kResponse, kGetStatus, service_index, std::span(&state, 1));
      return;
    }
    // Enable does not look at the present state: it advertises even before a set-up, and takes a
    // connected radio back to advertising.
    case kEnable: ble.state = kAdvertising; break;
    case kDisable: ble.state = kReady; break;
    case kServiceInit:
      if (service_index >= kHostBleServices) return refuse("set-up of no service");
      if (!take_setup(ble.services[service_index], data)) return refuse("set-up that breaks its form");
      // Only the first set-up moves the state. A later one leaves an advertising or connected
      // radio as it is.
      if (ble.state == kReset) ble.state = kReady;
      break;
    default: return refuse("no such request");
  }
  send_frame(kResponse, command, service_index);
}

void notification(uint8_t command, uint8_t service_index, std::span<const uint8_t> data) {
  if (command != kServiceNotify || service_index >= kHostBleServices) return refuse("notification of no kind");
  // The data is index, size, value, and the size must match exactly: 03 02 42 43 passes, since 4 -
  // 2 = 2. The test for two bytes comes first because the others read data[0] and data[1] and
  // would wrap on subtraction.
  if (data.size() < 2 || data[1] != data.size() - 2 || data[0] >= kMaxCharacteristics) {
    return refuse("notification that breaks its form");
  }
  Service& service = ble.services[service_index];
  if (!service.set_up || !service.values[data[0]]) return refuse("notification of no characteristic");
  // The new value may differ in length from the old one; only the set-up decides which
  // characteristics exist.
  service.values[data[0]] = std::vector<uint8_t>(data.begin() + 2, data.end());
  ++ble.notifications;
}

void receive(std::span<const uint8_t> data) {
  // The lower bound must be checked before the header is read and before its length is subtracted
  // below.
  if (data.size() < kHeader || data.size() > kMaxFrame) return refuse("a frame of the wrong size");
  uint32_t size = 0;
  std::memcpy(&size, data.data() + 4, sizeof size);
  if (size != data.size() - kHeader) return refuse("a data size that is not the frame's");
  const auto payload = data.subspan(kHeader);
  switch (data[0]) {
    case kRequest: return request(data[1], data[2], payload);
    case kNotification: return notification(data[1], data[2], payload);
    default: return refuse("a frame of no type");
  }
}

// Clears the services, the counters and the silent switch along with the state.
void reset() { ble = Ble{}; }

// Model locked. The characteristic a phone may reach, or null.
std::optional<std::vector<uint8_t>>* reachable(uint8_t service, uint8_t characteristic) {
  if (ble.state != kAdvertising && ble.state != kConnected) return nullptr;
  if (service >= kHostBleServices || characteristic >= kMaxCharacteristics) return nullptr;
  auto& value = ble.services[service].values[characteristic];
  if (!ble.services[service].set_up || !value) return nullptr;
  // Reaching a characteristic is what connects the phone, so even a read turns Advertising into
  // Connected. A failed attempt returns earlier and leaves the state alone.
  ble.state = kConnected;
  return &value;
}

bool phone_write(uint8_t service, uint8_t characteristic, std::span<const uint8_t> value) {
  // The value's length must fit the one size byte of the notification. At 255 bytes the frame is 8
  // + 2 + 255 = 265 bytes, so the frame limit would matter only if it were lowered.
  if (value.size() > 255 || kHeader + 2 + value.size() > kMaxSent) return false;
  auto* slot = reachable(service, characteristic);
  if (slot == nullptr) return false;
  *slot = std::vector<uint8_t>(value.begin(), value.end());
  std::vector<uint8_t> data{characteristic, static_cast<uint8_t>(value.size())};
  data.insert(data.end(), value.begin(), value.end());
  // The model's own copy has changed by now, so a phone that reads next sees the new value without
  // waiting for the device. The notification counter stays put: it counts only the device's
  // frames.
  send_frame(kNotification, kServiceNotify, service, data);
  return true;
}

// An empty value comes out as "-", so that the console line still shows something in its place.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out.empty() ? "-" : out;
}

std::string printable(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return out;
}

const char* state_name(uint8_t state) {
  static constexpr const char* kNames[] = {"reset", "initialization", "ready", "advertising", "connected", "error"};
  return state < std::size(kNames) ? kNames[state] : "?";
}

// "S C" at the front of `args`: false when they are not two small numbers.
bool take_address(std::string_view& args, unsigned* service, unsigned* characteristic) {
  // %n stores how many characters the two numbers took and does not count towards the result of 2.
  // Just one space after them is dropped, so "2 0  hi" leaves " hi" as the text.
  int used = 0;
  const std::string text(args);
  if (std::sscanf(text.c_str(), "%u %u%n", service, characteristic, &used) != 2) return false;
  args.remove_prefix(static_cast<size_t>(used));
  if (!args.empty() && args.front() == ' ') args.remove_prefix(1);
  // Callers cast both numbers to uint8_t, so 256 has to fail here or it would turn into 0.
  return *service < 256 && *characteristic < 256;
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_ble_ops{reset, receive};

HostCoprocessorBleState host_coprocessor_ble_state() {
  Lock lock(host_chip_model_mutex());
  uint8_t set_up = 0;
  for (uint8_t i = 0; i < kHostBleServices; ++i) {
    if (ble.services[i].set_up) set_up |= static_cast<uint8_t>(1u << i);
  }
  return {ble.state, set_up, ble.requests, ble.notifications, ble.refused};
}

std::optional<std::vector<uint8_t>> host_coprocessor_ble_phone_read(uint8_t service, uint8_t characteristic) {
  Lock lock(host_chip_model_mutex());
  auto* slot = reachable(service, characteristic);
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

bool host_coprocessor_ble_phone_write(uint8_t service, uint8_t characteristic, std::span<const uint8_t> value) {
  Lock lock(host_chip_model_mutex());
  return phone_write(service, characteristic, value);
}

void host_coprocessor_ble_request_setup(uint8_t service) {
  Lock lock(host_chip_model_mutex());
  send_frame(kRequest, kServiceInit, service);
}

void host_coprocessor_ble_set_silent(bool silent) {
  Lock lock(host_chip_model_mutex());
  ble.silent = silent;
}

// The bytes skip send_frame, so the header and its size may be wrong on purpose. The model's own
// state does not change.
void host_coprocessor_ble_send_raw(std::span<const uint8_t> data) {
  Lock lock(host_chip_model_mutex());
  host_coprocessor_send(kChannel, data);
}

// Calls reachable and phone_write without taking the lock, so the caller must already hold the
// model's. Spaces at both ends are cut first, so a written value cannot end in a space.
std::string host_coprocessor_ble_console(std::string_view args) {
  while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
  while (!args.empty() && args.back() == ' ') args.remove_suffix(1);
  unsigned service = 0, characteristic = 0;
  if (args.empty() || args == "status") {
    std::string out = std::string("radio: ") + state_name(ble.state) + "\r\n";
    for (uint8_t s = 0; s < kHostBleServices; ++s) {
      out += std::to_string(s) + " " + kServiceNames[s] + (ble.services[s].set_up ? "" : " (not set up)") + "\r\n";
      for (uint8_t c = 0; c < kMaxCharacteristics; ++c) {
        const auto& value = ble.services[s].values[c];
        if (value) out += "  " + std::to_string(c) + ": " + hex(*value) + " \"" + printable(*value) + "\"\r\n";
      }
    }
    return out;
  }
  if (args.rfind("read ", 0) == 0) {
    args.remove_prefix(5);
    // Nothing may follow the two numbers of a read; for a write the rest is the value, and "write
    // 2 0" writes an empty one.
    if (!take_address(args, &service, &characteristic) || !args.empty()) return "Usage: ble read SERVICE CHAR\r\n";
    auto* slot = reachable(static_cast<uint8_t>(service), static_cast<uint8_t>(characteristic));
    if (slot == nullptr) return "error: not reachable\r\n";
    return hex(**slot) + " \"" + printable(**slot) + "\"\r\n";
  }
  if (args.rfind("write ", 0) == 0) {
    args.remove_prefix(6);
    if (!take_address(args, &service, &characteristic)) return "Usage: ble write SERVICE CHAR TEXT\r\n";
    const std::vector<uint8_t> value(args.begin(), args.end());
    return phone_write(static_cast<uint8_t>(service), static_cast<uint8_t>(characteristic), value)
               ? "done\r\n"
               : "error: not reachable\r\n";
  }
  return "Usage: ble [status | read SERVICE CHAR | write SERVICE CHAR TEXT]\r\n";
}
