/*
 * Runs the computer's end of the cable as a state machine with one control request outstanding at
 * a time. start resets the bus and issues the first Step; on_in passes the reply to take, which
 * checks and stores it, and the end of the request leads to advance, which picks the next step
 * that applies. Later steps are built from what earlier replies stored in the one shared Computer.
 * Once bound, on_in unpacks blocks for the sink and host_usb_send_frame packs frames for the
 * device. The public functions take the chip's lock through Guard, and host_usb_attach has to run
 * before the callbacks can arrive.
 */
#include "usb/host_usb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "heap/host_heap.h"
#include "soc/host_chip.h"
#include "soc/host_soc_usb.h"
#include "usb/host_usb_ntb.h"

namespace {

constexpr uint8_t kAddress = 1;
constexpr uint16_t kLangEnglish = 0x0409;
// The platform capabilities' identifiers, as they appear on the wire.
constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

// The order is the order of the requests, and each step may use only what earlier ones stored: the
// configuration's length comes from its head, the vendor codes from the BOS, the MAC string's
// index from the configuration. kGetManufacturer, kGetProduct and kGetSerial must stay
// consecutive, because take turns their distance into an offset in the device descriptor.
enum Step : int {
  kGetDevice64,
  kSetAddress,
  kGetDevice,
  kGetQualifier,
  kGetConfigHead,
  kGetConfig,
  kGetOtherSpeed,
  kGetLanguages,
  kGetManufacturer,
  kGetProduct,
  kGetSerial,
  kGetBosHead,
  kGetBos,
  kGetWebUsbUrl,
  kGetMsOs20,
  kSetConfiguration,
  kGetMacString,
  kGetNtbParameters,
  kSetDataInterface,
  kDone,
};

// Indexed by Step to name the request in a stall's error. The assertion below catches a missing
// entry, not a swapped one.
constexpr const char* kStepNames[] = {
    "GET_DESCRIPTOR device",
    "SET_ADDRESS",
    "GET_DESCRIPTOR device",
    "GET_DESCRIPTOR device qualifier",
    "GET_DESCRIPTOR configuration",
    "GET_DESCRIPTOR configuration",
    "GET_DESCRIPTOR other speed configuration",
    "GET_DESCRIPTOR string 0",
    "GET_DESCRIPTOR manufacturer string",
    "GET_DESCRIPTOR product string",
    "GET_DESCRIPTOR serial number string",
    "GET_DESCRIPTOR BOS",
    "GET_DESCRIPTOR BOS",
    "WebUSB GET_URL",
    "Microsoft OS 2.0 descriptor set",
    "SET_CONFIGURATION",
    "GET_DESCRIPTOR MAC address string",
    "GET_NTB_PARAMETERS",
    "SET_INTERFACE data alternate 1",
};
static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == kDone);

struct Computer {
  HostUsbState state = HostUsbStateUnplugged;
  std::string error;
  HostUsbFrameSink sink = nullptr;
  void* sink_context = nullptr;
  // kDone also stands for idle: no request is outstanding before start or after a failure.
  int step = kDone;
  bool data_in = false;   // the current request reads data
  bool optional = false;  // a stall skips the step
  // Raw descriptors as received; issue and skipped read indexes and lengths straight out of them.
  HostUsbDescriptors d;
  // Found in the descriptors.
  uint8_t comm_interface = 0, data_interface = 0, mac_string = 0;
  uint8_t bulk_in = 0, bulk_out = 0, notify = 0;
  uint8_t webusb_code = 0, landing_page = 0, ms_code = 0;
  uint16_t ms_length = 0;
  uint16_t config_length = 0;
  bool has_webusb = false, has_ms = false;
  uint8_t mac[6] = {};
  bool has_mac = false;
  // Neither the sequence nor the count of bad blocks is cleared by start, so both run on across
  // replugging.
  uint16_t sequence = 0;
  uint32_t bad_blocks = 0;
};

Computer& computer() {
  static Computer c;
  return c;
}

HostChipMutex& lock() { return host_chip_model_mutex(); }

// The chip's lock, with the host's heap for what the computer keeps.
struct Guard {
  // Members are built in this order and destroyed in reverse, so the host's heap is selected
  // before the lock is taken and stays selected until after it is released.
  HostContext host;
  std::lock_guard<HostChipMutex> guard{lock()};
};

