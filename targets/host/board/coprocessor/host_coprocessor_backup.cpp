// Channel 6: the co-processor's user data store (host_coprocessor_backup.h).
#include "board/coprocessor/host_coprocessor_backup.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "soc/host_chip.h"

namespace {

constexpr uint8_t kChannel = 6;
constexpr size_t kPiece = 512;
// Three little-endian words of 4 bytes (command, address, data size) and one piece make 524 bytes,
// and receive refuses a record of another length.
constexpr size_t kRecordSize = 12 + kPiece;
// 20480 / 512 = 40. The store's size must stay a multiple of the piece, or send_store would leave
// out its tail.
constexpr size_t kPieces = kHostCoprocessorUserDataSize / kPiece;
constexpr const char* kStoreFile = "coprocessor_user_data.bin";

enum Cmd : uint32_t { Read = 0, Write = 1, NwpInit = 2, NwpDeinit = 3, UserDataWipe = 4, Ask = 5, Nack = 6 };

struct Backup {
  HostStateFile store{};
  bool session = false;
  bool rewriting = false;  // after a wipe: Writes go in order from 0
  // The only address the next Write may have. It reaches 20480 after the 40th piece.
  size_t written = 0;
  HostCoprocessorBackupFault fault = HostCoprocessorBackupFaultNone;
};

Backup backup;

using Lock = std::lock_guard<HostChipMutex>;

// The top byte is cast before its shift because a value of 0x80 or more, shifted by 24 as a signed
// int, would run into the sign bit.
uint32_t load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The record starts as zeros, so an answer without a piece carries address 0, size 0 and blank
// data. The piece must not exceed 512 bytes: the copy below does not check it against the record.
void send(Cmd cmd, uint32_t address = 0, std::span<const uint8_t> piece = {}) {
  uint8_t record[kRecordSize] = {};
  store32(record, cmd);
  store32(record + 4, address);
  store32(record + 8, static_cast<uint32_t>(piece.size()));
  if (!piece.empty()) std::memcpy(record + 12, piece.data(), piece.size());
  host_coprocessor_send(kChannel, record);
}

void refuse(const char* why) {
  if (host_coprocessor_config().verbose) std::fprintf(stderr, "coprocessor: user data: %s\n", why);
  send(Nack);
}

// Every byte value in each 256 bytes, each run of them starting elsewhere:
// a piece in the wrong place never matches.
void fill_fresh(uint8_t* data) {
  // Block k of 256 bytes starts at k * 0x35 modulo 256: address 0 holds 0x00, 256 holds 0x35, 512
  // holds 0x6A. The factor is odd, so the 80 blocks all start with different values.
  for (size_t i = 0; i < kHostCoprocessorUserDataSize; ++i) data[i] = static_cast<uint8_t>(i + (i >> 8) * 0x35);
}

void send_store() {
  // Piece numbers in sending order, with one spare entry for the piece that the repeat fault adds.
  size_t order[kPieces + 1];
  size_t count = kPieces;
  for (size_t i = 0; i < kPieces; ++i) order[i] = i;
  switch (backup.fault) {
    case HostCoprocessorBackupFaultShort: count = kPieces / 2; break;
    case HostCoprocessorBackupFaultReorder: std::swap(order[2], order[3]); break;
    case HostCoprocessorBackupFaultRepeat:
      // Moves the entries up from the end, so that each is read before it is overwritten: 0, 1, 2,
      // 3 becomes 0, 1, 1, 2, 3, and 41 records go out.
      for (size_t i = kPieces; i > 1; --i) order[i] = order[i - 1];
      count = kPieces + 1;
      break;
    default: break;
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t at = order[i] * kPiece;
    send(Read, static_cast<uint32_t>(at), std::span<const uint8_t>(backup.store.data + at, kPiece));
  }
}

void write_piece(uint32_t address, uint32_t size, const uint8_t* data) {
  if (!backup.rewriting) return refuse("a Write without a wipe before it");
  // The bound matters once the rewrite is full: written is then 20480, an address of 20480 would
  // match it, and the copy would land past the end of the store.
  if (size != kPiece || address != backup.written || address >= kHostCoprocessorUserDataSize) {
    return refuse("a Write out of order");
  }
  std::memcpy(backup.store.data + address, data, kPiece);
  backup.written += kPiece;
  send(Ask);
}

void reset() {
  // Closed first, because the assignment below overwrites the only handle to the open store. That
  // assignment also ends the session and clears the fault.
  host_chip_state_file_close(&backup.store);
  backup = Backup{};
  backup.store = host_chip_state_file_open(kStoreFile, kHostCoprocessorUserDataSize);
  if (backup.store.fresh) fill_fresh(backup.store.data);
}

void receive(std::span<const uint8_t> data) {
  if (data.size() != kRecordSize) return refuse("a record is not 524 bytes");
  const uint32_t cmd = load32(data.data());
  // Only NwpInit passes without a session; even NwpDeinit gets a Nack then.
  if (cmd != NwpInit && !backup.session) return refuse("a command outside a session");
  switch (cmd) {
    case NwpInit:
      backup.session = true;
      // A second NwpInit in an open session is accepted too, and cancels a rewrite: the next Write
      // needs a new wipe.
      backup.rewriting = false;
      return send(Ask);
    case NwpDeinit:
      backup.session = false;
      backup.rewriting = false;
      return send(Ask);
    case Read:
      if (backup.fault == HostCoprocessorBackupFaultRefuseRead) return refuse("Read refused (fault)");
      send(Ask);
      return send_store();
    case UserDataWipe:
      if (backup.fault == HostCoprocessorBackupFaultRefuseWipe) return refuse("wipe refused (fault)");
      // The old data goes at once, so a rewrite that stops early leaves 0xFF after its last piece.
      // A second wipe restarts the rewrite at address 0.
      std::memset(backup.store.data, 0xFF, kHostCoprocessorUserDataSize);
      backup.rewriting = true;
      backup.written = 0;
      return send(Ask);
    case Write: return write_piece(load32(data.data() + 4), load32(data.data() + 8), data.data() + 12);
    default: return refuse("no such command");
  }
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_backup_ops{reset, receive};

// An unknown name leaves *fault as it was.
bool host_coprocessor_backup_fault_parse(const char* name, HostCoprocessorBackupFault* fault) {
  static constexpr struct {
    const char* name;
    HostCoprocessorBackupFault fault;
  } kNames[] = {{"short", HostCoprocessorBackupFaultShort},
                {"reorder", HostCoprocessorBackupFaultReorder},
                {"repeat", HostCoprocessorBackupFaultRepeat},
                {"refuse-read", HostCoprocessorBackupFaultRefuseRead},
                {"refuse-wipe", HostCoprocessorBackupFaultRefuseWipe}};
  for (const auto& n : kNames) {
    if (std::strcmp(name, n.name) == 0) {
      *fault = n.fault;
      return true;
    }
  }
  return false;
}

// The fault takes effect from the next command and lasts across sessions.
void host_coprocessor_backup_set_fault(HostCoprocessorBackupFault fault) {
  Lock lock(host_chip_model_mutex());
  backup.fault = fault;
}

std::vector<uint8_t> host_coprocessor_backup_data() {
  Lock lock(host_chip_model_mutex());
  if (backup.store.data == nullptr) return {};
  return {backup.store.data, backup.store.data + kHostCoprocessorUserDataSize};
}

bool host_coprocessor_backup_in_session() {
  Lock lock(host_chip_model_mutex());
  return backup.session;
}
