/*
 * Plays the co-processor's boot loader on a serial line: a text menu, a change of baud rate, and a
 * Kermit receiver that takes firmware images into memory. The board's boot notice starts and ends
 * it, and between the two on_byte moves a stage machine forward with the bytes that come in. Image
 * bytes pass through kermit_byte, which cuts out packets, to packet_done, which checks, answers
 * and decodes them; a timed verdict then accepts or rejects the image. The state sits in one
 * Loader object, which on_byte and on_boot change under the chip model's mutex. Attach has to run
 * before a boot can reach the loader.
 */
#include "board/coprocessor/host_coprocessor_bootloader.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "board/host_board.h"
#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"
#include "soc/host_soc_usart.h"

namespace {

// The boot loader's port, as the board wires it.
HostSerialPort loader_port() {
  // Looked up on the first call and kept, so the board's wiring must be known by then.
  static const HostSerialPort port = host_chip_serial_port(host_board_chip(HostBoardCoprocessor)->aux_bus);
  return port;
}
constexpr uint32_t kBootRate = 115'200;

constexpr std::string_view kPromptU = "\r\nEnter 'U' to start\r\n";
constexpr std::string_view kVersionLine = "\r\nBootLoader Version 1.4.2-sim\r\n";
constexpr std::string_view kMenu =
    "B  Burn NWP Firmware\r\n"
    "4  Burn M4 Firmware\r\n"
    "b  Change UART Baud Rate\r\n"
    "\r\nEnter Next Command\r\n";
constexpr std::string_view kRateMenu = "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";
// Indexed by the digit pressed, so the order must match kRateMenu: '5' gives 115200.
constexpr uint32_t kRates[] = {9600, 38400, 230400, 460800, 921600, 115200};
constexpr std::string_view kRateDone = "\r\nBaud Rate was updated successfully!\r\n";
constexpr std::string_view kNwpSlot = "\r\nEnter Wireless Image No(0-f)\r\n";
constexpr std::string_view kM4Slot = "\r\nEnter M4 Image No(1-f)\r\n";
constexpr std::string_view kSendNwp = "\r\nSend NWP firmware(*.rps) ";
constexpr std::string_view kSendM4 = "\r\nSend MCU firmware(*.rps) ";
constexpr std::string_view kInstalled = "\r\nUpgradation Successful\r\n";
constexpr std::string_view kNotInstalled = "\r\nUpgradation Failed\r\n";
constexpr std::string_view kBadKey = "\r\nInvalid Input\r\n";
constexpr std::string_view kMagic = "SIM917 ";
constexpr size_t kMaxVersion = 32;
// Larger images are refused before they fill the host's memory.
constexpr size_t kMaxImage = 16u << 20;

// Kermit, as the receiver.
constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEol = 0x0D;
constexpr uint8_t kQuote = '#';
// 94 * 95 + 94, the most that two base-95 length digits of at most 94 can express.
constexpr uint32_t kMaxExt = 9024;

// A burn goes Menu, Slot, Kermit, Installing and back to Menu. A change of rate goes Menu,
// RateMenu, AwaitLeader, AwaitConfirm and back to Menu.
enum class Stage { Off, AwaitU, Menu, RateMenu, AwaitLeader, AwaitConfirm, Slot, Kermit, Installing };

// The state of one transfer, made anew whenever a slot is chosen.
struct Receiver {
  std::vector<uint8_t> raw;  // LEN .. CHECK of the packet coming in
  size_t expect = 0;         // raw bytes of the packet, once known
  bool in_packet = false;
  // The check byte is in; the packet counts only if a carriage return follows.
  bool await_eol = false;
  // The number of the packet expected next, from 0 to 63.
  uint8_t next_seq = 0;
  // Limits the nak fault to one refusal in each transfer.
  bool nak_sent = false;
};

struct Loader {
  HostBootloaderFaults faults;
  Stage stage = Stage::Off;
  uint32_t epoch = 0;  // bumped by every boot: stale installs do nothing
  bool stack = false;
  uint8_t slot = 0;
  Receiver rx;
  std::vector<uint8_t> image;
  std::string keys;
  uint32_t packets = 0;
  // Keyed by kind and slot, so a new image for the same slot replaces the old one.
  std::map<std::pair<bool, uint8_t>, HostBootloaderImage> images;
  std::string app_version;  // empty: the configured one
};

Loader& loader() {
  static auto* l = new Loader;  // outlives the kernel's clock entries
  return *l;
}

using Lock = std::lock_guard<HostChipMutex>;

void send(std::string_view text) {
  host_chip_serial_send(loader_port(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Shifts a small number into the printable range: 0 becomes a space, 3 becomes '#'. The argument
// must not exceed 94.
uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
// A byte below 32 wraps to a huge number, which the test of the packet length then rejects.
uint32_t unchar(uint8_t c) { return c - 32u; }
// Folds the top two bits of the byte sum into the low six, so that one printable character can
// carry the check. A sum of 0xE5 gives 0xE5 + 3 = 0xE8, and the low six bits are 0x28.
uint8_t check1(const uint8_t* data, size_t size) {
  uint32_t s = 0;
  for (size_t i = 0; i < size; ++i) s += data[i];
  s &= 0xFF;
  return static_cast<uint8_t>((s + ((s & 0xC0) >> 6)) & 0x3F);
}

void send_packet(uint8_t seq, uint8_t type, std::string_view data) {
  std::string p;
  p += static_cast<char>(kMark);
  // The length counts sequence, type, data and check, hence the 3. Only short packets are built
  // here, so the data may have at most 91 bytes.
  p += static_cast<char>(tochar(static_cast<uint32_t>(data.size()) + 3));
  p += static_cast<char>(tochar(seq));
  p += static_cast<char>(type);
  p += data;
  // The check leaves out the mark at p[0]. An empty ACK of packet 0 is "# Y": 35 + 32 + 89 = 156,
  // which folds to 30 and is sent as '>'.
  p += static_cast<char>(tochar(check1(reinterpret_cast<const uint8_t*>(p.data()) + 1, p.size() - 1)));
  p += static_cast<char>(kEol);
  send(p);
}

// The receiver's parameters in the ACK of the Send-Init: long packets up
// to kMaxExt, '#' quoting, type-1 checks, no repeats, no windows.
std::string init_parameters() {
  std::string d;
  for (uint8_t c : {tochar(94), tochar(5), tochar(0), uint8_t{0x40}, tochar(13), kQuote, uint8_t{'N'}, uint8_t{'1'},
                    uint8_t{' '}, tochar(2), tochar(0), tochar(kMaxExt / 95), tochar(kMaxExt % 95)}) {
    d += static_cast<char>(c);
  }
  return d;
}

// Undoes the '#' quoting and appends to the image, so successive packets build it up. "#M" becomes
// 0x0D, since 0x4D ^ 0x40 = 0x0D, while "##" stays '#', as 0x23 lies outside the range that is
// flipped. The high bit is ignored in the range test but kept in the result.
bool decode(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = data[i];
    if (c == kQuote) {
      if (++i == size) return false;
      c = data[i];
      const uint8_t low = c & 0x7F;
      if (low >= 0x3F && low <= 0x5F) c ^= 0x40;
    }
    out->push_back(c);
  }
  return out->size() <= kMaxImage;
}

// The image's version line, or empty when it is no valid image of the kind.
std::string image_version(const std::vector<uint8_t>& image, bool stack) {
  const std::string_view text(reinterpret_cast<const char*>(image.data()), image.size());
  const std::string_view kind = stack ? "NWP " : "M4 ";
  // The prefix test has to come first: substr throws when its start lies past the end of a shorter
  // image.
  if (!text.starts_with(kMagic) || text.substr(kMagic.size(), kind.size()) != kind) return {};
  const size_t start = kMagic.size() + kind.size();
  const size_t end = text.find(' ', start);
  // The version runs up to the next space and has 1 to 32 characters: "SIM917 M4 1.2.3 " gives
  // "1.2.3". Without the closing space the image is invalid.
  if (end == std::string_view::npos || end == start || end - start > kMaxVersion) return {};
  const std::string_view version = text.substr(start, end - start);
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 0x7F; })) return {};
  return std::string(version);
}

