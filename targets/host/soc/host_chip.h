// The simulated chip as the hardware modules see it: the one seam through
// which firmware state reaches the host. Only targets/t52/kova_hal includes
// it among the firmware's code; models of the board and tests use it too.
//
// The chip: register blocks (host_chip_registers.h), the interrupt
// controller and faults (host_soc_nvic.h), the lines at its pins
// (host_soc_gpio.h) and the wires at its serial ports (host_soc_usart.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "soc/host_chip_registers.h"
#include "soc/host_soc_gpio.h"
#include "soc/host_soc_nvic.h"
#include "soc/host_soc_usart.h"

// The process ends with these statuses.
constexpr int kHostExitNormal = 0;
constexpr int kHostExitCrash = 86;      // the crash routine halted the processor
constexpr int kHostExitResetBase = 64;  // 64 + reset cause
constexpr int kHostExitCardSetupFailed = 3;
constexpr int kHostExitPowerOff = 4;  // the charger cut the system's power

enum HostResetCause : uint8_t {
  HostResetSoftware = 1,
  HostResetJump = 2,
  HostResetOptionLoad = 3,  // the flash loaded changed option bytes
  HostResetPowerCycle = 4,  // the charger cycled the system's power
  HostResetSramImage = 5,   // a jump into an image in SRAM (the update stage)
};

// The chip's SRAM from 0x20000000, 2,496 KiB.
constexpr uintptr_t kHostSramAddress = 0x20000000;
constexpr size_t kHostSramSize = 0x270000;

// The memory card in the slot.
enum HostCardKind : uint8_t {
  HostCardSdhc,  // SD version 2, high capacity (block addresses)
  HostCardSdsc,  // SD version 1, standard capacity (byte addresses)
  HostCardEmmc,  // eMMC; above 2 GiB high capacity
  HostCardNone,  // an empty slot
};

struct HostChipConfig {
  size_t heap_size;  // the heap region's size in bytes; 0: the device's
  int log_level;     // the log level the board starts with; -1: the firmware's
  // The data folder with the chip's persistent state (card.img, backup.bin,
  // otp.bin, option_bytes.bin, uid.bin); null or "": state in memory only.
  const char* data_dir;
  HostCardKind card;
  uint32_t card_size_mib;  // for a card.img made now; 0: 1024
  // The card's image in the data folder; null: "card.img".
  const char* card_image;
  // Set: this boot sets up a new card. The firmware's card-setup hook asks
  // host_chip_card_setup_requested() and reports its result here (it should
  // end the run).
  void (*card_setup_done)(bool ok, const char* detail);
  // The files that the new card gets once it is formatted (none: null, 0).
  const struct HostCardFile* card_files;
  size_t card_file_count;
  // With card_setup_done: the card has its file system; the setup only
  // writes the files (settings the simulator puts on a card before a boot).
  bool card_keeps_files;
  // A new backup domain (no backup.bin yet) comes as from a factory that set
  // the clock: the RTC running on LSE at the computer's time, backup register
  // 0 holding `factory_rtc_marker` (the firmware's mark of a set clock), and
  // in virtual time host time starting at the computer's. Otherwise it starts
  // in its reset state, at the fixed 2025-01-01 in virtual time.
  bool factory_clock;
  uint32_t factory_rtc_marker;
  // The log port's far end is a terminal: the log's lines carry colours.
  bool log_terminal;
  // With factory_clock: the RTC keeps local time, so the factory sets it to
  // the computer's UTC time plus this offset (the device's default zone).
  int32_t factory_clock_offset_s;
};

// One file for a new card: an absolute storage path ("/ext/...") and its bytes.
struct HostCardFile {
  const char* path;
  const void* data;
  size_t size;
};

// Puts the whole chip in its reset state (before the firmware's start).
void host_chip_configure(const HostChipConfig* config);
void host_chip_heap_region(void** start, size_t* size);
int host_chip_log_level();
// The log port's far end shows colours (the simulator's terminal on standard error).
bool host_chip_log_terminal();

// The debugger's trace channel: standard error, at once.
void host_chip_debug_trace(const char* text);

// The host registers that stand in for the core's r0..r11: the argument
// and callee-saved ones, cut to 32 bits (zero where the host has none).
void host_chip_core_registers(uint32_t out[12]);

// The core's interrupt mask (PRIMASK) set: no interrupt runs until it is
// cleared, which only the next image's start does (a jump or halt follows).
void host_chip_disable_irq();