// A reader of the state (the TAP's thread) waits on this pipe's read end
// instead of looking again and again.
int g_state_pipe[2] = {-1, -1};

// Writes one byte per real change; setting the same state again wakes nobody. The byte carries no
// state, so the reader has to ask host_usb_state for the current one.
void set_state(Computer& c, HostUsbState state) {
  if (c.state == state) return;
  c.state = state;
  const char byte = 0;
  if (g_state_pipe[1] >= 0 && write(g_state_pipe[1], &byte, 1) < 0) {
    // Full: the reader wakes anyway.
  }
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Ends the chain: with the state no longer Enumerating, the callbacks for endpoint 0 do nothing
// until start runs again and clears the error.
void fail(const std::string& why) {
  Computer& c = computer();
  set_state(c, HostUsbStateFailed);
  c.error = why;
  c.step = kDone;
  std::fprintf(stderr, "usb host: enumeration failed: %s\n", why.c_str());
}

// Packs the eight setup bytes with the 16-bit fields low byte first. For the configuration's head,
// get_descriptor(2, 0, 9), they are 80 06 00 02 00 00 09 00.
void request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length, bool optional = false) {
  Computer& c = computer();
  const uint8_t setup[8] = {type,
                            req,
                            uint8_t(value),
                            uint8_t(value >> 8),
                            uint8_t(index),
                            uint8_t(index >> 8),
                            uint8_t(length),
                            uint8_t(length >> 8)};
  // Both flags are set before the packet goes out, since the callbacks that end this request read
  // them. A request with length 0 has no data stage, even if its type says IN.
  c.data_in = (type & 0x80) != 0 && length > 0;
  c.optional = optional;
  host_chip_usb_host_setup(setup);
}

// The value carries the type in its high byte and the index in its low byte: string 2 is 0x0302.
void get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t lang = 0, bool optional = false) {
  request(0x80, 6, uint16_t(type << 8 | index), lang, length, optional);
}

void issue() {
  Computer& c = computer();
  switch (c.step) {
    case kGetDevice64: get_descriptor(1, 0, 64); break;
    case kSetAddress: request(0x00, 5, kAddress, 0, 0); break;
    case kGetDevice: get_descriptor(1, 0, 18); break;
    case kGetQualifier: get_descriptor(6, 0, 10, 0, true); break;
    case kGetConfigHead: get_descriptor(2, 0, 9); break;
    // The head gave the total length, so this reads the whole configuration with its interfaces
    // and endpoints.
    case kGetConfig: get_descriptor(2, 0, c.config_length); break;
    case kGetOtherSpeed: get_descriptor(7, 0, c.config_length, 0, true); break;
    case kGetLanguages: get_descriptor(3, 0, 255); break;
    case kGetManufacturer: get_descriptor(3, c.d.device[14], 255, kLangEnglish); break;
    case kGetProduct: get_descriptor(3, c.d.device[15], 255, kLangEnglish); break;
    case kGetSerial: get_descriptor(3, c.d.device[16], 255, kLangEnglish); break;
    case kGetBosHead: get_descriptor(15, 0, 5); break;
    // At this point bos holds just the five-byte head, whose bytes 2 and 3 are the total length.
    case kGetBos: get_descriptor(15, 0, get16(&c.d.bos[2])); break;
    case kGetWebUsbUrl: request(0xC0, c.webusb_code, c.landing_page, 2, 255); break;
    case kGetMsOs20: request(0xC0, c.ms_code, 0, 7, c.ms_length); break;
    // Byte 5 of the configuration descriptor is the value that selects it.
    case kSetConfiguration: request(0x00, 9, c.d.configuration[5], 0, 0); break;
    case kGetMacString: get_descriptor(3, c.mac_string, 255, kLangEnglish); break;
    case kGetNtbParameters: request(0xA1, 0x80, 0, c.comm_interface, 28); break;
    case kSetDataInterface: request(0x01, 11, 1, c.data_interface, 0); break;
    default: break;
  }
}

