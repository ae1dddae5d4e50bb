/*
 * Plays a memory card, SD or eMMC, for a host controller: it answers commands, moves data blocks
 * to and from an image file or memory, and can fail on request. A command goes through
 * Card::command, which logs it, applies injected faults and hands it to the state machine of the
 * card's kind; a data command leaves the card sending or receiving, and the block calls then carry
 * the data. Time moves only through the now_ns of each call, so busy periods end when settle next
 * runs. The one registry holds the card, its log, its faults and the slot's condition, and the
 * functions at the end work on it.
 */
#include "board/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "board/host_board_chip.h"
#include "soc/host_chip_files.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_sdmmc.h"

namespace {

constexpr uint64_t kMib = 1024 * 1024;
constexpr uint32_t kDefaultSizeMib = 1024;
constexpr uint64_t kPowerUpNs = 20'000'000;  // from CMD0 until the OCR reports ready
constexpr uint64_t kAccessNs = 80'000;       // read latency before the first block
constexpr uint64_t kProgramNs = 150'000;     // programming one written block
constexpr uint64_t kSwitchNs = 40'000;       // an eMMC SWITCH's busy time

// Card states, as the R1 status reports them in bits 12..9.
enum State : uint8_t {
  kIdle = 0,
  kReady = 1,
  kIdent = 2,
  kStandby = 3,
  kTransfer = 4,
  kSending = 5,
  kReceiving = 6,
  kProgramming = 7,
  kDisconnected = 8,
  kInactive = 15,  // never reported: the card left the bus for good
};

// R1 status bits.
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kAddressError = 1u << 30;
[[maybe_unused]] constexpr uint32_t kComCrcError = 1u << 23;
constexpr uint32_t kIllegalCommand = 1u << 22;
constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kSwitchError = 1u << 7;
constexpr uint32_t kAppCmd = 1u << 5;

// A 128-bit register as four words, word 0 holding bits 127..96.
using Wide = std::array<uint32_t, 4>;

// The lowest bit of value lands at bit low, and whatever does not fit below high is cut off. A
// field may cross words: for bits 69..48, bit 48 is bit 16 of word 2 and bit 64 is bit 0 of word
// 1.
void put_bits(Wide& r, unsigned high, unsigned low, uint64_t value) {
  for (unsigned bit = low; bit <= high; ++bit, value >>= 1) {
    uint32_t& word = r[3 - bit / 32];
    uint32_t mask = 1u << (bit % 32);
    word = (value & 1) != 0 ? word | mask : word & ~mask;
  }
}

// Feeds the bits in highest first, from a start value of zero, with the polynomial x^7 + x^3 + 1;
// 0x09 holds its two lower terms.
uint8_t crc7(const uint8_t* data, size_t size) {
  uint8_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      bool in = ((data[i] >> bit) & 1) != 0;
      bool top = (crc & 0x40) != 0;
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (in != top) crc ^= 0x09;
    }
  }
  return crc;
}

// Ends a CID or CSD with its CRC7 and the end bit.
void seal(Wide& r) {
  // The checksum covers bits 127..8, so every other field must be in place before this runs; a
  // later change would leave the CRC wrong.
  uint8_t bytes[15];
  for (int i = 0; i < 15; ++i) bytes[i] = static_cast<uint8_t>(r[i / 4] >> (24 - 8 * (i % 4)));
  put_bits(r, 7, 0, static_cast<uint32_t>(crc7(bytes, 15) << 1 | 1));
}

