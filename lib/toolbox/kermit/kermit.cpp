/*
 * Sends one file to a peer over the Kermit protocol, driven by the bytes the peer returns.
 * Starting sends the parameters; after that, received bytes are assembled into packets, and each
 * accepted ACK triggers the next one: file name, data until the source runs out, end of file,
 * break. One packet is outstanding at a time, and its number is checked against the reply. Nothing
 * is sent twice: a NAK or a wrong number makes the feed return false. The send and file read
 * functions come from the caller.
 */
#include "toolbox/kermit/kermit.h"

#include <vector>

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "Kermit"

namespace {

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEol = 0x0D;
constexpr uint8_t kQuote = '#';
// The largest number one printable field can carry: 94 + 32 is 126, the last printable character.
constexpr uint32_t kMaxPacketLength = 94;
// The largest number two such fields can carry in base 95: 94 * 95 + 94.
constexpr uint32_t kMaxExtPacketLength = 9024;
// The extended length fields sit at indexes 11 and 12, so a shorter parameter block cannot hold
// them.
constexpr size_t kSendInitLength = 13;
// The name packet's LEN: SEQ, TYPE, the ten name bytes and the check.
constexpr uint32_t kMinPeerMaxLength = 13;
constexpr uint32_t kMinPeerMaxExtLength = 3;
constexpr char kFileName[] = "FIRMWA.RPS";

enum kermit_packet_type_t : uint8_t {
  KERMIT_PACKET_TYPE_INIT = 'S',
  KERMIT_PACKET_TYPE_FILE = 'F',
  KERMIT_PACKET_TYPE_DATA = 'D',
  KERMIT_PACKET_TYPE_EOF = 'Z',
  KERMIT_PACKET_TYPE_BREAK = 'B',
  KERMIT_PACKET_TYPE_ACK = 'Y',
  KERMIT_PACKET_TYPE_NAK = 'N',
};

enum kermit_packet_state_t : uint8_t {
  KERMIT_PACKET_STATE_ERROR,
  KERMIT_PACKET_STATE_WAIT_MARK,
  KERMIT_PACKET_STATE_WAIT_LEN,
  KERMIT_PACKET_STATE_WAIT_SEQ,
  KERMIT_PACKET_STATE_WAIT_TYPE,
  KERMIT_PACKET_STATE_WAIT_CONTENTS,
  KERMIT_PACKET_STATE_WAIT_CHECKSUM,
  KERMIT_PACKET_STATE_WAIT_END,
};

enum kermit_file_transfer_state_t : uint8_t {
  KERMIT_FILE_TRANSFER_STATE_IDLE,
  KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS,
  KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME,
  KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA,
  KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF,
  KERMIT_FILE_TRANSFER_STATE_SEND_BREAK,
  KERMIT_FILE_TRANSFER_STATE_DONE,
};

struct kermit_rx_t {
  // LEN, SEQ and TYPE followed by the data while a packet comes in, since the check covers them
  // all; the first three are cut off before processing.
  std::vector<uint8_t> contents;
  // True from an accepted LEN until the packet has been processed.
  bool held;
  uint8_t type;
  kermit_packet_state_t state;
  uint8_t seq;
  // Data bytes still to come, counted down to 0.
  uint32_t len;
  uint8_t checksum;
};

// Only 0 to 94 stay printable, as 32 to 126; callers keep their values in that range.
uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
// A field byte below the printable range is no value at all: -1.
int32_t unchar(uint8_t c) { return c < 32 || c > 126 ? -1 : c - 32; }
// Flips bit 6 and is its own inverse: 0x0D becomes 'M' (0x4D), and 'M' becomes 0x0D again.
uint8_t ctl(uint8_t c) { return c ^ 64; }

// Folds the top two bits of the byte sum into the low six, so they count too. A sum of 0x1C5 is
// cut to 0xC5, plus 3 gives 0xC8, and the low six bits are 8.
uint8_t check_type1(const uint8_t* data, size_t length) {
  uint32_t s = 0;
  for (size_t i = 0; i < length; i++) s += data[i];
  s &= 0xFF;
  return static_cast<uint8_t>((s + ((s & 0xC0) >> 6)) & 0x3F);
}

}  // namespace

