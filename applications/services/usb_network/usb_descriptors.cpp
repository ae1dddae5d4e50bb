// The device's USB descriptors: one CDC-NCM function, a WebUSB landing page
// and the Microsoft OS 2.0 descriptors that bind Windows' NCM driver.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tusb.h"
#include "usb_network/usb_network.h"

namespace {

// pid.codes' open vendor id and a product id of its test range.
constexpr uint16_t kUsbVendorId = 0x1209;
constexpr uint16_t kUsbProductId = 0x0001;
// The two request codes are announced to the host as vendor codes in kBos, and
// tud_vendor_control_xfer_cb answers to the same constants, so they must differ from each other.
constexpr uint8_t kVendorRequestWebUsb = 1;
constexpr uint8_t kVendorRequestMicrosoft = 2;
constexpr uint16_t kMsOs20DescriptorIndex = 7;
// Counted in UTF-16 units; a longer text is cut. The longest descriptor is 2 * 32 + 2 = 66 bytes,
// well within its one-byte length.
constexpr size_t kStringMax = 32;

// Descriptors are little-endian: U16(0x0210) gives the bytes 0x10, 0x02. Each use fills two array
// elements, which matters when counting lengths.
#define U16(v) uint8_t((v)&0xFF), uint8_t((v) >> 8)

// clang-format off
constexpr uint8_t kDevice[18] = {
    18, TUSB_DESC_DEVICE, U16(0x0210), 0xEF, 0x02, 0x01, 64, U16(kUsbVendorId), U16(kUsbProductId), U16(0x0101),
    1, 2, 3, 1,
};
// clang-format on

constexpr uint8_t kQualifier[10] = {10, TUSB_DESC_DEVICE_QUALIFIER, U16(0x0210), 0xEF, 0x02, 0x01, 64, 1, 0};

// The configuration at either speed; only the bulk packet size differs.
// clang-format off
#define CONFIGURATION(bulk)                                                                              \
  {                                                                                                      \
    9, TUSB_DESC_CONFIGURATION, U16(94), 2, 1, 0, 0x80, 250,                                             \
    8, TUSB_DESC_INTERFACE_ASSOCIATION, 0, 2, 0x02, 0x0D, 0x00, 0,                                       \
    9, TUSB_DESC_INTERFACE, 0, 0, 1, 0x02, 0x0D, 0x00, 4,                                                \
    5, TUSB_DESC_CS_INTERFACE, 0x00, U16(0x0110),                                                        \
    5, TUSB_DESC_CS_INTERFACE, 0x06, 0, 1,                                                               \
    13, TUSB_DESC_CS_INTERFACE, 0x0F, 5, 0, 0, 0, 0, U16(1514), U16(0), 0,                               \
    6, TUSB_DESC_CS_INTERFACE, 0x1A, U16(0x0100), 0,                                                     \
    7, TUSB_DESC_ENDPOINT, 0x81, 0x03, U16(64), 50,                                                      \
    9, TUSB_DESC_INTERFACE, 1, 0, 0, 0x0A, 0x00, 0x01, 0,                                                \
    9, TUSB_DESC_INTERFACE, 1, 1, 2, 0x0A, 0x00, 0x01, 0,                                                \
    7, TUSB_DESC_ENDPOINT, 0x82, 0x02, U16(bulk), 0,                                                     \
    7, TUSB_DESC_ENDPOINT, 0x02, 0x02, U16(bulk), 0,                                                     \
  }
// clang-format on

constexpr uint8_t kConfigurationFull[94] = CONFIGURATION(64);
// The 94 is the sum of the twelve length bytes in CONFIGURATION. A descriptor added there changes
// both array bounds and the total length in the first row.
constexpr uint8_t kConfigurationHigh[94] = CONFIGURATION(512);

// clang-format off
constexpr uint8_t kBos[57] = {
    5, TUSB_DESC_BOS, U16(57), 2,
    // WebUSB: version 1.00, vendor code 1, landing page 1.
    24, TUSB_DESC_DEVICE_CAPABILITY, 5, 0,
    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65,
    U16(0x0100), kVendorRequestWebUsb, 1,
    // Microsoft OS 2.0: Windows 8.1 and later, a set of 178 bytes, vendor code 2.
    28, TUSB_DESC_DEVICE_CAPABILITY, 5, 0,
    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F,
    0x00, 0x00, 0x03, 0x06, U16(178), kVendorRequestMicrosoft, 0,
};
// clang-format on

// UTF-16 little-endian of an ASCII text, without terminator.
#define W(c) uint8_t(c), 0

// clang-format off
constexpr uint8_t kMsOs20[178] = {
    // Set header: Windows 0x06030000, 178 bytes.
    U16(10), U16(0x0000), 0x00, 0x00, 0x03, 0x06, U16(178),
    // Configuration subset 0: 168 bytes.
    U16(8), U16(0x0001), 0, 0, U16(168),
    // Function subset for interface 0: 160 bytes.
    U16(8), U16(0x0002), 0, 0, U16(160),
    // Compatible ID "WINNCM", no sub-compatible ID.
    U16(20), U16(0x0003), 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Registry property: DeviceInterfaceGUIDs, a multi-string.
    U16(132), U16(0x0004), U16(7), U16(42),
    W('D'), W('e'), W('v'), W('i'), W('c'), W('e'), W('I'), W('n'), W('t'), W('e'), W('r'), W('f'), W('a'),
    W('c'), W('e'), W('G'), W('U'), W('I'), W('D'), W('s'), W(0),
    U16(80),
    W('{'), W('1'), W('2'), W('3'), W('4'), W('5'), W('6'), W('7'), W('8'), W('-'), W('0'), W('D'), W('0'),
    W('8'), W('-'), W('4'), W('3'), W('F'), W('D'), W('-'), W('8'), W('B'), W('3'), W('E'), W('-'), W('1'),
    W('2'), W('7'), W('C'), W('A'), W('8'), W('A'), W('F'), W('F'), W('F'), W('9'), W('D'), W('}'), W(0), W(0),
};
// clang-format on

#undef W
#undef U16

// The 178 also stands in the set header and in kBos, and the lengths nest: 178 less the 10-byte
// header is 168, less 8 is 160, which is 8 + 20 + 132. A change to one property has to be carried
// through all of them.
static_assert(sizeof(kMsOs20) == 178);

// One buffer serves every string request, so a returned descriptor holds only until the next call.
// Element 0 is the length and type, the text starts at element 1.
uint16_t g_string[1 + kStringMax];

}  // namespace