// The blocks of the card: the image file, or memory without a data folder.
class Blocks {
 public:
  // `present` false: an empty slot, no image.
  Blocks(uint32_t default_mib, bool present) {
    // This default only sizes a new image or the memory card. An existing image sets its own size,
    // cut to whole MiB: a file of 1.5 MiB makes a card of 1 MiB.
    uint64_t size = present ? uint64_t{default_mib} * kMib : 0;
    std::string path = host_chip_detail::data_path(host_chip_detail::card_image());
    if (present && !path.empty()) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct stat st {};
      if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        if (st.st_size == 0) {
          // A sparse file: only blocks the firmware writes take disk space.
          if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) size = 0;
        } else {
          size = static_cast<uint64_t>(st.st_size) / kMib * kMib;  // the card in the slot
        }
      } else {
        std::fprintf(stderr, "chip: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        // With no capacity left, start_read and start_write refuse every address, so a card whose
        // image failed to open does not quietly run from memory.
        size = 0;
      }
    }
    size_mib_ = static_cast<uint32_t>(size / kMib);
  }
  ~Blocks() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint32_t size_mib() const { return size_mib_; }

  bool read(uint64_t offset, uint8_t* out, size_t size) {
    if (fd_ < 0) {
      // Works in whole blocks, so size must be a multiple of 512. A block never written reads as
      // zeros, as it would in a fresh sparse image.
      for (size_t done = 0; done < size; done += 512) {
        auto it = memory_.find((offset + done) / 512);
        if (it == memory_.end()) {
          std::memset(out + done, 0, 512);
        } else {
          std::memcpy(out + done, it->second.data(), 512);
        }
      }
      return true;
    }
    return ::pread(fd_, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  }
  bool write(uint64_t offset, const uint8_t* in, size_t size) {
    if (fd_ < 0) {
      for (size_t done = 0; done < size; done += 512) {
        std::memcpy(memory_[(offset + done) / 512].data(), in + done, 512);
      }
      return true;
    }
    const ssize_t written = ::pwrite(fd_, in, size, static_cast<off_t>(offset));
    if (written == static_cast<ssize_t>(size)) return true;
    // The sparse image grows as it is written: a full disk shows here first,
    // and the card's own error would not name it.
    const int error = written < 0 ? errno : ENOSPC;
    // Zero means that no write has failed yet, so the message is printed once and not for every
    // block that follows.
    if (write_errno_ == 0) {
      std::fprintf(stderr, "chip: cannot write the card image: %s%s\n", std::strerror(error),
                   error == ENOSPC ? " (this computer's disk is full)" : "");
    }
    write_errno_ = error;
    return false;
  }
  int write_errno() const { return write_errno_; }

 private:
  int fd_ = -1;
  int write_errno_ = 0;  // of the image's first failed write
  uint32_t size_mib_ = 0;
  std::map<uint64_t, std::array<uint8_t, 512>> memory_;
};

// A negative command matches any command. An application command is matched by its index with
// kHostSdAppCommand set, the form in which the log records it.
struct Fault {
  HostSdFault fault;
  int command;
  uint32_t count;  // 0: for ever
};

struct Registry {
  std::unique_ptr<HostSdCard> card;
  std::vector<HostSdCommandRecord> commands;
  std::vector<Fault> faults;
  bool uhs = true;
  bool pulled = false;      // out of its slot: nothing answers
  // Counts down in write_block; at 0 the next block is refused and the card counts as pulled.
  long writes_to_cut = -1;  // blocks still written before the power goes; -1 never
};

Registry& registry() {
  static Registry r;
  return r;
}

// The log keeps the latest commands, not the whole run's: a long run would
// otherwise grow by every block it reads or writes.
void record(std::vector<HostSdCommandRecord>& commands, uint8_t command, uint32_t argument) {
  // Trimming only at twice the limit keeps the costly move of entries rare: the erase leaves one
  // less than the limit and the push below fills it up.
  if (commands.size() >= 2 * kHostSdCommandsKept) [[unlikely]] {
    commands.erase(commands.begin(), commands.end() - static_cast<ptrdiff_t>(kHostSdCommandsKept - 1));
  }
  commands.push_back({command, argument});
}

// Takes one use of the first fault of `kind` that matches `command`.
bool take_fault(std::vector<Fault>& faults, HostSdFault kind, uint8_t command) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->fault == kind && (it->command < 0 || it->command == command)) {
      // A count of 0 is tested first and never reaches the decrement, so such a fault stays; one
      // with a count of 2 serves two matches and is then erased.
      if (it->count != 0 && --it->count == 0) faults.erase(it);
      return true;
    }
  }
  return false;
}

class Card final : public HostSdCard {
 public:
  Card(HostCardKind kind, uint32_t size_mib)
      : kind_(kind), blocks_(size_mib == 0 ? kDefaultSizeMib : size_mib, kind != HostCardNone) {
    // Taken from the blocks and not from size_mib, since an existing image may have another size
    // than the one asked for.
    capacity_ = uint64_t{blocks_.size_mib()} * kMib;
    // Standard-capacity SD and small eMMC address bytes and describe their
    // size with C_SIZE, C_SIZE_MULT and READ_BL_LEN, which reach 2 GiB.
    if (kind_ == HostCardSdsc && capacity_ > 2048 * kMib) capacity_ = 2048 * kMib;
    // Decides whether address arguments count 512-byte sectors or bytes. An eMMC of exactly 2048
    // MiB still counts bytes; one of 4096 MiB counts sectors.
    high_capacity_ = kind_ == HostCardSdhc || (kind_ == HostCardEmmc && capacity_ > 2048 * kMib);
    build_registers();
  }

