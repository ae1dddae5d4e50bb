/*
 * Turns the bytes of a USB Power Delivery message into header fields and capability records, and
 * builds the header and request that a sink sends back. A received message goes through
 * pd_msg_parse_sop0 first, because pd_msg_object and pd_msg_parse_capabilities do no size check of
 * their own. The capabilities then feed pd_choose_capability, whose index may go to
 * pd_request_object once it is known not to be -1. No state is kept between calls.
 */
#include "power/power_usb_pd_msg.h"

#include "kova/core/check.h"

namespace {

constexpr uint32_t kMaxCurrentMa = 3000;
constexpr uint32_t kRdoUsbCommunications = 1u << 25;
constexpr uint32_t kRdoNoUsbSuspend = 1u << 24;

}  // namespace

// The header is little-endian: bytes A1 21 give 0x21A1, which is type 1, DFP, revision 2, source,
// id 0 and two objects, so 10 bytes are needed. The fields are already filled when the final
// length test fails.
bool pd_msg_parse_sop0(const uint8_t* data, size_t size, PdHeader* header) {
  kova_check(header != nullptr);
  if (data == nullptr || size < 2) return false;
  const uint16_t h = static_cast<uint16_t>(data[0] | data[1] << 8);
  header->type = h & 0x1F;
  header->data_role_dfp = (h >> 5) & 1;
  header->revision = (h >> 6) & 3;
  header->power_role_source = (h >> 8) & 1;
  header->message_id = (h >> 9) & 7;
  header->objects = (h >> 12) & 7;
  header->extended = (h >> 15) & 1;
  return size >= 2 + 4u * header->objects;
}

// Each argument is masked to its field, so a message id of 8 wraps to 0. Type 2, id 3, revision 2
// and one object give 0x1682.
uint16_t pd_msg_header(uint8_t type, uint8_t message_id, uint8_t revision, uint8_t objects) {
  // Power role Sink, data role UFP.
  return static_cast<uint16_t>((type & 0x1F) | (revision & 3) << 6 | (message_id & 7) << 9 | (objects & 7) << 12);
}

uint32_t pd_msg_object(const uint8_t* data, size_t index) {
  // Objects start after the 2-byte header; the caller must have checked that this one lies inside
  // the message.
  const uint8_t* o = data + 2 + 4 * index;
  return static_cast<uint32_t>(o[0]) | static_cast<uint32_t>(o[1]) << 8 | static_cast<uint32_t>(o[2]) << 16 |
         static_cast<uint32_t>(o[3]) << 24;
}

bool pd_is_ack_required(const PdHeader& header) {
  if (!header.power_role_source || !header.data_role_dfp) return false;
  // Control type 1 is GoodCRC itself; acknowledging it would make the two sides answer each other
  // without end.
  if (header.objects == 0) return header.type >= 2 && header.type <= 24;
  return (header.type >= 1 && header.type <= 12) || header.type == 15;
}

size_t pd_msg_parse_capabilities(const uint8_t* data, const PdHeader& header, PowerUsbPdCapability* caps) {
  kova_check(caps != nullptr);
  size_t taken = 0;
  for (size_t i = 0; i < header.objects && taken < POWER_PD_CAP_MAX; i++) {
    const uint32_t pdo = pd_msg_object(data, i);
    PowerPdCap cap{};
    // The position in the source's message, not in caps: after a skipped object the two differ,
    // and the request must name the source's.
    cap.pdo_id = static_cast<uint8_t>(i + 1);
    if ((pdo >> 30) == 0) {
      // Units of 50 mV and 10 mA: 0x0001912C holds 100 and 300, so 5000 mV and 3000 mA.
      cap.voltage_min = cap.voltage_max = ((pdo >> 10) & 0x3FF) * 50;
      cap.current_max = (pdo & 0x3FF) * 10;
      cap.is_fixed = true;
    } else if ((pdo >> 30) == 3 && ((pdo >> 28) & 3) == 0) {
      cap.voltage_min = ((pdo >> 8) & 0xFF) * 100;
      cap.voltage_max = ((pdo >> 17) & 0xFF) * 100;
      cap.current_max = (pdo & 0x7F) * 50;
      cap.is_fixed = false;
    } else {
      continue;
    }
    // Capping here also means that a search above 3000 mA finds nothing among these entries.
    if (cap.current_max > kMaxCurrentMa) cap.current_max = kMaxCurrentMa;
    caps->cap[taken++] = cap;
  }
  caps->cap_number = taken;
  return taken;
}

int pd_choose_capability(const PowerUsbPdCapability& caps, uint32_t voltage_mv, uint32_t current_ma) {
  int chosen = -1;
  const size_t count = caps.cap_number < POWER_PD_CAP_MAX ? caps.cap_number : POWER_PD_CAP_MAX;
  for (size_t i = 0; i < count; i++) {
    const PowerPdCap& c = caps.cap[i];
    if (c.is_fixed && c.voltage_min == voltage_mv && c.current_max >= current_ma) chosen = static_cast<int>(i);
  }
  if (chosen >= 0) return chosen;
  for (size_t i = 0; i < count; i++) {
    const PowerPdCap& c = caps.cap[i];
    if (!c.is_fixed && c.voltage_min <= voltage_mv && voltage_mv <= c.voltage_max && c.current_max >= current_ma) {
      chosen = static_cast<int>(i);
    }
  }
  return chosen;
}

uint32_t pd_request_object(const PowerUsbPdCapability& caps, int index, uint32_t voltage_mv, uint32_t* current_ma) {
  // The -1 of pd_choose_capability trips this check.
  kova_check(index >= 0 && static_cast<size_t>(index) < caps.cap_number && current_ma != nullptr);
  const PowerPdCap& c = caps.cap[index];
  if (*current_ma == 0) *current_ma = c.current_max;
  const uint32_t position = c.pdo_id & 0xF;
  uint32_t rdo = position << 28 | kRdoUsbCommunications | kRdoNoUsbSuspend;
  if (c.is_fixed) {
    const uint32_t ten_ma = (*current_ma / 10) & 0x3FF;
    rdo |= ten_ma << 10 | ten_ma;
  } else {
    // Units of 20 mV and 50 mA, rounded down: 5010 mV becomes 250, which asks for 5000 mV.
    rdo |= ((voltage_mv / 20) & 0xFFF) << 9 | ((*current_ma / 50) & 0x7F);
  }
  return rdo;
}