void verdict(uint64_t epoch) {
  Loader& l = loader();
  // A reboot during the installation raises the epoch, so a verdict posted before it finds another
  // number and leaves the new session alone.
  if (epoch != l.epoch || l.stage != Stage::Installing) return;
  const std::string version = image_version(l.image, l.stack);
  l.stage = Stage::Menu;
  if (version.empty()) {
    send(kNotInstalled);
    return;
  }
  l.images[{l.stack, l.slot}] = HostBootloaderImage{l.stack, l.slot, version, l.image.size()};
  // Only an M4 image changes the version reported as running; an NWP image is just listed.
  if (!l.stack) l.app_version = version;
  l.image.clear();
  send(kInstalled);
}

// Handles one complete packet, raw[0] being its length byte. kermit_byte lets through no fewer
// than 4 bytes for a short packet and 7 for a long one, which keeps the fixed indices below in
// range.
void packet_done(Loader& l) {
  Receiver& r = l.rx;
  const std::vector<uint8_t>& p = r.raw;
  const size_t body = p.size() - 1;  // without CHECK
  const uint8_t seq = static_cast<uint8_t>(unchar(p[1]) & 63);
  const uint8_t type = p[2];
  const bool ext = unchar(p[0]) == 0;
  // A long packet also has a check of its own over its first five bytes. The NAK carries the
  // number still expected, because that of a damaged packet cannot be relied on.
  if (unchar(p.back()) != check1(p.data(), body) || (ext && unchar(p[5]) != check1(p.data(), 5))) {
    send_packet(r.next_seq, 'N', {});
    return;
  }
  // Adding 63 modulo 64 steps one back, so 0 is preceded by 63. The repeated packet is
  // acknowledged but not decoded, or its data would be in the image twice.
  if (seq == ((r.next_seq + 63) & 63) && seq != r.next_seq) {
    send_packet(seq, 'Y', {});  // our ACK was lost: the same packet again
    return;
  }
  if (seq != r.next_seq) {
    send_packet(r.next_seq, 'N', {});
    return;
  }
  // Counts a packet with a good check and the expected number. One refused by the nak fault counts
  // again when it is resent.
  ++l.packets;
  const size_t data_at = ext ? 6 : 3;
  switch (type) {
    case 'S': send_packet(seq, 'Y', init_parameters()); break;
    case 'F': send_packet(seq, 'Y', {}); break;
    case 'D':
      // next_seq stays as it is, so the sender's repeat of this packet is taken as the expected
      // one.
      if (l.faults.nak && !r.nak_sent) {
        r.nak_sent = true;
        send_packet(seq, 'N', {});
        return;
      }
      if (!decode(p.data() + data_at, body - data_at, &l.image)) {
        send_packet(seq, 'E', "Image too large");
        l.stage = Stage::Menu;
        return;
      }
      send_packet(seq, 'Y', {});
      break;
    case 'Z': send_packet(seq, 'Y', {}); break;
    case 'B':
      send_packet(seq, 'Y', {});
      l.stage = Stage::Installing;
      // Widened to 64 bits before the multiplication: 600000 ms is 6 * 10^11 ns, far beyond 32
      // bits. The epoch goes along for verdict to compare.
      host_coprocessor_post(kernel_clock_now_ns() + uint64_t{l.faults.install_ms} * 1'000'000, verdict, l.epoch);
      break;
    default: send_packet(seq, 'N', {}); return;
  }
  r.next_seq = (seq + 1) & 63;
}