// The far end of the log port (USART6): standard error unless redirected.
// Standard error gets whole lines, each in one write, so that the log and
// a console on the same terminal never split each other's lines.
void host_chip_log_port_write(const void* data, size_t size);
using HostChipLogSink = void (*)(const void* data, size_t size, void* context);
void host_chip_set_log_sink(HostChipLogSink sink, void* context);

// The run ends with the reset's cause (a jump to another image ends it with
// HostResetJump). The serial ports first let out what their FIFOs hold, so
// that the last log line before a reset is seen whole.
[[noreturn]] void host_chip_reset(HostResetCause cause);
[[noreturn]] void host_chip_jump(uintptr_t address);
// An image copied to the start of SRAM for a jump there (at most
// kHostSramSize bytes), with interrupts disabled: a copy while they are
// enabled ends the run as a fault of the core. The host does not run it: a jump to 0x20000000
// checks its vector table (initial stack pointer inside SRAM, a Thumb reset
// handler inside the image), writes one line to standard error naming the
// image's size, CRC32 and entry point, and ends the run with
// HostResetSramImage. A table that fails the check locks the core up: the
// run ends as a halt does, with the line saying why.
void host_chip_sram_load(const void* image, size_t size);
// The system's power is cut (ship mode, shutdown, an empty battery): the
// run ends with kHostExitPowerOff, the serial ports let out first.
[[noreturn]] void host_chip_power_off();
// The run ends with `status`, the serial ports' FIFOs and the log port's
// last partial line let out first. For the simulator's end of a run.
[[noreturn]] void host_chip_end_run(int status);
// Called first at every end of a run (end, reset, jump, halt, card setup),
// so that what the board's other peers still hold goes out too.
void host_chip_set_end_hook(void (*hook)());
// For the firmware's card-setup hook (see HostChipConfig).
bool host_chip_card_setup_requested();
bool host_chip_card_setup_formats();
// The new card's files by index; null past the last (and outside a setup).
const HostCardFile* host_chip_card_file(size_t index);
[[noreturn]] void host_chip_card_setup_done(bool ok, const char* detail);
// A board model's own persistent state: `name` in the data folder, mapped so
// that its plain stores are in the file at once (as the chip's are); in
// memory only without a data folder. `fresh`: made now, all zero. After
// host_chip_configure.
struct HostStateFile {
  uint8_t* data;
  size_t size;
  bool fresh;
  bool mapped;  // for the close
};
HostStateFile host_chip_state_file_open(const char* name, size_t size);
void host_chip_state_file_close(HostStateFile* file);
// The core sleeps for good (the crash routine's end). The run ends with
// kHostExitCrash once the serial ports have let out their FIFOs.
[[noreturn]] void host_chip_halt();

// The one lock over the chip's models, recursive. Register accesses take
// it, nearly always from the one thread that runs the processor, so taking
// it when free is one atomic exchange, and so is letting it go; a thread
// that finds it held sleeps on it. Blocks whose state only the processor
// reaches (SPI1, the cycle counter) take it only where they reach a board
// model that host threads share.
class HostChipMutex {
 public:
  void lock() {
    const uintptr_t me = self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) wait();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) wake();
  }
  bool try_lock() {
    const uintptr_t me = self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

 private:
  static uintptr_t self() {
    static thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
  }
  void wait();
  void wake();

  std::atomic<uint32_t> state_{0};  // free 0, held 1, held with sleepers 2
  std::atomic<uintptr_t> owner_{0};
  uint32_t depth_ = 0;  // the owner's alone
};

// A board model that the chip calls back (a serial peer, a pin listener) and
// that calls into the chip guards its own state with this lock too, so that
// there is one lock order.
HostChipMutex& host_chip_model_mutex();

// The core's cycle counter (DWT CYCCNT), counting the core clock. It runs
// from reset here, so that delays work in tests that skip the hardware
// start-up. Reading it spends a little processor time, so a spin on it moves
// virtual time on.
uint32_t host_chip_cycle_counter();
// The counter read again and again, as a loop of host_chip_cycle_counter
// calls would read it (the same time, read by read), until it shows `length`
// counted from `start` or until a read at which an interrupt or another task
// may have run. Returns the last value read.
uint32_t host_chip_cycle_counter_wait(uint32_t start, uint32_t length);