const uint8_t* usb_network_ms_os_20_descriptor(void) { return kMsOs20; }

// The USB version 2.10 in this descriptor is what makes a host ask for the BOS descriptor, and
// through it for the WebUSB and Microsoft sets.
const uint8_t* tud_descriptor_device_cb(void) { return kDevice; }
const uint8_t* tud_descriptor_device_qualifier_cb(void) { return kQualifier; }

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
  if (index != 0) return nullptr;
  // Bulk endpoints must announce 512 bytes at high speed and at most 64 at full speed, so the
  // answer follows the speed the bus settled on.
  return tud_speed_get() == TUSB_SPEED_HIGH ? kConfigurationHigh : kConfigurationFull;
}

const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
  if (index != 0) return nullptr;
  // The mirror image of the function above: a host at high speed learns here what the device would
  // offer at full speed, and the other way round.
  return tud_speed_get() == TUSB_SPEED_HIGH ? kConfigurationFull : kConfigurationHigh;
}

const uint8_t* tud_descriptor_bos_cb(void) { return kBos; }

// The indices are those named in kDevice (1 to 3) and CONFIGURATION (4 and 5); a new string needs
// a case here. The language argument is ignored, as there is one language.
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t) {
  char text[2 * 6 + 1];
  const char* s = nullptr;
  size_t count = 0;
  switch (index) {
    case 0:
      // Index 0 is no text but the list of languages, here US English alone. s stays null, so the
      // copying below is skipped and the header becomes 0x0304: type 3, 4 bytes.
      g_string[1] = 0x0409;
      count = 1;
      break;
    case 1: s = "Tessand Devices Inc."; break;
    case 2: s = "TAVO Bar USB Ethernet"; break;
    case 3: s = "0"; break;
    case 4: s = "Network Interface"; break;
    case 5: {
      const uint8_t* mac = usb_network_settings_get_mac_address();
      // CDC wants the address as twelve hex digits without separators, which with the terminator
      // fill text exactly. This is the computer's address; the device's own interface differs in
      // the last bit.
      std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      s = text;
      break;
    }
    default: return nullptr;
  }
  if (s != nullptr) {
    count = std::min(std::strlen(s), kStringMax);
    for (size_t i = 0; i < count; ++i) g_string[1 + i] = static_cast<uint8_t>(s[i]);
  }
  // The low byte is the length including these two header bytes, the high byte the type. The
  // twelve digits of the address give 2 * 12 + 2 = 26, so 0x031A.
  g_string[0] = static_cast<uint16_t>(TUSB_DESC_STRING << 8 | (2 * count + 2));
  return g_string;
}

size_t usb_network_webusb_url(uint8_t* out, size_t size) {
  const char* name = usb_network_settings_get_hostname();
  const size_t length = 3 + std::strlen(name) + std::strlen(".local");
  // The descriptor states its own length in one byte, hence the 255. Nothing is written when it
  // does not fit, and 0 tells the caller so. For "tavobar" the length is 3 + 7 + 6 = 16.
  if (length > size || length > 255) return 0;
  out[0] = static_cast<uint8_t>(length);
  out[1] = 3;  // URL descriptor
  out[2] = 0;  // http://
  std::memcpy(out + 3, name, std::strlen(name));
  std::memcpy(out + 3 + std::strlen(name), ".local", 6);
  return length;
}

bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request) {
  // The stack calls this for each stage of a transfer. The answer is queued at the setup stage;
  // the later ones need only be let through.
  if (stage != CONTROL_STAGE_SETUP) return true;
  if (tusb_request_type(request) != TUSB_REQ_TYPE_VENDOR) return false;
  if (request->bRequest == kVendorRequestWebUsb) {
    // Static because the stack goes on reading the buffer after this function has returned. Its 3
    // + 63 + 6 = 72 bytes hold the longest host name the settings accept.
    static uint8_t url[3 + kUsbNetworkHostnameMax + 6];
    const size_t length = usb_network_webusb_url(url, sizeof(url));
    return length > 0 && tud_control_xfer(rhport, request, url, static_cast<uint16_t>(length));
  }
  if (request->bRequest == kVendorRequestMicrosoft && request->wIndex == kMsOs20DescriptorIndex) {
    // The stack takes a non-const pointer because the same call also receives data; here the host
    // reads, so kMsOs20 is not written.
    return tud_control_xfer(rhport, request, const_cast<uint8_t*>(kMsOs20), sizeof(kMsOs20));
  }
  return false;
}