// The steps a device without them skips.
bool skipped(int step) {
  const Computer& c = computer();
  if (step == kGetManufacturer && c.d.device[14] == 0) return true;
  if (step == kGetProduct && c.d.device[15] == 0) return true;
  if (step == kGetSerial && c.d.device[16] == 0) return true;
  if (step == kGetWebUsbUrl && !c.has_webusb) return true;
  if (step == kGetMsOs20 && !c.has_ms) return true;
  // The BOS came with USB 2.01, so a device that reports 2.00 is not asked. has_webusb and has_ms
  // then stay false, which skips their two steps as well.
  if ((step == kGetBosHead || step == kGetBos) && get16(&c.d.device[2]) < 0x0201) return true;
  return false;
}

void advance() {
  Computer& c = computer();
  if (c.state != HostUsbStateEnumerating) return;
  // Steps on at least once, then past those the device lacks. With the three string indexes at
  // zero and USB 2.01, the step after kGetLanguages is kGetBosHead.
  do {
    ++c.step;
  } while (c.step < kDone && skipped(c.step));
  // Reached when the device has completed the selection of the data interface, the last step, so
  // frames flow only from here on.
  if (c.step == kDone) {
    set_state(c, HostUsbStateBound);
    return;
  }
  issue();
}

// The length byte must match what arrived and be even: two header bytes, then two bytes per UTF-16
// character.
std::string check_string(const std::vector<uint8_t>& s) {
  if (s.size() < 2 || s[0] != s.size() || s[1] != 3 || s[0] % 2 != 0) return "malformed string descriptor";
  return "";
}

// Keeps ASCII and turns other UTF-16 units into '?': 41 00 gives 'A', E9 00 gives '?'. A MAC
// string with such a unit therefore fails the hexadecimal check in take.
std::string string_text(const std::vector<uint8_t>& s) {
  std::string text;
  for (size_t i = 2; i + 1 < s.size(); i += 2) text += s[i + 1] == 0 && s[i] < 0x80 ? char(s[i]) : '?';
  return text;
}

// Walks a configuration; finds the NCM function.
std::string check_configuration(const std::vector<uint8_t>& d, bool keep) {
  Computer& c = computer();
  if (d.size() < 9 || d[0] != 9 || (d[1] != 2 && d[1] != 7) || get16(&d[2]) != d.size()) {
    return "malformed configuration descriptor";
  }
  // The class and alternate of the latest interface descriptor; the endpoint descriptors that
  // follow belong to it.
  int interfaces = 0, klass = -1, alternate = 0;
  // Interface number 0 is valid, so these flags record that one was found. Endpoint addresses and
  // the string index can use 0 for none, as endpoint 0 is the control endpoint and string 0 the
  // language list.
  bool comm = false, data = false;
  uint8_t comm_itf = 0, data_itf = 0, mac = 0, in = 0, out = 0, notify = 0;
  for (size_t at = 0; at < d.size();) {
    const uint8_t length = d[at];
    // A length below 2 would leave no type byte to read, and 0 would keep the loop on the same
    // spot for ever.
    if (length < 2 || at + length > d.size()) return "configuration descriptor runs past its total length";
    const uint8_t type = d[at + 1];
    const uint8_t* p = &d[at];
    if (type == 4) {
      if (length < 9) return "short interface descriptor";
      klass = p[5], alternate = p[3];
      // Alternates of one interface count once: a communication interface plus a data interface
      // with alternates 0 and 1 are three descriptors but two interfaces.
      if (alternate == 0) ++interfaces;
      if (p[5] == 2 && p[6] == 0x0D) comm = true, comm_itf = p[2];
      if (p[5] == 0x0A && p[7] == 1) data = true, data_itf = p[2];
    } else if (type == 5) {
      if (length < 7) return "short endpoint descriptor";
      if (klass == 2) notify = p[2];
      // Takes bulk endpoints (transfer type 2) of the data interface's alternate 1, the one
      // kSetDataInterface selects; bit 7 of the address tells IN from OUT.
      if (klass == 0x0A && alternate == 1 && (p[3] & 3) == 2) (p[2] & 0x80 ? in : out) = p[2];
    } else if (type == 0x24 && length >= 3 && p[2] == 0x0F) {
      if (length != 13) return "malformed Ethernet networking descriptor";
      mac = p[3];
    }
    at += length;
  }
  if (interfaces != d[4])
    return "configuration names " + std::to_string(d[4]) + " interfaces, has " + std::to_string(interfaces);
  if (!comm || !data || in == 0 || out == 0 || notify == 0 || mac == 0) return "no complete CDC-NCM function";
  // The other speed's configuration is checked by the same rules, but its endpoints must not
  // replace those of the speed in use.
  if (keep) {
    c.comm_interface = comm_itf, c.data_interface = data_itf, c.mac_string = mac;
    c.bulk_in = in, c.bulk_out = out, c.notify = notify;
  }
  return "";
}