// Collects the bytes between the mark and the carriage return, and hands over a packet only when
// its announced length has been reached.
void kermit_byte(Loader& l, uint8_t byte) {
  Receiver& r = l.rx;
  // If another byte stands where the carriage return belongs, the packet is dropped without an
  // answer. That byte is still looked at below, as it may be the next mark.
  if (r.await_eol) {
    r.await_eol = false;
    if (byte == kEol) {
      packet_done(l);
      return;
    }
  }
  if (byte == kMark) {  // a mark always starts a packet afresh
    r.raw.clear();
    r.expect = 0;
    r.in_packet = true;
    return;
  }
  if (!r.in_packet) return;
  r.raw.push_back(byte);
  if (r.raw.size() == 1) {
    const uint32_t len = unchar(byte);
    // 0 announces a long packet. Otherwise the length covers at least sequence, type and check,
    // and at most 94.
    if (len != 0 && (len < 3 || len > 94)) r.in_packet = false;
    // The length does not count its own byte: '#' means 3, so 4 raw bytes are expected. 0 means
    // not known yet.
    r.expect = len == 0 ? 0 : len + 1;
  } else if (r.expect == 0 && r.raw.size() == 6) {
    // Two base-95 digits: '*' and '~' give 10 * 95 + 94 = 1044, so 1050 raw bytes are expected
    // with the six of the long header.
    const uint32_t n = unchar(r.raw[3]) * 95 + unchar(r.raw[4]);
    // LENX counts the data and the check: past the maximum announced is refused.
    if (n < 1 || n > kMaxExt) {
      r.in_packet = false;
      return;
    }
    r.expect = 6 + n;
  }
  if (r.expect != 0 && r.raw.size() == r.expect) {
    r.in_packet = false;
    r.await_eol = true;
  }
}

