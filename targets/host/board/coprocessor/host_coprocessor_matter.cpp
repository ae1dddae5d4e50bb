// Channel 7: the co-processor's Matter side (host_coprocessor_matter.h).
#include "board/coprocessor/host_coprocessor_matter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"
#include "soc/host_soc_otp.h"

namespace {

constexpr uint8_t kChannel = 7;
// One type byte, the 256-byte QR field and the 27-byte manual code field add up to 284. Shorter
// payloads are still sent at this full size.
constexpr size_t kFrameSize = 284;
constexpr size_t kQrField = 256;
constexpr size_t kManualField = 27;
enum : uint8_t {
  kSwitchState = 0,
  kReset = 1,
  kCommission = 2,
  kPairingCodes = 3,
  kCommissionStatus = 4,
  kFabricCountUpdate = 5,
};
enum : uint8_t { kStarted = 0, kComplete = 1, kFailed = 2 };

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kWindowNs = 900'000 * kMs;
constexpr uint64_t kPairingNs = 200 * kMs;
constexpr uint32_t kDefaultCodesDelayMs = 20;

constexpr uint16_t kVendorId = 0xFFF1;   // a test vendor
constexpr uint16_t kProductId = 0x8000;  // a test product
constexpr uint8_t kDiscoveryBle = 0x02;

// The defaults double as the state after a channel reset, which also undoes the silent flag and
// any changed codes delay. Model code touches this only with the model locked.
struct Matter {
  bool switch_on = false;
  uint8_t fabrics = 0;
  bool window_open = false;
  // Meaningful only while window_open is set.
  uint64_t window_end_ns = 0;
  bool silent = false;
  uint32_t codes_delay_ms = kDefaultCodesDelayMs;
  uint32_t commission_requests = 0;
  uint32_t resets = 0;
};
Matter matter;

using Lock = std::lock_guard<HostChipMutex>;

// The frame starts zeroed, so bytes after the payload are 0. A payload over 283 bytes is cut to
// fit behind the type byte.
void send_frame(uint8_t type, std::span<const uint8_t> payload = {}) {
  std::array<uint8_t, kFrameSize> frame{};
  frame[0] = type;
  std::copy(payload.begin(), payload.begin() + std::min(payload.size(), kFrameSize - 1), frame.begin() + 1);
  host_coprocessor_send(kChannel, frame);
}

void send_byte(uint8_t type, uint8_t value) { send_frame(type, std::span(&value, 1)); }

// No timer closes the window: its expiry is noticed here, when somebody asks. Code that needs the
// current answer must call this and not read the flag, which can stay true past the end time. At
// exactly the end time the window is already closed.
bool window_open() {
  if (matter.window_open && kernel_clock_now_ns() >= matter.window_end_ns) matter.window_open = false;
  return matter.window_open;
}

// Runs as a posted callback, whose argument it ignores. The QR text is 22 characters and the
// manual code 11, so both fields end in zero bytes; the manual code starts at frame byte 257.
void send_codes(uint64_t) {
  const HostCoprocessorMatterCodes codes = host_coprocessor_matter_codes();
  std::array<uint8_t, kQrField + kManualField> payload{};
  std::copy(codes.qr_code.begin(), codes.qr_code.end(), payload.begin());
  std::copy(codes.manual_code.begin(), codes.manual_code.end(), payload.begin() + kQrField);
  send_frame(kPairingCodes, payload);
}

void finish_pairing(uint64_t succeed) {
  if (succeed != 0) {
    // Stops at 255, because wrapping to 0 would make the device look uncommissioned and block the
    // controller's switch.
    if (matter.fabrics < 0xFF) ++matter.fabrics;
    matter.window_open = false;
    send_byte(kCommissionStatus, kComplete);
    send_byte(kFabricCountUpdate, matter.fabrics);
  } else {
    // A failure leaves the window open, so the controller can try again until it expires.
    send_byte(kCommissionStatus, kFailed);
  }
}

// Model locked.
bool pair(bool succeed) {
  if (!window_open()) return false;
  send_byte(kCommissionStatus, kStarted);
  // The outcome is chosen now but travels as the callback's argument, and the fabric count changes
  // only when finish_pairing runs.
  host_coprocessor_post(kernel_clock_now_ns() + kPairingNs, finish_pairing, succeed ? 1 : 0);
  return true;
}

bool controller_switch(bool on) {
  if (matter.fabrics == 0) return false;
  matter.switch_on = on;
  send_byte(kSwitchState, on ? 1 : 0);
  return true;
}

void reset() { matter = Matter{}; }

void receive(std::span<const uint8_t> data) {
  // An exact size is required, which also makes the reads of data[0] and data[1] below valid.
  if (data.size() != kFrameSize) {
    if (host_coprocessor_config().verbose)
      std::fprintf(stderr, "coprocessor: Matter frame of %zu bytes dropped\n", data.size());
    return;
  }
  switch (data[0]) {
    // The device's own change is stored without an echo; only a controller's change is sent back
    // as a frame.
    case kSwitchState: matter.switch_on = data[1] != 0; break;
    case kReset:
      ++matter.resets;
      matter.fabrics = 0;
      matter.window_open = false;
      send_byte(kFabricCountUpdate, 0);
      break;
    case kCommission:
      ++matter.commission_requests;
      // A silent model still counts the request but neither opens the window nor posts codes, so a
      // window that was closed stays closed to pairing.
      if (matter.silent) break;
      matter.window_open = true;
      // A repeated Commission starts the full 900 s again from now.
      matter.window_end_ns = kernel_clock_now_ns() + kWindowNs;
      host_coprocessor_post(kernel_clock_now_ns() + matter.codes_delay_ms * kMs, send_codes, 0);
      break;
    default:
      if (host_coprocessor_config().verbose)
        std::fprintf(stderr, "coprocessor: Matter frame of type %u dropped\n", data[0]);
      break;
  }
}

// The onboarding payload's base-38 alphabet.
constexpr char kBase38[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

// Verhoeff check digit tables.
// clang-format off
constexpr uint8_t kVerhoeffD[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr uint8_t kVerhoeffP[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
// Gives the digit that brings the running value back to 0: for 1 it is 4, since kVerhoeffD[1][4]
// is 0.
constexpr uint8_t kVerhoeffInv[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Works from the rightmost digit, starting at position 1 because position 0 belongs to the check
// digit to be appended. The text must hold decimal digits only. For "12": digit 2 permutes to 7
// and c becomes 7, digit 1 permutes to 8 and c becomes 4, whose inverse is '1'.
char verhoeff_digit(const std::string& digits) {
  uint8_t c = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    c = kVerhoeffD[c][kVerhoeffP[(i + 1) % 8][digits[digits.size() - 1 - i] - '0']];
  }
  return static_cast<char>('0' + kVerhoeffInv[c]);
}
// clang-format on

std::string qr_text(uint16_t discriminator, uint32_t passcode) {
  // 88 bits, least significant first: version 3, vendor 16, product 16,
  // flow 2, discovery 8, discriminator 12, passcode 27, padding 4.
  struct Field {
    uint64_t value;
    unsigned bits;
  };
  const Field fields[] = {
      {0, 3},         {kVendorId, 16}, {kProductId, 16}, {0, 2}, {kDiscoveryBle, 8}, {discriminator, 12},
      {passcode, 27}, {0, 4}};
  std::array<uint8_t, 11> bytes{};
  unsigned at = 0;
  for (const Field& f : fields) {
    for (unsigned b = 0; b < f.bits; ++b, ++at) {
      // `at` runs on across fields, so they are packed without gaps: the version takes bits 0..2
      // and the vendor's lowest bit lands in bit 3 of byte 0. The widths must add up to 88 to fill
      // the 11 bytes exactly.
      if ((f.value >> b) & 1) bytes[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    }
  }
  std::string text = "MT:";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t value = 0;
    for (size_t k = 0; k < n; ++k) value |= uint32_t{bytes[i + k]} << (8 * k);
    // The fewest base-38 digits that hold the group: 38^5 exceeds 2^24, 38^4 exceeds 2^16 where
    // 38^3 does not, and 38^2 exceeds 2^8. Eleven bytes make three groups of 3 and one of 2, so 19
    // characters follow the prefix.
    const int chars = n == 3 ? 5 : n == 2 ? 4 : 2;
    // The least significant digit comes first: a 3-byte value of 40 is written "21000".
    for (int k = 0; k < chars; ++k, value /= 38) text += kBase38[value % 38];
  }
  return text;
}

// Only the top 4 bits of the discriminator are used. For 3840 and passcode 20202021 they are 15,
// so the chunks are 3, 49701 (3 << 14 plus 549) and 1233, and the text is "3497011233" plus the
// check digit 2. Zero padding keeps each chunk at its fixed width.
std::string manual_text(uint16_t discriminator, uint32_t passcode) {
  const unsigned short_discriminator = discriminator >> 8;
  const unsigned chunk1 = short_discriminator >> 2;
  const unsigned chunk2 = ((short_discriminator & 3) << 14) | (passcode & 0x3FFF);
  const unsigned chunk3 = passcode >> 14;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%01u%05u%04u", chunk1, chunk2, chunk3);
  std::string text = digits;
  return text + verhoeff_digit(text);
}

bool passcode_forbidden(uint32_t passcode) {
  if (passcode == 12345678 || passcode == 87654321) return true;
  // Covers the eight-digit passcodes made of one repeated digit, from 00000000 to 99999999.
  for (uint32_t digit = 0; digit <= 9; ++digit) {
    if (passcode == digit * 11111111u) return true;
  }
  return false;
}

// A fixed 64-bit mixing step (the SplitMix64 one), so ids that differ in a few bits still give
// unrelated codes, and the same id gives the same result.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_matter_ops{reset, receive};

HostCoprocessorMatterCodes host_coprocessor_matter_codes_of(uint16_t discriminator, uint32_t passcode) {
  return {discriminator, passcode, qr_text(discriminator, passcode), manual_text(discriminator, passcode)};
}

HostCoprocessorMatterCodes host_coprocessor_matter_codes() {
  uint64_t h = 0;
  for (int i = 0; i < 3; ++i) h = mix(h ^ host_chip_flash_read32(kHostUidBase + 4 * i));
  const auto discriminator = static_cast<uint16_t>(h & 0xFFF);
  // The discriminator used the low 12 bits, so the passcode comes from the rest. The remainder
  // plus 1 lies in 1..99999998; a forbidden value moves on to the next, as 11111111 to 11111112,
  // wrapping from the top to 1.
  auto passcode = static_cast<uint32_t>((h >> 12) % 99'999'998 + 1);
  while (passcode_forbidden(passcode)) passcode = passcode % 99'999'998 + 1;
  return host_coprocessor_matter_codes_of(discriminator, passcode);
}

HostCoprocessorMatterState host_coprocessor_matter_state() {
  Lock lock(host_chip_model_mutex());
  // Asking for the state can itself close an expired window.
  return {matter.switch_on, matter.fabrics, window_open(), matter.commission_requests, matter.resets};
}

bool host_coprocessor_matter_controller_switch(bool on) {
  {
    // This check only decides the return value. The lock is released before posting, and
    // controller_switch checks the fabrics again when it runs, since a Reset may come in between.
    // True therefore means the request was queued.
    Lock lock(host_chip_model_mutex());
    if (matter.fabrics == 0) return false;
  }
  host_coprocessor_post(
      kernel_clock_now_ns(), [](uint64_t value) { controller_switch(value != 0); }, on ? 1 : 0);
  return true;
}

bool host_coprocessor_matter_controller_pair(bool succeed) {
  {
    Lock lock(host_chip_model_mutex());
    // As with the switch, pair() tests the window again when the posted call runs.
    if (!window_open()) return false;
  }
  host_coprocessor_post(
      kernel_clock_now_ns(), [](uint64_t value) { pair(value != 0); }, succeed ? 1 : 0);
  return true;
}

void host_coprocessor_matter_set_silent(bool silent) {
  Lock lock(host_chip_model_mutex());
  matter.silent = silent;
}

void host_coprocessor_matter_set_codes_delay_ms(uint32_t ms) {
  Lock lock(host_chip_model_mutex());
  // Applies to later Commission frames; an answer already posted keeps its time.
  matter.codes_delay_ms = ms;
}

void host_coprocessor_matter_send_raw(std::span<const uint8_t> data) {
  Lock lock(host_chip_model_mutex());
  // Sends the bytes as given, without the padding of send_frame, so that wrong sizes and types can
  // be tried.
  host_coprocessor_send(kChannel, data);
}

// Takes no lock and calls pair() directly, which expects the model locked, so the caller must hold
// the lock. Commands must match exactly after the outer blanks are trimmed: "switch  on" with two
// spaces gets the usage text.
std::string host_coprocessor_matter_console(std::string_view args) {
  while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
  while (!args.empty() && args.back() == ' ') args.remove_suffix(1);
  if (args.empty() || args == "status") {
    const bool open = window_open();
    return std::string("switch: ") + (matter.switch_on ? "on" : "off") +
           "\r\nfabrics: " + std::to_string(matter.fabrics) +
           "\r\ncommissioning window: " + (open ? "open" : "closed") + "\r\n";
  }
  if (args == "switch on" || args == "switch off") {
    return controller_switch(args == "switch on") ? "done\r\n" : "error: not commissioned to any fabric\r\n";
  }
  if (args == "pair" || args == "pair fail") {
    return pair(args == "pair") ? "pairing\r\n" : "error: commissioning window closed\r\n";
  }
  return "Usage: matter [status | switch on|off | pair [fail]]\r\n";
}