  HostSdAnswer command(uint8_t index, uint32_t argument, uint64_t now_ns) override {
    // Busy periods that ended since the last call must be closed first, or a command would be
    // judged against an outdated state.
    settle(now_ns);
    Registry& r = registry();
    uint8_t recorded = app_next_ ? static_cast<uint8_t>(index | kHostSdAppCommand) : index;
    // Logged before any refusal, so commands that a pulled or silenced card leaves unanswered show
    // in the log too.
    record(r.commands, recorded, argument);
    bool app = app_next_;
    // The application prefix holds for one command only, whether or not that command is then
    // accepted.
    app_next_ = false;
    // Without faults to inject (a run outside the fault tests) none is looked up.
    const bool faults = !r.faults.empty();
    if (kind_ == HostCardNone || r.pulled || state_ == kInactive ||
        (faults && take_fault(r.faults, HostSdFaultNoResponse, recorded))) {
      // Leaves before the state machine runs, so a command lost this way changes neither the
      // card's state nor its pending errors.
      return none();
    }
    HostSdAnswer answer = kind_ == HostCardEmmc ? emmc(index, argument, now_ns) : sd(index, app, argument, now_ns);
    if (!faults) {
      // A new data phase drops the fault flags of an earlier one, which may remain if that phase
      // ended before they were used.
      if (answer.data) data_timeout_ = data_crc_ = false;
      return answer;
    }
    // The card has already acted on the command here; only its answer is spoilt. After a read
    // command the card is in the sending state although the host is told of no data.
    if (answer.reply != HostSdReplyNone && take_fault(r.faults, HostSdFaultCommandCrc, recorded)) {
      answer.reply = HostSdReplyCrcError;
      answer.data = false;
    }
    if (answer.data) {
      data_timeout_ = take_fault(r.faults, HostSdFaultDataTimeout, recorded);
      data_crc_ = take_fault(r.faults, HostSdFaultDataCrc, recorded);
    }
    return answer;
  }

  HostSdBlockResult read_block(uint8_t* out, size_t size, uint64_t now_ns) override {
    settle(now_ns);
    // A data timeout leaves state and address as they are; for a single block, data_done later
    // brings the card back to the transfer state.
    if (registry().pulled || state_ != kSending || data_timeout_) return HostSdBlockTimeout;
    HostSdBlockResult result = HostSdBlockOk;
    // Register contents queued by send_data go out before the image is looked at. A request longer
    // than what is left is filled up with zeros.
    if (!pending_data_.empty()) {
      size_t n = std::min(size, pending_data_.size());
      std::memcpy(out, pending_data_.data(), n);
      std::memset(out + n, 0, size - n);
      pending_data_.erase(pending_data_.begin(), pending_data_.begin() + static_cast<long>(n));
    } else if (address_ + size > capacity_) {
      // A multiple read that runs off the end stops here: the error waits for the next status, and
      // the card is back in the transfer state without a stop command.
      errors_ |= kOutOfRange;
      state_ = kTransfer;
      return HostSdBlockTimeout;
    } else if (!blocks_.read(address_, out, size)) {
      result = HostSdBlockTimeout;
    } else {
      address_ += size;
    }
    // The bytes are already copied and the address has moved on; only the result is bad, and only
    // for this one block.
    if (data_crc_) {
      data_crc_ = false;
      result = HostSdBlockCrcError;
    }
    // Register data longer than one request keeps the card sending until the last byte is taken; a
    // multiple read goes on until stop.
    if (!multiple_ && pending_data_.empty()) state_ = kTransfer;
    return result;
  }

  uint32_t read_blocks(uint8_t* out, size_t size, uint32_t count, uint64_t now_ns,
                       HostSdBlockResult* failure) override {
    settle(now_ns);
    // A plain run of image blocks in one read of the image.
    const uint64_t bytes = uint64_t{count} * size;
    // The shortcut is taken only where no block of the run could need special treatment. If the
    // image read itself fails, the loop below repeats the run block by block and finds how many
    // are good.
    if (count > 1 && multiple_ && state_ == kSending && pending_data_.empty() && !data_timeout_ && !data_crc_ &&
        !registry().pulled && address_ + bytes <= capacity_ && blocks_.read(address_, out, bytes)) {
      address_ += bytes;
      return count;
    }
    for (uint32_t k = 0; k < count; ++k) {
      HostSdBlockResult r = read_block(out + uint64_t{k} * size, size, now_ns);
      // The count returned is of the good blocks before the failure, and failure is written only
      // in this case.
      if (r != HostSdBlockOk) {
        *failure = r;
        return k;
      }
    }
    return count;
  }

