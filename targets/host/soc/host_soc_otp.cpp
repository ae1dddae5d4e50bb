/*
 * Models flash programming without timers: an accepted operation sets BSY and a deadline in
 * g_flash, and settle() finishes it when a later register access or word store finds the deadline
 * passed. Register traffic goes through ctrl_read and ctrl_write, and stores to flash addresses go
 * through write_word, which gathers four words for program_quad_word. The OTP area, option bytes
 * and unique id live in state files that otp_reset opens, and ensure_configured runs that reset on
 * first use. The host_chip_ functions take the chip lock themselves, whereas the internal
 * functions and register handlers do not.
 */
#include "soc/host_soc_otp.h"

#include <cstring>
#include <random>

#include "host_chip_files.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kQuadWordNs = 60'000;        // programming one quad-word
constexpr uint64_t kOptionBytesNs = 5'000'000;  // programming the option bytes
// The option register of a fresh chip: factory defaults, PA15's pull-up on.
constexpr uint32_t kFactoryOptr = 0x1FEFF8AA;
// The unique id of a chip without a data folder.
constexpr uint32_t kDefaultUid[3] = {0x00390021, 0x33345111, 0x20383650};

struct Flash {
  StateFile otp;
  StateFile options;  // one little-endian word: the loaded option bytes
  StateFile uid;
  uint32_t optr;  // the option register (loaded, or as written)
  uint32_t sr;
  uint32_t cr;
  // 0 waits for the first key, 1 for the second.
  uint8_t key_step;
  uint8_t opt_key_step;
  bool key_failed;  // locked until the next reset
  // Has a meaning only while BSY is set.
  uint64_t busy_until;
  // Tells settle() that the running operation is an option program, so the option register still
  // has to be stored.
  bool options_pending;
  // The quad-word being gathered.
  uint32_t qw_address;
  uint32_t qw_words[4];
  // Words held, 0 to 3 between stores. It also fixes the next address accepted: with two words
  // gathered from 0x0BFA0010, that is 0x0BFA0018.
  uint8_t qw_count;
};
Flash g_flash;

// The top byte is widened before its shift because a promoted int could overflow into the sign
// bit; the lower three fit.
uint32_t load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ends an operation whose time is up.
void settle() {
  if (!(g_flash.sr & kFlashSrBsy) || now_ns() < g_flash.busy_until) return;
  g_flash.sr &= ~kFlashSrBsy;
  g_flash.sr |= kFlashSrEop;
  if (g_flash.options_pending) {
    g_flash.options_pending = false;
    // Until this copy the options file still holds the previous word.
    store32(g_flash.options.data, g_flash.optr);
  }
}

// Stores the gathered words at once; only BSY and EOP follow the programming time. The start is
// 16-aligned and inside the area, so the last possible quad-word, at offset 496, ends exactly at
// byte 511.
void program_quad_word() {
  g_flash.sr &= ~kFlashSrWdw;
  uint32_t offset = g_flash.qw_address - kHostOtpBase;
  uint8_t* at = g_flash.otp.data + offset;
  // All 16 bytes are checked before the first is stored, so a refused quad-word leaves the area
  // unchanged and starts no busy period.
  for (int i = 0; i < 16; ++i) {
    if (at[i] != 0xFF) {
      g_flash.sr |= kFlashSrProgErr;  // OTP: a quad-word is written once
      return;
    }
  }
  for (int i = 0; i < 4; ++i) store32(at + 4 * i, g_flash.qw_words[i]);
  g_flash.sr |= kFlashSrBsy;
  g_flash.busy_until = now_ns() + kQuadWordNs;
}

void write_word(uint32_t address, uint32_t value) {
  settle();
  if (!(g_flash.cr & kFlashCrPg) || (g_flash.cr & kFlashCrLock)) {
    g_flash.sr |= kFlashSrPgsErr;
    return;
  }
  if (address < kHostOtpBase || address >= kHostOtpBase + kHostOtpSize) {
    g_flash.sr |= kFlashSrWrpErr;
    return;
  }
  if (g_flash.qw_count == 0) {
    if (address % 16 != 0) {
      g_flash.sr |= kFlashSrPgaErr;
      return;
    }
    g_flash.qw_address = address;
  } else if (address != g_flash.qw_address + 4u * g_flash.qw_count) {
    // A word out of order drops what was gathered and is not taken as a new start. After one word
    // at 0x0BFA0010, a store to 0x0BFA0018 instead of 0x0BFA0014 ends here, and the firmware must
    // begin again at an aligned address.
    g_flash.sr |= kFlashSrPgaErr;
    g_flash.sr &= ~kFlashSrWdw;
    g_flash.qw_count = 0;
    return;
  }
  g_flash.qw_words[g_flash.qw_count++] = value;
  g_flash.sr |= kFlashSrWdw;
  if (g_flash.qw_count == 4) {
    g_flash.qw_count = 0;
    program_quad_word();
  }
}