std::string check_bos(const std::vector<uint8_t>& d) {
  Computer& c = computer();
  if (d.size() < 5 || d[0] != 5 || d[1] != 15 || get16(&d[2]) != d.size()) return "malformed BOS descriptor";
  int count = 0;
  for (size_t at = 5; at < d.size(); ++count) {
    const uint8_t length = d[at];
    // The length is tested first, so the type at offset 1 and the capability type at offset 2 lie
    // inside the data.
    if (length < 3 || at + length > d.size() || d[at + 1] != 16) return "malformed device capability";
    const uint8_t* p = &d[at];
    // A platform capability holds its 16-byte identifier at offset 4, hence at least 20 bytes;
    // platform capabilities with other identifiers are passed over.
    if (p[2] == 5 && length >= 20) {
      if (std::memcmp(p + 4, kWebUsbUuid, 16) == 0) {
        if (length != 24) return "malformed WebUSB capability";
        c.has_webusb = true, c.webusb_code = p[22], c.landing_page = p[23];
      } else if (std::memcmp(p + 4, kMsOs20Uuid, 16) == 0) {
        if (length != 28) return "malformed Microsoft OS 2.0 capability";
        // The set's length and request code are kept here for kGetMsOs20, and take later holds the
        // reply to exactly this length.
        c.has_ms = true, c.ms_length = get16(p + 24), c.ms_code = p[26];
      }
    }
    at += length;
  }
  // The loop counts capabilities as it walks, and the head's byte 4 must agree.
  if (count != d[4]) return "BOS names " + std::to_string(d[4]) + " capabilities, has " + std::to_string(count);
  return "";
}