struct kermit_t {
  uint32_t max_packet_length;
  uint32_t max_ext_packet_length;
  // Number of the next packet to send, 0 to 63; the reply awaited carries the one before it.
  uint8_t seq_counter;
  const kermit_io_t* io;
  void* io_context;
  kermit_rx_t rx;
  kermit_file_transfer_state_t file_transfer_state;
};

namespace {

// A partly sent packet counts as a failure; the rest is not sent later.
bool send_bytes(kermit_t* kermit, const std::vector<uint8_t>& packet) {
  return kermit->io->comms_send(kermit->io_context, packet.data(), packet.size()) == packet.size();
}

uint8_t next_seq(kermit_t* kermit) {
  uint8_t seq = kermit->seq_counter;
  kermit->seq_counter = static_cast<uint8_t>((seq + 1) % 64);
  return seq;
}

// LEN counts what follows it up to the check: SEQ, TYPE, the data and the check itself. Ten data
// bytes give LEN 13, sent as '-' (45), in a packet of 16 bytes.
bool send_packet(kermit_t* kermit, uint8_t type, const uint8_t* data, size_t length) {
  kova_check(length <= kMaxPacketLength);
  std::vector<uint8_t> packet;
  packet.reserve(length + 6);
  packet.push_back(kMark);
  packet.push_back(tochar(static_cast<uint32_t>(length + 3)));
  packet.push_back(tochar(next_seq(kermit)));
  packet.push_back(type);
  packet.insert(packet.end(), data, data + length);
  // Starts after the mark, which the check leaves out.
  packet.push_back(tochar(check_type1(packet.data() + 1, packet.size() - 1)));
  packet.push_back(kEol);
  return send_bytes(kermit, packet);
}

// For data longer than a one-character LEN can tell. LEN 0 announces the extended form, and the
// real length follows as two base-95 digits: 200 data bytes and the check make 201, sent as 2 and
// 11.
bool send_ext_packet(kermit_t* kermit, uint8_t type, const std::vector<uint8_t>& data) {
  const uint32_t lenx = static_cast<uint32_t>(data.size()) + 1;  // the data and the check
  std::vector<uint8_t> packet;
  packet.reserve(data.size() + 9);
  packet.push_back(kMark);
  packet.push_back(tochar(0));
  packet.push_back(tochar(next_seq(kermit)));
  packet.push_back(type);
  packet.push_back(tochar(lenx / 95));
  packet.push_back(tochar(lenx % 95));
  // Covers LEN, SEQ, TYPE and the two length digits, so the receiver can verify the length before
  // relying on it.
  packet.push_back(tochar(check_type1(packet.data() + 1, 5)));
  packet.insert(packet.end(), data.begin(), data.end());
  // The header check is already in the buffer and is covered as well.
  packet.push_back(tochar(check_type1(packet.data() + 1, packet.size() - 1)));
  packet.push_back(kEol);
  return send_bytes(kermit, packet);
}

// Keeps control bytes off the line: 0x0D goes out as "#M", so it cannot be taken for the packet's
// end. The mask also catches 0x80 to 0x9F, which keep their top bit: 0x8D becomes '#' and 0xCD.
// The prefix itself is doubled.
void quote(uint8_t b, std::vector<uint8_t>* out) {
  if ((b & 0x60) == 0 || b == 0x7F) {
    out->push_back(kQuote);
    out->push_back(ctl(b));
  } else if (b == kQuote) {
    out->push_back(kQuote);
    out->push_back(kQuote);
  } else {
    out->push_back(b);
  }
}

bool send_next_data(kermit_t* kermit) {
  kova_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
  kova_check(kermit->max_ext_packet_length >= kMinPeerMaxExtLength);
  // Quoted, at most two bytes for each byte read; the check's byte counts
  // toward the receiver's maximum too.
  std::vector<uint8_t> raw((kermit->max_ext_packet_length - 1) / 2);
  // With a maximum of 9024 this asks for 4511 bytes, at most 9022 once quoted. A shorter read only
  // makes a shorter packet.
  const size_t got = kermit->io->src_file_read(kermit->io_context, raw.data(), raw.size());
  // A read of zero bytes is the end of the file, so an empty source goes from the name straight to
  // this packet.
  if (got == 0) {
    KOVA_LOG_I(TAG, "EOF packet");
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    return send_packet(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
  }
  std::vector<uint8_t> quoted;
  quoted.reserve(got * 2);
  for (size_t i = 0; i < got; i++) quote(raw[i], &quoted);
  return send_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, quoted);
}

// Checks every limit before storing one, so a refused reply leaves the earlier limits in place.
bool adopt_send_init(kermit_t* kermit, const std::vector<uint8_t>& data) {
  if (data.size() < kSendInitLength) {
    KOVA_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(data.size()));
    return false;
  }
  const int32_t maxl = unchar(data[0]);
  const int32_t maxlx1 = unchar(data[11]);
  const int32_t maxlx2 = unchar(data[12]);
  // A peer that cannot take the file name packet is refused here, before that packet is sent.
  if (maxl < static_cast<int32_t>(kMinPeerMaxLength)) {
    KOVA_LOG_E(TAG, "Invalid max len field: %02xh", data[0]);
    return false;
  }
  if (maxlx1 < 0 || maxlx2 < 0) {
    KOVA_LOG_E(TAG, "Invalid max ext len fields: %02xh %02xh", data[11], data[12]);
    return false;
  }
  // For example, digits 10 and 50 make 1000.
  const uint32_t max_ext = static_cast<uint32_t>(maxlx1 * 95 + maxlx2);
  // Room for at least one quoted byte and the check, or no data could go.
  if (max_ext < kMinPeerMaxExtLength) {
    KOVA_LOG_E(TAG, "Invalid max ext len: %lu", static_cast<unsigned long>(max_ext));
    return false;
  }
  kermit->max_packet_length = static_cast<uint32_t>(maxl);
  kermit->max_ext_packet_length = max_ext;
  KOVA_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", static_cast<long>(kermit->max_packet_length),
             static_cast<long>(kermit->max_ext_packet_length));
  // Set while the name is only being sent: the ACK for the name is what asks for the first data.
  kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
  return send_packet(kermit, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(kFileName),
                     sizeof(kFileName) - 1);
}