void ensure_configured() {
  // A null buffer means that no reset has opened the state files yet.
  if (g_flash.otp.data == nullptr) otp_reset();
}

uint32_t ctrl_read(void*, uint32_t reg) {
  ensure_configured();
  settle();
  switch (reg) {
    case HostFlashNsSr: return g_flash.sr;
    case HostFlashNsCr: return g_flash.cr;
    case HostFlashOptr: return g_flash.optr;
    default: return 0;
  }
}

void ctrl_write(void*, uint32_t reg, uint32_t value) {
  ensure_configured();
  // Comes first so that an operation whose time has passed no longer holds BSY when OPTSTRT is
  // tested below.
  settle();
  switch (reg) {
    case HostFlashNsKeyr:
      if (g_flash.key_failed || !(g_flash.cr & kFlashCrLock)) {
        g_flash.key_failed = true;  // a key while unlocked is a wrong sequence
        g_flash.cr |= kFlashCrLock;
      } else if (g_flash.key_step == 0 && value == kFlashKey1) {
        g_flash.key_step = 1;
      } else if (g_flash.key_step == 1 && value == kFlashKey2) {
        g_flash.key_step = 0;
        g_flash.cr &= ~kFlashCrLock;
      } else {
        g_flash.key_failed = true;
      }
      return;
    case HostFlashOptKeyr:
      // The option lock can be opened only after the main lock, so these keys are ignored until
      // then.
      if (g_flash.cr & kFlashCrLock) return;
      if (g_flash.opt_key_step == 0 && value == kFlashOptKey1) {
        g_flash.opt_key_step = 1;
      } else if (g_flash.opt_key_step == 1 && value == kFlashOptKey2) {
        g_flash.opt_key_step = 0;
        g_flash.cr &= ~kFlashCrOptLock;
      } else {
        // Unlike a wrong main key, a wrong option key only restarts the sequence.
        g_flash.opt_key_step = 0;
      }
      return;
    // Flags clear by writing 1; BSY and WDW are outside the mask and stay.
    case HostFlashNsSr: g_flash.sr &= ~(value & (kFlashSrEop | kFlashSrErrors)); return;
    case HostFlashOptr:
      if (!(g_flash.cr & kFlashCrOptLock)) g_flash.optr = value;
      return;
    case HostFlashNsCr: break;
    default: return;
  }
  if (g_flash.cr & kFlashCrLock) {
    return;  // locked: only the keys open it
  }
  // Locking closes the option lock too and abandons a partly gathered quad-word; other bits in the
  // same write are ignored.
  if (value & kFlashCrLock) {
    g_flash.cr = kFlashCrLock | kFlashCrOptLock;
    g_flash.qw_count = 0;
    g_flash.sr &= ~kFlashSrWdw;
    return;
  }
  if ((value & kFlashCrOptStrt) && !(g_flash.sr & kFlashSrBsy)) {
    if (g_flash.cr & kFlashCrOptLock) {
      g_flash.sr |= kFlashSrOptWErr;
    } else {
      g_flash.sr |= kFlashSrBsy;
      g_flash.busy_until = now_ns() + kOptionBytesNs;
      g_flash.options_pending = true;
    }
  }
  if ((value & kFlashCrOblLaunch) && !(g_flash.cr & kFlashCrOptLock)) {
    // The options are loaded with a reset of the whole chip.
    host_chip_reset(HostResetOptionLoad);
  }
  // OPTLOCK is carried over from the old value, so writing 0 cannot open it, while writing 1
  // closes it. The start and launch bits are not stored and read back as 0.
  g_flash.cr = (g_flash.cr & (kFlashCrOptLock)) | (value & (kFlashCrPg | kFlashCrBwr | kFlashCrOptLock));
  if (!(g_flash.cr & kFlashCrPg)) {
    g_flash.qw_count = 0;
    g_flash.sr &= ~kFlashSrWdw;
  }
}
constexpr HostPeripheralOps kCtrlOps{ctrl_read, ctrl_write, nullptr};