  HostSdBlockResult write_block(const uint8_t* in, size_t size, uint64_t now_ns) override {
    settle(now_ns);
    if (registry().pulled || state_ != kReceiving || data_timeout_) return HostSdBlockTimeout;
    // The address stays where it was, and a multiple write remains open, so the next block in goes
    // to the same place.
    if (data_crc_) {
      // A negative CRC status: the block is not programmed.
      data_crc_ = false;
      if (!multiple_) state_ = kTransfer;
      return HostSdBlockCrcError;
    }
    if (address_ + size > capacity_) {
      errors_ |= kOutOfRange;
      return HostSdBlockCrcError;
    }
    // With 2 set, two blocks are written while the counter goes 2, 1, 0; the third times out and
    // the card is gone until it is inserted again.
    if (registry().writes_to_cut == 0) {
      registry().pulled = true;
      registry().writes_to_cut = -1;
      return HostSdBlockTimeout;
    }
    if (registry().writes_to_cut > 0) registry().writes_to_cut--;
    if (!blocks_.write(address_, in, size)) return HostSdBlockTimeout;
    address_ += size;
    // A multiple write stays in the receiving state and only notes the time, which stop compares
    // with the clock; a single block enters the programming state at once.
    busy_until_ = now_ns + kProgramNs;
    if (!multiple_) {
      state_ = kProgramming;
      after_busy_ = kTransfer;
    }
    return HostSdBlockOk;
  }

  void data_done(uint64_t now_ns) override {
    settle(now_ns);
    // Covers a single read that never got as far as its normal end, such as one with a data
    // timeout. A multiple read has to be ended by stop.
    if (state_ == kSending && !multiple_) state_ = kTransfer;
  }

  uint64_t access_ns() const override { return kAccessNs; }
  uint64_t program_ns() const override { return kProgramNs; }
  unsigned bus_width() const override { return wide_; }
  bool ddr() const override { return ddr_; }

 private:
  static HostSdAnswer none() { return HostSdAnswer{HostSdReplyNone, {}, false, false}; }
  static HostSdAnswer short_answer(uint32_t word) {
    return HostSdAnswer{HostSdReplyShort, {word, 0, 0, 0}, false, false};
  }
  static HostSdAnswer long_answer(const Wide& r) {
    return HostSdAnswer{HostSdReplyLong, {r[0], r[1], r[2], r[3]}, false, false};
  }

  // Ends busy periods that are over.
  void settle(uint64_t now_ns) {
    if (state_ == kProgramming && now_ns >= busy_until_) state_ = after_busy_;
    // A switch takes effect at the first call after its busy time, so the bus width and any switch
    // error are seen from then on and not earlier.
    if (switch_pending_ && now_ns >= busy_until_) {
      switch_pending_ = false;
      apply_switch();
    }
  }

  // The R1 status: clear-on-read errors, then the current state.
  uint32_t status(uint32_t extra_errors = 0) {
    // Callers that change state mostly ask for the status first, so the answer shows the state in
    // which the command arrived. A ready card in the transfer state gives 4 << 9 plus bit 8,
    // 0x900.
    uint32_t word = errors_ | extra_errors | static_cast<uint32_t>(state_ == kInactive ? 0 : state_) << 9;
    // Reading clears the stored errors, so a second call for the same answer would lose them.
    errors_ = 0;
    if (state_ != kProgramming && !switch_pending_) word |= kReadyForData;
    if (app_next_) word |= kAppCmd;
    return word;
  }

  HostSdAnswer illegal() {
    // The refused command gets no answer at all; the bit appears in the next status the card does
    // send.
    errors_ |= kIllegalCommand;
    return none();
  }

  // The address argument of a block command, in bytes; false when it is not
  // on a block boundary of a byte-addressed card.
  bool address_of(uint32_t argument, uint64_t* bytes) {
    *bytes = high_capacity_ ? uint64_t{argument} * 512 : argument;
    // Argument 8 means byte 4096 on a sector-addressed card. A byte-addressed one takes 4096 as it
    // is and refuses 4097, since it is no multiple of the block length.
    if (!high_capacity_ && argument % block_length_ != 0) return false;
    return true;
  }

  HostSdAnswer start_read(uint32_t argument, bool multiple) {
    uint64_t at = 0;
    if (!address_of(argument, &at)) return short_answer(status(kAddressError));
    // Only the first block is checked here; read_block checks each later one as the run reaches
    // it. An error passed to status this way is reported once and not stored.
    if (at + 512 > capacity_) return short_answer(status(kOutOfRange));
    HostSdAnswer a = short_answer(status());
    address_ = at;
    multiple_ = multiple;
    // Bytes left over from an unfinished register read would otherwise be sent in place of the
    // image's.
    pending_data_.clear();
    state_ = kSending;
    a.data = true;
    a.data_to_host = true;
    return a;
  }

  HostSdAnswer start_write(uint32_t argument, bool multiple) {
    uint64_t at = 0;
    if (!address_of(argument, &at)) return short_answer(status(kAddressError));
    if (at + 512 > capacity_) return short_answer(status(kOutOfRange));
    HostSdAnswer a = short_answer(status());
    address_ = at;
    multiple_ = multiple;
    state_ = kReceiving;
    a.data = true;
    a.data_to_host = false;
    return a;
  }