void on_byte(void*, uint16_t value, uint8_t errors);
void attach_at(uint32_t rate) {
  const HostSerialLine line = host_serial_line_8n1(rate);
  host_chip_serial_attach(loader_port(), &line, HostSerialPeer{on_byte, nullptr});
}

void menu_key(Loader& l, uint8_t key) {
  switch (key) {
    case 'b':
      l.keys += static_cast<char>(key);
      send(kRateMenu);
      l.stage = Stage::RateMenu;
      return;
    case 'B':
    case '4':
      l.keys += static_cast<char>(key);
      l.stack = key == 'B';
      send(l.stack ? kNwpSlot : kM4Slot);
      l.stage = Stage::Slot;
      return;
    default: return;  // leaders and line ends between commands
  }
}

void on_byte(void*, uint16_t value, uint8_t errors) {
  Loader& l = loader();
  Lock lock(host_chip_model_mutex());
  if (l.stage == Stage::Off || l.faults.silent) return;
  const auto byte = static_cast<uint8_t>(value);
  // A byte lost inside a packet leaves it one short. The carriage return may then be taken as its
  // last byte, and the packet waits unanswered until the next mark starts afresh.
  if (errors != 0) return;  // a character at another rate is no command
  switch (l.stage) {
    case Stage::Off: return;
    case Stage::AwaitU:
      if (byte != 'U') {
        send(kPromptU);
        return;
      }
      l.keys += 'U';
      if (!l.faults.no_version) send(kVersionLine);
      send(kMenu);
      l.stage = Stage::Menu;
      return;
    case Stage::Menu: menu_key(l, byte); return;
    case Stage::RateMenu: {
      if (byte < '0' || byte > '5') {
        send(kBadKey);
        send(kMenu);
        l.stage = Stage::Menu;
        return;
      }
      l.keys += static_cast<char>(byte);
      uint32_t rate = kRates[byte - '0'];
      // A rate 6 percent too high: 115200 becomes 122112.
      if (l.faults.wrong_speed) rate += rate * 6 / 100;
      // The line changes at once and nothing is sent. The device has to follow and send 'U', which
      // is echoed; a second 'U' confirms the new rate and brings back the menu.
      attach_at(rate);
      l.stage = Stage::AwaitLeader;
      return;
    }
    case Stage::AwaitLeader:
      if (byte != 'U') return;
      send("U");
      l.stage = Stage::AwaitConfirm;
      return;
    case Stage::AwaitConfirm:
      if (byte != 'U') return;
      send(kRateDone);
      send(kMenu);
      l.stage = Stage::Menu;
      return;
    case Stage::Slot: {
      const int digit = byte >= '0' && byte <= '9' ? byte - '0' : byte >= 'a' && byte <= 'f' ? byte - 'a' + 10 : -1;
      // Other keys, capital letters among them, give -1 and fail for both kinds. '0' is a slot for
      // NWP but not for M4, whose slots start at 1.
      if (digit < (l.stack ? 0 : 1)) {
        send(kBadKey);
        send(kMenu);
        l.stage = Stage::Menu;
        return;
      }
      l.keys += static_cast<char>(byte);
      l.slot = static_cast<uint8_t>(digit);
      // A new transfer expects packet 0 again, and the nak fault may strike once more.
      l.rx = Receiver{};
      l.image.clear();
      send(l.stack ? kSendNwp : kSendM4);
      l.stage = Stage::Kermit;
      return;
    }
    case Stage::Kermit: kermit_byte(l, byte); return;
    case Stage::Installing: return;
  }
}