// The data of an IN request; "" or why it is malformed.
std::string take(const std::vector<uint8_t>& data) {
  Computer& c = computer();
  switch (c.step) {
    case kGetDevice64:
    case kGetDevice:
      // Both reads need the full 18 bytes, also the first one that asks for 64, and at least one
      // configuration (byte 17).
      if (data.size() < 18 || data[0] != 18 || data[1] != 1 || data[17] == 0) return "malformed device descriptor";
      if (data[7] != 8 && data[7] != 16 && data[7] != 32 && data[7] != 64) return "bad control packet size";
      c.d.device = data;
      return "";
    case kGetQualifier:
      if (data.size() != 10 || data[0] != 10 || data[1] != 6) return "malformed device qualifier";
      c.d.qualifier = data;
      return "";
    case kGetConfigHead:
      if (data.size() != 9 || data[0] != 9 || data[1] != 2 || get16(&data[2]) < 9)
        return "malformed configuration descriptor";
      c.config_length = get16(&data[2]);
      return "";
    case kGetConfig: c.d.configuration = data; return check_configuration(data, true);
    case kGetOtherSpeed: c.d.other_speed = data; return check_configuration(data, false);
    case kGetLanguages:
      if (data.size() < 4 || data[0] != data.size() || data[1] != 3) return "malformed language list";
      // Makes room for indexes 0 to 5 before the other strings arrive. This step is not skipped,
      // and a string with a higher index is checked but not stored.
      c.d.strings.assign(6, {});
      c.d.strings[0] = data;
      return "";
    case kGetManufacturer:
    case kGetProduct:
    case kGetSerial:
    case kGetMacString: {
      std::string why = check_string(data);
      if (!why.empty()) return why;
      // The device descriptor holds the three indexes side by side from byte 14: for kGetProduct
      // the distance is 1, so byte 15.
      const uint8_t index = c.step == kGetMacString ? c.mac_string : c.d.device[14 + (c.step - kGetManufacturer)];
      if (index < c.d.strings.size()) c.d.strings[index] = data;
      if (c.step == kGetMacString) {
        const std::string text = string_text(data);
        if (text.size() != 12 || text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
          return "MAC address string is not 12 hexadecimal digits";
        }
        // Two digits make a byte: for i = 1 characters 2 and 3, so "A1" gives 0xA1. std::stoul
        // cannot throw here, as the digits were checked above.
        for (int i = 0; i < 6; ++i) c.mac[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
        c.has_mac = true;
      }
      return "";
    }
    case kGetBosHead:
      if (data.size() != 5 || data[0] != 5 || data[1] != 15 || get16(&data[2]) < 5) return "malformed BOS descriptor";
      c.d.bos = data;
      return "";
    case kGetBos: c.d.bos = data; return check_bos(data);
    case kGetWebUsbUrl:
      if (data.size() < 3 || data[0] != data.size() || data[1] != 3 || data[2] > 1) return "malformed WebUSB URL";
      c.d.webusb_url = data;
      return "";
    case kGetMsOs20:
      // The set must open with its own 10-byte header (type 0), and the total length at offset 8
      // must match both the reply and the BOS.
      if (data.size() != c.ms_length || data.size() < 10 || get16(&data[0]) != 10 || get16(&data[2]) != 0 ||
          get16(&data[8]) != data.size()) {
        return "malformed Microsoft OS 2.0 descriptor set";
      }
      c.d.ms_os_20 = data;
      return "";
    case kGetNtbParameters:
      // Bit 0 of the formats says the device takes blocks with 16-bit offsets, the format
      // host_usb_ntb_write produces.
      if (data.size() != 28 || get16(&data[0]) != 28 || (get16(&data[2]) & 1) == 0) return "malformed NTB parameters";
      c.d.ntb_parameters = data;
      return "";
    default: return "unexpected data";
  }
}

void on_in(void*, uint8_t ep, const uint8_t* data, size_t size) {
  Computer& c = computer();
  if (ep == 0x80) {
    if (c.state != HostUsbStateEnumerating) return;
    // A request without a data stage ends with the device's empty IN transfer, so there is nothing
    // to check or acknowledge.
    if (!c.data_in) {
      advance();  // the device's status stage
      return;
    }
    std::string why = take(std::vector<uint8_t>(data, data + size));
    if (!why.empty()) {
      fail(why);
      return;
    }
    host_chip_usb_host_out(0, nullptr, 0);  // our status stage; taken, the next request goes out
    return;
  }
  // Blocks that arrive in another state, such as Suspended, are dropped without being counted as
  // bad.
  if (ep == c.bulk_in && c.state == HostUsbStateBound) {
    HostUsbNtbDatagrams datagrams;
    if (!host_usb_ntb_read(data, size, &datagrams)) {
      ++c.bad_blocks;
      return;
    }
    for (size_t i = 0; i < datagrams.count; ++i) {
      // The sink gets a pointer into the device's block, not a copy. A block is checked as a whole
      // first, so a bad one delivers none of its frames.
      if (c.sink != nullptr) c.sink(data + datagrams.at[i].index, datagrams.at[i].length, c.sink_context);
    }
  }
}

void on_out_taken(void*, uint8_t ep) {
  Computer& c = computer();
  // For a request that read data, the chain moves on here, once the device has taken the empty
  // status transfer sent by on_in.
  if (ep == 0 && c.state == HostUsbStateEnumerating && c.data_in) advance();
}

void on_stall(void*, uint8_t ep) {
  Computer& c = computer();
  // Masks the direction bit, so a stall of either 0x00 or 0x80 counts as a refused control
  // request.
  if ((ep & 0x0F) != 0 || c.state != HostUsbStateEnumerating) return;
  // The refused descriptor simply stays empty: a device without a qualifier leaves d.qualifier
  // with no bytes.
  if (c.optional) {
    advance();
  } else {
    // The name is looked up before fail moves the step to kDone, which has no name.
    fail(std::string(kStepNames[c.step]) + " stalled");
  }
}

// Starts enumeration from nothing, whatever state the last session ended in. The state must be
// Enumerating before the first request, or the callbacks would ignore its reply. The has_ flags
// are cleared because a device without a BOS would otherwise be asked for what the one before it
// offered.
void start() {
  Computer& c = computer();
  set_state(c, HostUsbStateEnumerating);
  c.error.clear();
  c.d = HostUsbDescriptors{};
  c.has_webusb = c.has_ms = c.has_mac = false;
  c.bulk_in = c.bulk_out = 0;
  host_chip_usb_host_reset();
  c.step = kGetDevice64;
  issue();
}

void on_connect(void*, bool on) {
  Computer& c = computer();
  // Without the cable the pull-up means nothing to the computer. If the device connects first,
  // host_usb_plug starts the enumeration later; if the cable is in first, this callback does.
  if (!host_chip_usb_host_plugged()) return;
  if (on) {
    start();
  } else {
    set_state(c, HostUsbStateUnplugged);
  }
}

const HostUsbHostListener kListener{on_in, on_stall, on_connect, on_out_taken};

}  // namespace

