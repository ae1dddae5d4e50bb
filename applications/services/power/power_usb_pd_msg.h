// USB Power Delivery messages as the sink reads and writes them: headers,
// the source's capabilities and the request it chooses. Plain functions over
// bytes, so that what a source sends is read with every length checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "power/power_usb_pd.h"

inline constexpr uint8_t PD_CTRL_GOOD_CRC = 1;
inline constexpr uint8_t PD_CTRL_ACCEPT = 3;
inline constexpr uint8_t PD_CTRL_REJECT = 4;
inline constexpr uint8_t PD_CTRL_PS_RDY = 6;
inline constexpr uint8_t PD_CTRL_GET_SINK_CAP = 8;
inline constexpr uint8_t PD_CTRL_NOT_SUPPORTED = 16;
inline constexpr uint8_t PD_DATA_SOURCE_CAPABILITIES = 1;
inline constexpr uint8_t PD_DATA_REQUEST = 2;
inline constexpr uint8_t PD_DATA_SINK_CAPABILITIES = 4;
inline constexpr uint8_t PD_REVISION_30 = 2;
inline constexpr size_t PD_MESSAGE_MAX = 30;  // header and 7 objects

typedef struct {
  uint8_t type;  // message type, 5 bits
  bool data_role_dfp;
  uint8_t revision;  // 0 1.0, 1 2.0, 2 3.0
  bool power_role_source;
  uint8_t message_id;  // 0..7
  uint8_t objects;     // 0..7
  bool extended;
} PdHeader;

// False when the bytes cannot hold the header and the objects it counts.
bool pd_msg_parse_sop0(const uint8_t* data, size_t size, PdHeader* header);
uint16_t pd_msg_header(uint8_t type, uint8_t message_id, uint8_t revision, uint8_t objects);
// The object `index` of a message whose header parsed.
uint32_t pd_msg_object(const uint8_t* data, size_t index);
// Whether the message (an SOP one, from a source as DFP) wants a GoodCRC.
bool pd_is_ack_required(const PdHeader& header);
// The source's fixed and programmable objects into `caps` (positions from
// 1; others skipped but counted); returns how many were taken.
size_t pd_msg_parse_capabilities(const uint8_t* data, const PdHeader& header, PowerUsbPdCapability* caps);
// The capability for `voltage_mv` with at least `current_ma`: a fixed one
// first, else a programmable range; of several, the last. -1 for none.
int pd_choose_capability(const PowerUsbPdCapability& caps, uint32_t voltage_mv, uint32_t current_ma);
// The request object for capability `index` of `caps`, and the current it
// asks (`current_ma`, or the capability's maximum for 0).
uint32_t pd_request_object(const PowerUsbPdCapability& caps, int index, uint32_t voltage_mv, uint32_t* current_ma);