  // Used for registers sent over the data lines. They go through the same sending state as blocks,
  // but come from pending_data_ and leave address_ alone.
  HostSdAnswer send_data(std::vector<uint8_t> bytes) {
    HostSdAnswer a = short_answer(status());
    pending_data_ = std::move(bytes);
    multiple_ = false;
    state_ = kSending;
    a.data = true;
    a.data_to_host = true;
    return a;
  }

  // The answer is built before the state changes, so it still reports sending or receiving. In any
  // other state there is nothing to stop and the command is illegal.
  HostSdAnswer stop(uint64_t now_ns) {
    if (state_ == kSending) {
      HostSdAnswer a = short_answer(status());
      state_ = kTransfer;
      return a;
    }
    if (state_ == kReceiving) {
      HostSdAnswer a = short_answer(status());
      // The last block may still be programming.
      if (busy_until_ > now_ns) {
        state_ = kProgramming;
        after_busy_ = kTransfer;
      } else {
        state_ = kTransfer;
      }
      return a;
    }
    return illegal();
  }

  void go_idle() {
    state_ = kIdle;
    rca_ = 0;
    wide_ = 1;
    ddr_ = false;
    block_length_ = 512;
    app_next_ = false;
    // Zero means the power-up wait has not begun; the first SD_SEND_OP_COND or SEND_OP_COND after
    // this starts it.
    ready_at_ = 0;
    errors_ = 0;
    if (kind_ == HostCardEmmc) {
      // These three are the bytes that apply_switch can write, so a reset undoes what the host had
      // switched; the rest of the register stays.
      ext_csd_[183] = 0;
      ext_csd_[185] = 0;
      ext_csd_[187] = 0;
    }
  }

  // Common to both kinds once the card has an address.
  bool addressed(uint32_t argument) const { return (argument >> 16) == rca_; }

  HostSdAnswer select(uint32_t argument) {
    if (state_ != kStandby && state_ != kTransfer && state_ != kDisconnected) return illegal();
    if (addressed(argument)) {
      // Selecting a card that is already selected is refused; it must first be deselected with
      // another address.
      if (state_ != kStandby && state_ != kDisconnected) return illegal();
      HostSdAnswer a = short_answer(status());
      state_ = kTransfer;
      return a;
    }
    // Another card's address deselects this one; it does not answer.
    if (state_ == kTransfer) state_ = kStandby;
    return none();
  }

  HostSdAnswer sd(uint8_t index, bool app, uint32_t argument, uint64_t now_ns) {
    if (app) {
      switch (index) {
        case 41:  // SD_SEND_OP_COND
          if (state_ != kIdle) return illegal();
          // The wait starts with the first of these commands, so the host has to repeat it: until
          // 20 ms have passed the answer lacks bit 31, the ready flag, and the card stays idle.
          if (ready_at_ == 0) ready_at_ = now_ns + kPowerUpNs;
          if ((argument & 0x00FF8000) == 0) {
            state_ = kInactive;
            return none();
          }
          if (now_ns < ready_at_) return short_answer(0x00FF8000);
          state_ = kReady;
          // High capacity is reported only to a host that set bit 30 itself: an SDHC card then
          // answers 0xC0FF8000, otherwise 0x80FF8000.
          return short_answer(0x80FF8000 | (kind_ == HostCardSdhc && (argument & (1u << 30)) != 0 ? 1u << 30 : 0));
        case 6:  // SET_BUS_WIDTH
          // Of the two argument bits, 0 selects one data line and 2 selects four; 1 and 3 are
          // refused.
          if (state_ != kTransfer || (argument & 3) == 1 || (argument & 3) == 3) return illegal();
          wide_ = (argument & 3) == 2 ? 4 : 1;
          return short_answer(status());
        case 13:  // SD_STATUS
          if (state_ != kTransfer) return illegal();
          return send_data(sd_status());
        case 51:  // SEND_SCR
          if (state_ != kTransfer) return illegal();
          return send_data(std::vector<uint8_t>(scr_.begin(), scr_.end()));
        default: break;  // the standard command of the same index
      }
    }
    switch (index) {
      case 0: go_idle(); return none();
      case 8:  // SEND_IF_COND: version 1 cards do not know it
        if (state_ != kIdle || kind_ == HostCardSdsc) return illegal();
        // Only the voltage code 1 gets an answer, which echoes the low 12 bits: 0x1AA comes back
        // as 0x1AA, and the host can compare its check pattern.
        if (((argument >> 8) & 0xF) != 1) return none();
        return short_answer(argument & 0xFFF);
      case 55:  // APP_CMD
        // An idle card has no address yet, so there the argument is not checked; later a command
        // meant for another address gets silence and sets no prefix.
        if (state_ != kIdle && !addressed(argument)) return none();
        app_next_ = true;
        return short_answer(status());
      case 2:
        if (state_ != kReady) return illegal();
        state_ = kIdent;
        return long_answer(cid_);
      case 3:  // SEND_RELATIVE_ADDR: the card picks its address
        if (state_ != kIdent && state_ != kStandby) return illegal();
        rca_ = 0xB368;
        state_ = kStandby;
        {
          // The answer has room for only 16 status bits: bits 23 and 22 move to 15 and 14, bit 19
          // to 13, and 12..0 stay. In standby with no errors that makes 0xB3680700.
          uint32_t s = status();
          return short_answer(uint32_t{rca_} << 16 | ((s >> 8) & 0xC000) | ((s >> 6) & 0x2000) | (s & 0x1FFF));
        }
      default: return common(index, argument, now_ns);
    }
  }