// Both pointers are kept for later callbacks, so the context must stay valid as long as frames can
// arrive. With a null sink, frames are read and dropped.
void host_usb_attach(HostUsbFrameSink sink, void* context) {
  Guard guard;
  computer().sink = sink;
  computer().sink_context = context;
  host_chip_usb_host_attach(&kListener, nullptr);
}

void host_usb_plug(bool plugged) {
  Guard guard;
  Computer& c = computer();
  host_chip_usb_host_plug(plugged, HostUsbSpeedHigh);
  if (!plugged) {
    set_state(c, HostUsbStateUnplugged);
    c.step = kDone;
    return;
  }
  if (host_chip_usb_device_connected()) start();
}

// Acts only between Bound and Suspended; a call during enumeration, after a failure or for the
// current condition does nothing and does not reach the controller.
void host_usb_suspend(bool suspended) {
  Guard guard;
  Computer& c = computer();
  if (suspended && c.state == HostUsbStateBound) {
    set_state(c, HostUsbStateSuspended);
  } else if (!suspended && c.state == HostUsbStateSuspended) {
    set_state(c, HostUsbStateBound);
  } else {
    return;
  }
  host_chip_usb_host_suspend(suspended);
}

HostUsbState host_usb_state() {
  Guard guard;
  return computer().state;
}

int host_usb_state_fd() {
  Guard guard;
  // The pipe is made at the first call, so earlier changes left no byte: a caller should read the
  // state once after getting the descriptor. Non-blocking ends keep set_state from waiting on a
  // full pipe under the chip's lock. After a failure both ends are -1, and the next call tries
  // again.
  if (g_state_pipe[0] < 0 && pipe2(g_state_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_state_pipe[0] = g_state_pipe[1] = -1;
  return g_state_pipe[0];
}

std::string host_usb_error() {
  Guard guard;
  return computer().error;
}

HostUsbDescriptors host_usb_descriptors() {
  Guard guard;
  // The copy is made before Guard lets go of the lock, so the caller gets one consistent set.
  return computer().d;
}

// Sends the bytes unchecked, so a test can send a malformed block. Bound implies that
// check_configuration found a bulk OUT endpoint.
bool host_usb_send_block(const uint8_t* block, size_t size) {
  Guard guard;
  Computer& c = computer();
  if (c.state != HostUsbStateBound) return false;
  host_chip_usb_host_out(c.bulk_out, block, size);
  return true;
}

bool host_usb_send_frame(const uint8_t* frame, size_t size) {
  // Takes 14 to 1514 bytes: at least an Ethernet header, at most a header with 1500 bytes of
  // payload.
  if (size < kHostUsbNtbEthernetHeader || size > kHostUsbNtbMaxDatagram) return false;
  Guard guard;
  // The number advances even if the block is then refused because the state is not Bound, and
  // wraps from 65535 to 0.
  const std::vector<uint8_t> block = host_usb_ntb_write(computer().sequence++, frame, size);
  // host_usb_send_block takes Guard again on the same thread, so the chip's lock has to be one its
  // holder can take twice.
  return host_usb_send_block(block.data(), block.size());
}

uint32_t host_usb_bad_blocks() {
  Guard guard;
  return computer().bad_blocks;
}

bool host_usb_mac_address(uint8_t mac[6]) {
  Guard guard;
  // Leaves mac untouched until enumeration has read a valid address; start makes it unavailable
  // again.
  if (!computer().has_mac) return false;
  std::memcpy(mac, computer().mac, 6);
  return true;
}