bool process_packet(kermit_t* kermit) {
  kermit_rx_t& rx = kermit->rx;
  // The reply must carry the number of the last packet sent. After the first packet the counter is
  // 1 and 0 is expected; after number 63 it is 0 again, and (63 + 1) % 64 matches.
  if ((rx.seq + 1) % 64 != kermit->seq_counter) {
    KOVA_LOG_E(TAG, "Broken sequencing");
    return false;
  }
  if (rx.type == KERMIT_PACKET_TYPE_NAK) {
    KOVA_LOG_E(TAG, "NAK received");
    return false;
  }
  if (rx.type != KERMIT_PACKET_TYPE_ACK) {
    KOVA_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
    return false;
  }
  switch (kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: return adopt_send_init(kermit, rx.contents);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: return send_next_data(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
      kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
      return send_packet(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
      // The last ACK ends the transfer without another packet.
      kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
      KOVA_LOG_I(TAG, "File transfer done");
      return true;
    default: KOVA_LOG_E(TAG, "Invalid state for ACK packet: %d", kermit->file_transfer_state); return false;
  }
}

// A framing error sticks: every later byte is refused until kermit_reset_state. A packet refused
// by process_packet instead leaves the receiver waiting for the next mark.
bool fail(kermit_rx_t* rx) {
  rx->state = KERMIT_PACKET_STATE_ERROR;
  return false;
}

bool feed_byte(kermit_t* kermit, uint8_t byte) {
  kermit_rx_t& rx = kermit->rx;
  switch (rx.state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
      // Anything before a mark is skipped, so stray bytes between packets do no harm.
      if (byte == kMark) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
      return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: {
      const int32_t length = unchar(byte);
      if (length < 0) {
        KOVA_LOG_E(TAG, "Invalid packet length field: %02xh", byte);
        return fail(&rx);
      }
      if (length > static_cast<int32_t>(kermit->max_packet_length)) {
        KOVA_LOG_E(TAG, "Invalid packet length: %u > %lu", static_cast<unsigned>(length),
                   static_cast<unsigned long>(kermit->max_packet_length));
        return fail(&rx);
      }
      if (rx.held) {
        KOVA_LOG_E(TAG, "Packet already allocated but not processed");
        return fail(&rx);
      }
      // LEN must cover at least SEQ, TYPE and the check, which also keeps the subtraction below
      // from going negative. An extended packet, with LEN 0, is refused here: replies must use the
      // short form.
      if (length < 3) {
        KOVA_LOG_E(TAG, "Invalid packet length: %u < 3", static_cast<unsigned>(length));
        return fail(&rx);
      }
      rx.contents.clear();
      rx.contents.push_back(byte);  // the check covers LEN too; data starts after it
      rx.held = true;
      rx.len = static_cast<uint32_t>(length - 3);
      rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
      return true;
    }
    case KERMIT_PACKET_STATE_WAIT_SEQ:
      if (unchar(byte) < 0) {
        KOVA_LOG_E(TAG, "Invalid sequence field: %02xh", byte);
        return fail(&rx);
      }
      rx.contents.push_back(byte);
      rx.seq = static_cast<uint8_t>(unchar(byte));
      rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
      return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
      rx.contents.push_back(byte);
      rx.type = byte;
      // A plain ACK has no data and goes straight to its check.
      rx.state = rx.len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
      return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
      // Control bytes arrive quoted, so a bare end byte here means that the packet was cut short.
      if (byte == kEol) {
        KOVA_LOG_E(TAG, "Unexpected end of packet");
        return fail(&rx);
      }
      rx.contents.push_back(byte);
      if (--rx.len == 0) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
      return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
      rx.checksum = static_cast<uint8_t>(byte - 32);
      // unchar gives -1 for an unprintable byte, which equals no check value, as those run from 0
      // to 63.
      if (unchar(byte) != check_type1(rx.contents.data(), rx.contents.size())) {
        KOVA_LOG_E(TAG, "Checksum mismatch");
        return fail(&rx);
      }
      rx.state = KERMIT_PACKET_STATE_WAIT_END;
      return true;
    case KERMIT_PACKET_STATE_WAIT_END: {
      if (byte != kEol) {
        KOVA_LOG_E(TAG, "Invalid end of packet");
        return fail(&rx);
      }
      // The data alone for processing: LEN, SEQ and TYPE lead the buffer.
      rx.contents.erase(rx.contents.begin(), rx.contents.begin() + 3);
      // Sends the next packet from inside the feed call. The buffer is cleared only afterwards,
      // since processing reads the data from it.
      const bool ok = process_packet(kermit);
      rx.contents.clear();
      rx.held = false;
      rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
      return ok;
    }
    default:
      KOVA_LOG_E(TAG, "Error state");
      KOVA_LOG_E(TAG, "Invalid state: %d", rx.state);
      return false;
  }
}

}  // namespace

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
  kova_check(io != nullptr);
  kermit_t* kermit = new kermit_t{};
  // Only the pointer is kept, so the function table must outlive the transfer object.
  kermit->io = io;
  kermit->io_context = context;
  // Needed before the first byte: zeroed memory would leave the receiver in its error state, whose
  // value is 0.
  kermit_reset_state(kermit);
  return kermit;
}