  HostSdAnswer emmc(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch (index) {
      case 0: go_idle(); return none();
      case 1: {  // SEND_OP_COND
        if (state_ != kIdle && state_ != kReady) return illegal();
        // The eMMC needs half the SD card's time, 10 ms from the first request. Until then the
        // answer comes without bit 31 and the card does not leave the idle state.
        if (ready_at_ == 0) ready_at_ = now_ns + kPowerUpNs / 2;
        uint32_t ocr = 0x00FF8080 | (high_capacity_ ? 0x40000000 : 0);
        if (now_ns < ready_at_) return short_answer(ocr);
        state_ = kReady;
        return short_answer(ocr | 0x80000000);
      }
      case 2:
        if (state_ != kReady) return illegal();
        state_ = kIdent;
        return long_answer(cid_);
      case 3:  // SET_RELATIVE_ADDR: the host assigns the address
        if (state_ != kIdent) return illegal();
        rca_ = static_cast<uint16_t>(argument >> 16);
        {
          HostSdAnswer a = short_answer(status());
          state_ = kStandby;
          return a;
        }
      case 8:  // SEND_EXT_CSD
        if (state_ != kTransfer) return illegal();
        return send_data(std::vector<uint8_t>(ext_csd_.begin(), ext_csd_.end()));
      case 6: {  // SWITCH, write-byte access
        if (state_ != kTransfer) return illegal();
        // The answer goes out before the switch is judged. The card stays in the transfer state
        // with its ready bit down for 40 us, and a refused switch shows in a status after that.
        HostSdAnswer a = short_answer(status());
        switch_argument_ = argument;
        switch_pending_ = true;
        busy_until_ = now_ns + kSwitchNs;
        return a;
      }
      default: return common(index, argument, now_ns);
    }
  }

  HostSdAnswer common(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch (index) {
      case 9:  // SEND_CSD
        // Needs standby, so the host reads the CSD before it selects the card or after it has
        // deselected it.
        if (state_ != kStandby || !addressed(argument)) return illegal();
        return long_answer(csd_);
      case 7: return select(argument);
      case 13:  // SEND_STATUS
        if (state_ == kIdle || state_ == kReady || state_ == kIdent || !addressed(argument)) return illegal();
        return short_answer(status());
      case 16:  // SET_BLOCKLEN
        if (state_ != kTransfer) return illegal();
        // Bit 29 reports a bad block length. Lengths from 1 to 512 are taken, and they matter only
        // for the alignment check in address_of.
        if (argument == 0 || argument > 512) return short_answer(status(1u << 29));
        block_length_ = argument;
        return short_answer(status());
      case 17:
      case 18:
        if (state_ != kTransfer) return illegal();
        return start_read(argument, index == 18);
      case 24:
      case 25:
        if (state_ != kTransfer) return illegal();
        return start_write(argument, index == 25);
      case 12: return stop(now_ns);
      default: return illegal();
    }
  }

  void apply_switch() {
    // The argument holds the access mode in bits 25..24, the index in 23..16 and the value in
    // 15..8. 0x03B70200 thus writes 2 to byte 183, which makes the bus eight bits wide.
    uint32_t access = (switch_argument_ >> 24) & 3;
    uint32_t index = (switch_argument_ >> 16) & 0xFF;
    uint8_t value = static_cast<uint8_t>(switch_argument_ >> 8);
    bool ok = access == 3;
    if (ok) {
      switch (index) {
        case 183:
          ok = value <= 2 || value == 5 || value == 6;
          if (ok) {
            // Values 0, 1 and 2 give one, four and eight lines; 5 and 6 give four and eight lines
            // at double data rate.
            wide_ = value == 0 ? 1 : (value == 1 || value == 5) ? 4 : 8;
            ddr_ = value >= 5;
          }
          break;
        case 185: ok = value <= 1; break;
        case 187: ok = value <= 15; break;
        default: ok = false; break;
      }
    }
    if (ok) {
      // Only an accepted value is stored, so a host that reads the register back sees what is in
      // force.
      ext_csd_[index] = value;
    } else {
      errors_ |= kSwitchError;
    }
  }

