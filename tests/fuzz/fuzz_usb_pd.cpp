// USB Power Delivery messages from the source, as the sink reads them: the
// header, the acknowledgement rule, the source's capabilities and the
// request chosen from them. No read past the message, and the parsed
// capabilities keep their promises: at most seven, positions counted from
// 1 and rising, currents capped at 3 A, a chosen one covering the voltage
// asked and its request naming its position.
//
// Input: the message as the port hands it over (header first, at most 32
// bytes), copied to a buffer of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "power/power_usb_pd_msg.h"
#include "support/fuzz_fail_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32) return 0;
  const std::vector<uint8_t> message(data, data + size);
  PdHeader header{};
  const bool ok = pd_msg_parse_sop0(message.data(), message.size(), &header);
  if (size < 2) {
    if (ok) fuzz_fail_plain("a message without a header parsed");
    return 0;
  }
  if (ok != (size >= 2 + 4u * header.objects)) fuzz_fail_plain("the length check disagrees with the header");
  if (!ok) return 0;
  if (header.objects == 0 && header.type == PD_CTRL_GOOD_CRC && pd_is_ack_required(header)) {
    fuzz_fail_plain("a GoodCRC acknowledged");
  }
  if (header.objects == 0 || header.extended) return 0;
  PowerUsbPdCapability caps{};
  const size_t taken = pd_msg_parse_capabilities(message.data(), header, &caps);
  if (taken != caps.cap_number || taken > POWER_PD_CAP_MAX || taken > header.objects) {
    fuzz_fail_plain("capability count out of range");
  }
  uint8_t last = 0;
  for (size_t i = 0; i < taken; i++) {
    const PowerPdCap& c = caps.cap[i];
    if (c.pdo_id <= last || c.pdo_id > header.objects) fuzz_fail_plain("object positions out of order");
    last = c.pdo_id;
    if (c.current_max > 3000) fuzz_fail_plain("current above 3 A");
    if (c.is_fixed && c.voltage_min != c.voltage_max) fuzz_fail_plain("a fixed supply with a range");
  }
  for (uint32_t mv : {5000u, 9000u, 15000u, 20000u}) {
    const int index = pd_choose_capability(caps, mv, 0);
    if (index < 0) continue;
    if (static_cast<size_t>(index) >= taken) fuzz_fail_plain("chose a capability that is not there");
    const PowerPdCap& c = caps.cap[index];
    if (mv < c.voltage_min || mv > c.voltage_max) fuzz_fail_plain("chose a capability without the voltage");
    uint32_t current = 0;
    const uint32_t rdo = pd_request_object(caps, index, mv, &current);
    if ((rdo >> 28) != c.pdo_id) fuzz_fail_plain("the request names another position");
    if (current != c.current_max) fuzz_fail_plain("the request asks another current");
  }
  return 0;
}