StateFile open_uid() {
  StateFile f = state_file_open("uid.bin", 12);
  // An id is made up only for a new file. A mapped one gets random words; otherwise the fixed id
  // is used, the same in each run.
  if (f.fresh) {
    if (f.mapped) {
      // Each chip has its own id.
      std::random_device random;
      for (int i = 0; i < 3; ++i) store32(f.data + 4 * i, random());
    } else {
      for (int i = 0; i < 3; ++i) store32(f.data + 4 * i, kDefaultUid[i]);
    }
  }
  return f;
}

}  // namespace

void otp_reset() {
  // The files are closed before the struct is overwritten, which would otherwise lose their
  // handles.
  state_file_close(&g_flash.otp);
  state_file_close(&g_flash.options);
  state_file_close(&g_flash.uid);
  g_flash = Flash{};
  g_flash.otp = state_file_open("otp.bin", kHostOtpSize);
  if (g_flash.otp.fresh) std::memset(g_flash.otp.data, 0xFF, kHostOtpSize);
  g_flash.options = state_file_open("option_bytes.bin", 4);
  if (g_flash.options.fresh) store32(g_flash.options.data, kFactoryOptr);
  g_flash.uid = open_uid();
  // The register is reloaded from the option bytes, so a value written to it but never programmed
  // is gone after a reset.
  g_flash.optr = load32(g_flash.options.data);
  g_flash.cr = kFlashCrLock | kFlashCrOptLock;
}

// Index 0 to 2, not checked. Takes no lock.
uint32_t uid_word(int index) {
  ensure_configured();
  return load32(g_flash.uid.data + 4 * index);
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_flash_ctrl{&kCtrlOps, nullptr};

uint32_t host_chip_flash_read32(uint32_t address) {
  uint32_t value = 0xFFFFFFFF;
  {
    ChipLock lock(chip_mutex());
    ensure_configured();
    // The whole word must fit, so the last OTP address accepted is 0x0BFA01FC. A misaligned
    // address keeps the all-ones default.
    if (address >= kHostOtpBase && address + 4 <= kHostOtpBase + kHostOtpSize && address % 4 == 0) {
      value = load32(g_flash.otp.data + (address - kHostOtpBase));
    } else if (address >= kHostUidBase && address + 4 <= kHostUidBase + 12 && address % 4 == 0) {
      value = load32(g_flash.uid.data + (address - kHostUidBase));
    }
  }
  kernel_clock_consume(20);
  return value;
}

void host_chip_flash_write32(uint32_t address, uint32_t value) {
  {
    ChipLock lock(chip_mutex());
    ensure_configured();
    write_word(address, value);
  }
  kernel_clock_consume(20);
}

void host_chip_set_uid(uint32_t word0, uint32_t word1, uint32_t word2) {
  ChipLock lock(chip_mutex());
  ensure_configured();
  store32(g_flash.uid.data, word0);
  store32(g_flash.uid.data + 4, word1);
  store32(g_flash.uid.data + 8, word2);
}

bool host_chip_otp_factory_program(uint32_t offset, const uint8_t* data, size_t size) {
  ChipLock lock(chip_mutex());
  ensure_configured();
  // The first test keeps the subtraction from wrapping. Offset 500 with size 16 fails because only
  // 12 bytes remain.
  if (offset > kHostOtpSize || size > kHostOtpSize - offset) return false;
  uint8_t* at = g_flash.otp.data + offset;
  for (size_t i = 0; i < size; ++i) {
    if (at[i] != 0xFF) return false;
  }
  std::memcpy(at, data, size);
  return true;
}

void host_chip_otp_read(uint32_t offset, uint8_t* data, size_t size) {
  ChipLock lock(chip_mutex());
  ensure_configured();
  // Bytes past the end of the area read as blank.
  for (size_t i = 0; i < size; ++i) data[i] = offset + i < kHostOtpSize ? g_flash.otp.data[offset + i] : 0xFF;
}