  std::vector<uint8_t> sd_status() const {
    std::vector<uint8_t> s(64, 0);
    s[0] = wide_ == 4 ? 0x80 : 0x00;  // DAT_BUS_WIDTH
    s[8] = 0x04;                      // SPEED_CLASS: class 10
    s[9] = 0x00;                      // PERFORMANCE_MOVE
    s[10] = 0x90;                     // AU_SIZE 4 MiB
    s[11] = 0x00;
    s[12] = 0x08;  // ERASE_SIZE
    s[13] = 0x11;  // ERASE_TIMEOUT, ERASE_OFFSET
    // Looked up each time the status is read, so host_sd_card_set_uhs also works on a card already
    // in use.
    if (registry().uhs) {
      s[14] = 0x19;  // UHS_SPEED_GRADE 1, UHS_AU_SIZE 9
    }
    return s;
  }

  // Runs once, from the constructor, and needs capacity_ and high_capacity_ to be set by then.
  // Each 128-bit register is filled from zero and sealed last.
  void build_registers() {
    const bool emmc = kind_ == HostCardEmmc;
    cid_ = {};
    put_bits(cid_, 127, 120, emmc ? 0x15 : 0x1B);  // manufacturer
    if (emmc) {
      put_bits(cid_, 113, 112, 1);  // BGA device
      put_bits(cid_, 111, 104, 0x01);
      const char name[] = "TAVMMC";
      for (int i = 0; i < 6; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(name[i]));
      put_bits(cid_, 55, 48, 0x12);
      put_bits(cid_, 47, 16, 0x5EED0001);
      put_bits(cid_, 15, 8, 0x6C);  // June, 2013 + 12 in the JEDEC counting
    } else {
      put_bits(cid_, 119, 104, 'T' << 8 | 'V');
      const char name[] = "TAVO1";
      for (int i = 0; i < 5; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(name[i]));
      put_bits(cid_, 63, 56, 0x21);        // revision 2.1
      put_bits(cid_, 55, 24, 0x5EED0001);  // serial number
      put_bits(cid_, 19, 12, 24);          // 2024
      put_bits(cid_, 11, 8, 6);            // June
    }
    seal(cid_);

    csd_ = {};
    if (kind_ == HostCardSdhc) {
      put_bits(csd_, 127, 126, 1);
      put_bits(csd_, 119, 112, 0x0E);
      put_bits(csd_, 103, 96, 0x32);
      put_bits(csd_, 95, 84, 0x5B5);
      put_bits(csd_, 83, 80, 9);
      // The size counts units of 512 KiB, less one: 1024 MiB are 2048 units, stored as 2047.
      put_bits(csd_, 69, 48, capacity_ / (512 * 1024) - 1);
      put_bits(csd_, 46, 46, 1);
      put_bits(csd_, 45, 39, 0x7F);
      put_bits(csd_, 28, 26, 2);
      put_bits(csd_, 25, 22, 9);
    } else {
      // (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN bytes.
      unsigned read_bl_len = 9;
      while ((capacity_ >> (read_bl_len + 9)) > 4096) ++read_bl_len;
      // The multiplier field is fixed at 7, so one step is 2^(read_bl_len + 9) bytes. 1024 MiB
      // with length 9 gives 4096 steps, stored as 4095; 2048 MiB needs length 10 to stay within
      // 4096.
      uint64_t c_size = capacity_ >> (read_bl_len + 9);
      put_bits(csd_, 127, 126, emmc ? 3 : 0);  // eMMC: version in EXT_CSD
      if (emmc) put_bits(csd_, 125, 122, 4);
      put_bits(csd_, 119, 112, 0x27);
      put_bits(csd_, 103, 96, 0x32);
      put_bits(csd_, 95, 84, emmc ? 0x8F5 : 0x5F5);
      put_bits(csd_, 83, 80, read_bl_len);
      put_bits(csd_, 79, 79, 1);
      put_bits(csd_, 73, 62, c_size == 0 ? 0 : c_size - 1);
      put_bits(csd_, 61, 50, 0xFFF);
      put_bits(csd_, 49, 47, 7);
      put_bits(csd_, 46, 46, 1);
      put_bits(csd_, 45, 39, 0x7F);
      put_bits(csd_, 28, 26, 4);
      put_bits(csd_, 25, 22, 9);
    }
    seal(csd_);

    // SD 3.0 (version 1.10 for the standard-capacity card), 1 and 4 bits.
    if (kind_ == HostCardSdsc) {
      scr_ = {0x01, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    } else {
      scr_ = {0x02, 0x35, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    }

    ext_csd_.fill(0);
    if (emmc) {
      ext_csd_[192] = 8;     // EXT_CSD_REV: 5.1
      ext_csd_[196] = 0x07;  // DEVICE_TYPE: 26 and 52 MHz, DDR 52 MHz at 3 V
      ext_csd_[226] = 0x10;  // BOOT_SIZE_MULT
      // The sector count goes in lowest byte first: 4096 MiB are 0x00800000 sectors, stored as 00
      // 00 80 00. A byte-addressed card leaves it zero and gives its size in the CSD.
      if (high_capacity_) {
        uint32_t sectors = static_cast<uint32_t>(capacity_ / 512);
        for (int i = 0; i < 4; ++i) ext_csd_[212 + i] = static_cast<uint8_t>(sectors >> (8 * i));
      }
    }
  }

 public:
  // Only the protocol state starts again; the blocks written before stay as they are.
  void power_up() { go_idle(); }

  void set_ext_csd(uint16_t index, uint8_t value) {
    // Ignored for SD cards and for indexes past the register's end. Bytes 183, 185 and 187 set
    // this way last only until the next reset.
    if (kind_ == HostCardEmmc && index < ext_csd_.size()) ext_csd_[index] = value;
  }

 private:
  HostCardKind kind_;
  Blocks blocks_;

 public:
  int write_errno() const { return blocks_.write_errno(); }

 private:
  uint64_t capacity_ = 0;
  bool high_capacity_ = false;
  Wide cid_{};
  Wide csd_{};
  std::array<uint8_t, 8> scr_{};
  std::array<uint8_t, 512> ext_csd_{};

  State state_ = kIdle;
  uint16_t rca_ = 0;
  bool app_next_ = false;
  // Errors collected since the last status; status sends them once and clears them.
  uint32_t errors_ = 0;
  uint64_t ready_at_ = 0;
  uint32_t block_length_ = 512;
  unsigned wide_ = 1;
  bool ddr_ = false;

  uint64_t address_ = 0;
  bool multiple_ = false;
  std::vector<uint8_t> pending_data_;
  bool data_timeout_ = false;
  bool data_crc_ = false;
  // Shared by block programming and by a pending switch, so whichever started last sets the end of
  // the busy time.
  uint64_t busy_until_ = 0;
  State after_busy_ = kTransfer;
  bool switch_pending_ = false;
  uint32_t switch_argument_ = 0;
};

}  // namespace

HostSdCard* host_sd_card() { return registry().card.get(); }

int host_sd_card_write_errno() {
  // The cast holds because host_sd_card_attach is the one place that fills the registry's card,
  // and it makes a Card.
  const auto* card = static_cast<const Card*>(registry().card.get());
  return card != nullptr ? card->write_errno() : 0;
}

void host_sd_card_attach(const HostBoardChip* chip, HostCardKind kind, uint32_t size_mib) {
  host_chip_detail::wiring_check(chip != nullptr && chip->bus == &host_chip_sdmmc1,
                                 "a memory card in no SDMMC host's slot");
  Registry& r = registry();
  // The old card goes first, which closes its image before the new one opens it. Pointers from
  // host_sd_card are dead from here on.
  r.card.reset();
  r.commands.clear();
  r.faults.clear();
  r.uhs = true;
  r.card = std::make_unique<Card>(kind, size_mib);
}

void host_sd_card_inject(HostSdFault fault, int command, uint32_t count) {
  registry().faults.push_back(Fault{fault, command, count});
}

void host_sd_card_clear_faults() { registry().faults.clear(); }

void host_sd_card_set_ext_csd(uint16_t index, uint8_t value) {
  if (registry().card) static_cast<Card*>(registry().card.get())->set_ext_csd(index, value);
}

void host_sd_card_set_uhs(bool uhs) { registry().uhs = uhs; }

void host_sd_card_set_inserted(bool inserted) {
  std::lock_guard<HostChipMutex> lock(host_chip_model_mutex());
  // Inserting a card that is already in changes nothing. After a power cut this is also the way
  // back, since the cut sets the same pulled flag.
  Registry& r = registry();
  // Put back, the card powers up again in its idle state.
  if (inserted && r.pulled && r.card) static_cast<Card*>(r.card.get())->power_up();
  r.pulled = !inserted;
}

bool host_sd_card_inserted() { return !registry().pulled; }

void host_sd_card_cut_after_writes(long blocks) {
  std::lock_guard<HostChipMutex> lock(host_chip_model_mutex());
  // 0 refuses the very next block, and a negative number turns the cut off.
  registry().writes_to_cut = blocks;
}

const std::vector<HostSdCommandRecord>& host_sd_card_commands() { return registry().commands; }

void host_sd_card_clear_commands() { registry().commands.clear(); }

std::string host_sd_card_command_name(uint8_t command) {
  // The low six bits are the index and the flag picks the prefix: 17 gives "CMD17", and 41 with
  // the flag gives "ACMD41".
  return ((command & kHostSdAppCommand) != 0 ? "ACMD" : "CMD") + std::to_string(command & 0x3F);
}