// Called at each boot of the co-processor, with true when it starts into the loader.
void on_boot(bool bootloader) {
  Loader& l = loader();
  Lock lock(host_chip_model_mutex());
  // Read before the stage changes. An ordinary boot that did not come out of the loader has no
  // serial line to detach and no link to wake.
  const bool was_loader = l.stage != Stage::Off;
  ++l.epoch;
  if (bootloader) {
    // The application does not run while the loader does, so its link stays silent until an
    // ordinary boot.
    host_coprocessor_set_silent(true);
    l.stage = Stage::AwaitU;
    l.image.clear();
    attach_at(kBootRate);
    return;
  }
  l.stage = Stage::Off;
  l.image.clear();
  if (!was_loader) return;
  host_chip_serial_detach(loader_port());
  host_coprocessor_set_silent(false);
  // The application asks for a sync as it starts: frames the device sent
  // before it would be lost, so it comes before any.
  host_coprocessor_request_resync();
}

}  // namespace

void host_coprocessor_bootloader_attach() {
  {
    // The state is put in order before the listener is set, so the first boot finds it ready.
    // Faults, installed images and the version of the last M4 image outlive an attach.
    Lock lock(host_chip_model_mutex());
    Loader& l = loader();
    l.stage = Stage::Off;
    ++l.epoch;
    l.keys.clear();
    l.packets = 0;
    l.image.clear();
  }
  host_board_set_coprocessor_boot_listener(on_boot);
}

void host_coprocessor_bootloader_detach() {
  // Goes first, so that no later boot notice attaches the line again. A verdict still pending does
  // nothing, because the stage is Off by then.
  host_board_set_coprocessor_boot_listener(nullptr);
  Lock lock(host_chip_model_mutex());
  if (loader().stage != Stage::Off) host_chip_serial_detach(loader_port());
  loader().stage = Stage::Off;
}

std::string host_coprocessor_running_version() {
  const Loader& l = loader();
  return l.app_version.empty() ? std::string(host_coprocessor_config().firmware_version) : l.app_version;
}

void host_coprocessor_bootloader_set_faults(const HostBootloaderFaults& faults) {
  Lock lock(host_chip_model_mutex());
  loader().faults = faults;
}

HostBootloaderFaults host_coprocessor_bootloader_faults() {
  Lock lock(host_chip_model_mutex());
  return loader().faults;
}

// Each line changes one setting on top of those in force, so "nak" followed by "silent" sets both;
// "normal" puts all of them back to their defaults.
bool host_coprocessor_bootloader_script_line(std::string_view line) {
  constexpr std::string_view kWord = "bootloader ";
  if (!line.starts_with(kWord)) return false;
  line.remove_prefix(kWord.size());
  HostBootloaderFaults f = host_coprocessor_bootloader_faults();
  if (line == "normal") {
    f = HostBootloaderFaults{};
  } else if (line == "silent") {
    f.silent = true;
  } else if (line == "nak") {
    f.nak = true;
  } else if (line == "wrong-speed") {
    f.wrong_speed = true;
  } else if (line == "no-version") {
    f.no_version = true;
  } else if (line.starts_with("install ")) {
    const std::string_view ms = line.substr(8);
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    // The whole rest must be a number: "install 5s" stops before the end and fails, as do an empty
    // value and more than 600000 ms. Nothing is changed then.
    if (error != std::errc{} || end != ms.data() + ms.size() || value > 600'000) return false;
    f.install_ms = value;
  } else {
    return false;
  }
  host_coprocessor_bootloader_set_faults(f);
  return true;
}

bool host_coprocessor_bootloader_running() {
  Lock lock(host_chip_model_mutex());
  return loader().stage != Stage::Off;
}

// Holds the accepted keys since the last attach. A change to rate 5 and then an NWP burn into slot
// 0 give "Ub5B0"; the two 'U's that confirm the rate are not recorded.
std::string host_coprocessor_bootloader_keys() {
  Lock lock(host_chip_model_mutex());
  return loader().keys;
}

uint32_t host_coprocessor_bootloader_packets() {
  Lock lock(host_chip_model_mutex());
  return loader().packets;
}

// In the map's order: M4 images first, then NWP, each by rising slot.
std::vector<HostBootloaderImage> host_coprocessor_bootloader_images() {
  Lock lock(host_chip_model_mutex());
  std::vector<HostBootloaderImage> out;
  for (const auto& [key, image] : loader().images) out.push_back(image);
  return out;
}

// Builds what image_version parses. The last space is part of the form, since it marks where the
// version ends.
std::string host_coprocessor_bootloader_image_header(bool stack, std::string_view version) {
  return std::string(kMagic) + (stack ? "NWP " : "M4 ") + std::string(version) + " ";
}