void kermit_free(kermit_t* kermit) { delete kermit; }

// Returns to idle, with the own limits in place of the peer's, and gives the receive buffer's
// memory back. The caller's functions and context stay.
void kermit_reset_state(kermit_t* kermit) {
  kermit->seq_counter = 0;
  kermit->max_packet_length = kMaxPacketLength;
  kermit->max_ext_packet_length = kMaxExtPacketLength;
  kermit->rx.contents.clear();
  kermit->rx.contents.shrink_to_fit();
  kermit->rx.held = false;
  kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
  kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

// Starts only from idle, so a finished or failed transfer needs a reset first. The timeout travels
// as one printable field and has to be at most 94.
void kermit_start(kermit_t* kermit, uint8_t timeout) {
  kova_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
  kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
  // clang-format off
  const uint8_t init[kSendInitLength] = {
      tochar(kMaxPacketLength), tochar(timeout), tochar(0), ctl(0), tochar(13), kQuote, 'N', '1', ' ',
      tochar(2), tochar(0), tochar(kMaxExtPacketLength / 95), tochar(kMaxExtPacketLength % 95),
  };
  // clang-format on
  if (!send_packet(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof(init))) KOVA_LOG_E(TAG, "Send-Init not sent");
}

// Takes chunks of any size, as the packet state is kept between calls. It stops at the first
// refused byte and leaves the rest of the chunk unread.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
  kova_check(data != nullptr && length > 0);
  for (size_t i = 0; i < length; i++) {
    if (!feed_byte(kermit, data[i])) return false;
  }
  return true;
}

// Also true before the start and after a failure; only the ACK of the break packet makes it false.
bool kermit_is_active(const kermit_t* kermit) { return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE; }
