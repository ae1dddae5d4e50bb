/*
 * Carries the firmware's register accesses to the peripheral models and charges each one processor
 * time on the kernel's clock. A model is called under the chip lock unless it brings its own, and
 * the time is spent after that lock is released. Around this sit the tokens that stand for
 * register addresses in DMA, the settings of the current boot, the log port and the image copied
 * to SRAM. Settings are process-wide and replaced by host_chip_configure. Resets, jumps, halts and
 * power-off all leave through end_run, which lets pending output go first.
 */
#include "host_chip.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "heap/host_heap.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {

HostChipMutex& chip_mutex() {
  // Never destroyed: a peer's host thread may still reach it at exit.
  static auto* mutex = new HostChipMutex;
  return *mutex;
}

void wiring_check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "host chip: wiring check failed: %s at %s:%d\n", what, file, line);
  std::abort();
}

constinit thread_local KernelQuietRun t_run;
std::atomic<uint64_t> g_accesses{0};
// The reads this thread has polled lately, from which read_cost prices the next one; any write
// clears it.
thread_local SpinTrace t_spin;

// The slow way to spend time: the kernel's clock consumes it, then a new quiet run is opened so
// that later accesses can again be charged to t_run.
uint64_t spend_in_kernel(uint64_t ns) {
  kernel_clock_consume(ns);
  kernel_clock_quiet_run_open(&t_run);
  return now_ns();
}

void quiet_burst_close(QuietBurst& burst) {
  t_spin = burst.spin;
  if (burst.accesses == 0) return;
  // A separate load and store, not one atomic addition, so the count relies on a single thread at
  // a time closing bursts.
  g_accesses.store(g_accesses.load(std::memory_order_relaxed) + burst.accesses, std::memory_order_relaxed);
  // A host thread that took the kernel meanwhile is seen at the stretch's end.
  const uint64_t ns = burst.now - burst.start;
  // A result of 0 means the quiet run could not take the time, which then goes through the kernel
  // instead.
  if (kernel_clock_quiet_run_spend(&t_run, ns) == 0) spend_in_kernel(ns);
}

uint32_t reg_read(HostPeripheral* peripheral, uint32_t reg) { return peripheral->ops->read(peripheral->model, reg); }

void reg_write(HostPeripheral* peripheral, uint32_t reg, uint32_t value) {
  peripheral->ops->write(peripheral->model, reg, value);
}

namespace {

struct RegisterAddress {
  HostPeripheral* peripheral;
  uint32_t reg;
};
// Stable addresses: a deque never moves its elements. Looked up by address
// at every DMA beat, so by a hash rather than a walk.
// Memory (the usual DMA source) lies outside the span of the entries and
// is told apart without a lookup.
struct RegisterAddresses {
  std::deque<RegisterAddress> list;
  std::unordered_map<const volatile void*, const RegisterAddress*> by_address;
  uintptr_t low = UINTPTR_MAX, high = 0;
  const RegisterAddress* last = nullptr;  // a DMA channel's register, beat after beat
};
RegisterAddresses& register_addresses() {
  static auto* addresses = new RegisterAddresses;
  return *addresses;
}

}  // namespace

// Turns a token from host_chip_register_address back into its peripheral and register. For any
// other address it returns false and leaves both outputs untouched, which tells the caller that it
// is plain memory.
bool register_at(const volatile void* address, HostPeripheral** peripheral, uint32_t* reg) {
  RegisterAddresses& addresses = register_addresses();
  if (addresses.last != nullptr && static_cast<const volatile void*>(addresses.last) == address) {
    *peripheral = addresses.last->peripheral;
    *reg = addresses.last->reg;
    return true;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  // The span only rules addresses out. Other heap blocks may lie between the deque's entries, so
  // an address inside it still needs the lookup below.
  if (at < addresses.low || at > addresses.high) {
    return false;
  }
  const auto& by_address = addresses.by_address;
  auto it = by_address.find(address);
  if (it == by_address.end()) {
    return false;
  }
  addresses.last = it->second;
  *peripheral = it->second->peripheral;
  *reg = it->second->reg;
  return true;
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

namespace {

constexpr size_t kDeviceHeapSize = 2'275'472;

// What the firmware copied to the start of SRAM in this boot.
std::vector<uint8_t>& sram_image() {
  static auto* image = new std::vector<uint8_t>;
  return *image;
}

size_t g_heap_size = kDeviceHeapSize;
void* g_heap = nullptr;  // this boot's region
HostChipLogSink g_log_sink = nullptr;
void* g_log_context = nullptr;
int g_log_level = -1;
bool g_log_terminal = false;
void (*g_card_setup_done)(bool ok, const char* detail) = nullptr;
// Borrowed from the configuration, not copied: the caller's array must last until the card setup
// has read it.
const HostCardFile* g_card_files = nullptr;
size_t g_card_file_count = 0;
bool g_card_keeps_files = false;
std::mutex g_log_line_mutex;
std::string g_log_line;  // the log port's bytes since its last line feed

// Goes on after a partial write and retries one broken off by a signal; on another error, or when
// nothing is written, the rest is dropped silently.
void write_all(int fd, const char* p, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void log_line_flush() {
  std::lock_guard lock(g_log_line_mutex);
  write_all(STDERR_FILENO, g_log_line.data(), g_log_line.size());
  g_log_line.clear();
}

// Each task polls on its own: its trace goes with it at a task switch.
const bool g_spin_per_task = (kernel_host_local_add([]() -> void* { return &t_spin; }, sizeof(SpinTrace)), true);

uint64_t read_cost(HostPeripheral* peripheral, uint32_t reg, uint32_t value) {
  return spin_cost(t_spin, peripheral, reg, value, now_ns);
}

// One step of a polled transmission as the loop takes it, access by access.
void polled_step(HostPolledRun& run) {
  switch (run.step) {
    case HostPolledRead:
      run.step = (host_chip_read(run.peripheral, run.status_reg) & run.ready) != 0 ? HostPolledWrite : HostPolledCheck;
      break;
    case HostPolledCheck:
      // Checked only after a status read that was not ready, so a ready port still gets its byte
      // when the deadline has passed. A length of 0 times out at the first check.
      run.step =
          host_chip_cycle_counter() - run.deadline.start >= run.deadline.length ? HostPolledTimedOut : HostPolledRead;
      break;
    case HostPolledWrite:
      host_chip_write(run.peripheral, run.data_reg, run.bytes[run.done++]);
      run.step = HostPolledRead;
      break;
    case HostPolledTimedOut: break;
  }
}

}  // namespace

uint64_t host_chip_access_count() { return g_accesses.load(std::memory_order_relaxed); }

uint32_t host_chip_read(HostPeripheral* peripheral, uint32_t reg) {
  kernel_clock_access_begin();
  uint32_t value;
  if (peripheral->ops->own_lock) {
    value = reg_read(peripheral, reg);
  } else {
    // The inner scope ends the lock before the time is spent, so the models are not locked while
    // the clock moves.
    ChipLock lock(chip_mutex());
    value = reg_read(peripheral, reg);
  }
  spend(read_cost(peripheral, reg, value));
  return value;
}

void host_chip_write(HostPeripheral* peripheral, uint32_t reg, uint32_t value) {
  kernel_clock_access_begin();
  // A write breaks off a polling loop, so the reads that follow start a new trace.
  t_spin = SpinTrace{};
  if (peripheral->ops->own_lock) {
    reg_write(peripheral, reg, value);
  } else {
    ChipLock lock(chip_mutex());
    reg_write(peripheral, reg, value);
  }
  spend(kAccessNs);
}

uint32_t host_chip_modify(HostPeripheral* peripheral, uint32_t reg, uint32_t clear, uint32_t set) {
  kernel_clock_access_begin();
  t_spin = SpinTrace{};
  uint32_t before;
  {
    // One hold of the lock covers both the read and the write, so no other thread's locked access
    // falls between them.
    ChipLock lock(chip_mutex());
    before = reg_read(peripheral, reg);
    // Bits in both masks end up set. With 0b1010 before, clear 0b0010 and set 0b0001 write 0b1001,
    // and the caller gets 0b1010 back.
    reg_write(peripheral, reg, (before & ~clear) | set);
  }
  spend(2 * kAccessNs);
  return before;
}

// Sends bytes as a firmware loop would: wait for a ready bit, write one, repeat. The model's
// burst, where there is one, takes as many steps as it can, and polled_step then makes the one
// access at which it stopped. Returns the bytes written, fewer than count after a timeout.
size_t host_chip_write_polled(HostPeripheral* peripheral, uint32_t status_reg, uint32_t ready, uint32_t data_reg,
                              const uint8_t* bytes, size_t count, HostCycleDeadline deadline) {
  HostPolledRun run{peripheral, status_reg, ready, data_reg, bytes, count, 0, deadline, HostPolledRead};
  // Quiet runs hold only in virtual time: in real time every step is an access.
  const auto burst = kernel_clock_is_virtual() ? peripheral->ops->write_polled : nullptr;
  while (run.done < count && run.step != HostPolledTimedOut) {
    if (burst != nullptr) {
      burst(peripheral->model, &run);
      // The burst may have finished the run; a further step after the last byte would charge a
      // status read that the loop does not make.
      if (run.done == count || run.step == HostPolledTimedOut) break;
    }
    polled_step(run);
  }
  return run.done;
}

void host_chip_write_address(HostPeripheral* peripheral, uint32_t reg, const volatile void* address) {
  kernel_clock_access_begin();
  {
    ChipLock lock(chip_mutex());
    if (peripheral->ops->write_address != nullptr) {
      peripheral->ops->write_address(peripheral->model, reg, address);
    }
  }
  spend(kAccessNs);
}

// Hands out an address that stands for a register, for DMA set-up. It is the address of the list
// entry itself, not storage for the register's value, so only register_at can make sense of it.
// The same peripheral and register get the same address each time, found by a walk.
const volatile void* host_chip_register_address(HostPeripheral* peripheral, uint32_t reg) {
  ChipLock lock(chip_mutex());
  RegisterAddresses& addresses = register_addresses();
  for (const auto& entry : addresses.list) {
    if (entry.peripheral == peripheral && entry.reg == reg) {
      return &entry;
    }
  }
  const RegisterAddress* entry = &addresses.list.emplace_back(RegisterAddress{peripheral, reg});
  addresses.by_address.emplace(entry, entry);
  // The span must grow with each entry, or register_at would turn the new address away before
  // looking it up.
  addresses.low = std::min(addresses.low, reinterpret_cast<uintptr_t>(entry));
  addresses.high = std::max(addresses.high, reinterpret_cast<uintptr_t>(entry));
  return entry;
}

void host_chip_configure(const HostChipConfig* config) {
  HostContext host;
  g_heap_size = config != nullptr && config->heap_size != 0 ? config->heap_size : kDeviceHeapSize;
  // At once, so that the blocks of the previous boot are stale from here on.
  g_heap = host_heap_region_open(g_heap_size);
  g_log_level = config != nullptr ? config->log_level : -1;
  g_log_terminal = config != nullptr && config->log_terminal;
  g_card_setup_done = config != nullptr ? config->card_setup_done : nullptr;
  g_card_files = config != nullptr ? config->card_files : nullptr;
  // Without a file array the count is forced to 0, so host_chip_card_file never indexes a null
  // pointer.
  g_card_file_count = g_card_files != nullptr ? config->card_file_count : 0;
  g_card_keeps_files = config != nullptr && config->card_keeps_files;
  // Forgets the last boot's image: a jump to SRAM before a new load then finds no vector table.
  sram_image().clear();
  ChipLock lock(chip_mutex());
  chip_reset(config);
}

int host_chip_log_level() { return g_log_level; }

bool host_chip_log_terminal() { return g_log_terminal; }

void host_chip_heap_region(void** start, size_t* size) {
  // Reached when no configure call has opened a region; the heap then has the device's size.
  if (g_heap == nullptr) {
    g_heap = host_heap_region_open(g_heap_size);
  }
  *start = g_heap;
  *size = g_heap_size;
}

void host_chip_log_port_write(const void* data, size_t size) {
  HostContext host;
  // A sink gets the bytes as they arrive, not gathered into lines.
  if (g_log_sink != nullptr) {
    g_log_sink(data, size, g_log_context);
    return;
  }
  std::lock_guard lock(g_log_line_mutex);
  g_log_line.append(static_cast<const char*>(data), size);
  // Searching from the back sends all complete lines in one write: "ab\ncd" puts out "ab\n" and
  // keeps "cd" for later.
  const size_t end = g_log_line.rfind('\n');
  // A line that never ends still goes out in pieces of 4 KiB.
  const size_t whole = end != std::string::npos ? end + 1 : g_log_line.size() >= 4096 ? g_log_line.size() : 0;
  if (whole == 0) return;
  write_all(STDERR_FILENO, g_log_line.data(), whole);
  g_log_line.erase(0, whole);
}

void host_chip_set_log_sink(HostChipLogSink sink, void* context) {
  g_log_sink = sink;
  g_log_context = context;
}

namespace {

void (*g_end_hook)() = nullptr;

// The order matters: the hook lets the board's peers put out what they hold, the serial ports
// drain, and only then is the log's partial line flushed, since draining may add to it. Stdio is
// flushed by hand because _exit runs no exit handlers or static destructors.
[[noreturn]] void end_run(int status) {
  if (g_end_hook != nullptr) g_end_hook();
  {
    ChipLock lock(chip_mutex());
    serial_drain();
  }
  log_line_flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void host_chip_end_run(int status) { end_run(status); }

void host_chip_set_end_hook(void (*hook)()) { g_end_hook = hook; }

bool host_chip_card_setup_requested() { return g_card_setup_done != nullptr; }
bool host_chip_card_setup_formats() { return g_card_setup_done != nullptr && !g_card_keeps_files; }

const HostCardFile* host_chip_card_file(size_t index) {
  return g_card_setup_done != nullptr && index < g_card_file_count ? &g_card_files[index] : nullptr;
}

void host_chip_card_setup_done(bool ok, const char* detail) {
  if (g_card_setup_done != nullptr) g_card_setup_done(ok, detail);
  end_run(ok ? kHostExitNormal : kHostExitCardSetupFailed);
}

void host_chip_debug_trace(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The cause is added to the base, so a power cycle (4) ends the process with status 68.
void host_chip_reset(HostResetCause cause) { end_run(kHostExitResetBase + cause); }

namespace {

// The common reflected CRC-32, bit by bit. Subtracting the low bit from 0 gives a mask of all ones
// or all zeros, which applies the polynomial without a branch. No bytes give 0.
uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Reads little-endian, as the core does: bytes 00 00 27 20 give 0x20270000. The caller must make
// sure that four bytes exist at the offset.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word |= uint32_t{bytes[offset + i]} << (8 * i);
  return word;
}

// The core takes its stack pointer and reset handler from the image's first
// two words; the stage itself is not ours to run.
[[noreturn]] void jump_to_sram_image() {
  const std::vector<uint8_t>& image = sram_image();
  const uint64_t start = kHostSramAddress;
  // An image too short for both words leaves them 0, which fails both checks below.
  const uint32_t stack = image.size() >= 8 ? word_at(image, 0) : 0;
  const uint32_t entry = image.size() >= 8 ? word_at(image, 4) : 0;
  // The stack grows down from its initial value, so the address just past SRAM, 0x20270000, is
  // allowed and the very start is not.
  const bool stack_ok = stack > start && stack <= start + kHostSramSize;
  // Bit 0 marks Thumb code and is not part of the address; the handler must lie behind the two
  // words just read. In a 16-byte image 0x20000009 passes, while 0x20000011 points past the end.
  const bool entry_ok = (entry & 1u) != 0 && (entry & ~1u) >= start + 8 && (entry & ~1u) < start + image.size();
  if (!stack_ok || !entry_ok) {
    std::fprintf(stderr,
                 "host chip: jump to SRAM: no valid vector table in the %zu bytes there (stack 0x%08X, reset "
                 "handler 0x%08X): the core locks up\n",
                 image.size(), static_cast<unsigned>(stack), static_cast<unsigned>(entry));
    end_run(kHostExitCrash);
  }
  std::fprintf(stderr,
               "host chip: jump to SRAM: update stage of %zu bytes, CRC32 %08X, entry 0x%08X, stack 0x%08X (not run "
               "on the host)\n",
               image.size(), static_cast<unsigned>(crc32_of(image)), static_cast<unsigned>(entry),
               static_cast<unsigned>(stack));
  end_run(kHostExitResetBase + HostResetSramImage);
}

}  // namespace

void host_chip_sram_load(const void* image, size_t size) {
  // The image lands on the running firmware's RAM: an interrupt taken
  // meanwhile (the kernel's mask leaves those above it) would run from
  // vectors and handlers half overwritten.
  if (!kernel_interrupts_disabled()) {
    std::fprintf(stderr, "host chip: SRAM overwritten with interrupts enabled: the core faults\n");
    end_run(kHostExitCrash);
  }
  HostContext host;
  if (size > kHostSramSize) size = kHostSramSize;
  const auto* bytes = static_cast<const uint8_t*>(image);
  // A copy, so the caller's buffer is not needed at the jump; a second load replaces the first
  // whole.
  sram_image().assign(bytes, bytes + size);
}

void host_chip_jump(uintptr_t address) {
  // Does not return, so the line below serves only other addresses, which end the run unchecked
  // with status 66.
  if (address == kHostSramAddress) jump_to_sram_image();
  end_run(kHostExitResetBase + HostResetJump);
}

void host_chip_power_off() { end_run(kHostExitPowerOff); }

void host_chip_halt() { end_run(kHostExitCrash); }

void host_chip_disable_irq() { kernel_interrupts_disable(); }

HostChipMutex& host_chip_model_mutex() { return host_chip_detail::chip_mutex(); }

// Entered when the quick exchange in lock() fails. Exchanging in 2 both tries for the lock and
// announces a sleeper: getting 0 back means that it is now ours. The futex sleeps only while the
// state is still 2, so a release just before the call is not missed.
void HostChipMutex::wait() {
  // Marked as waited for; whoever lets go wakes one sleeper.
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

// Waking one is enough: that thread takes the lock with state 2, so its own unlock wakes the next.
// At worst this costs a wake with nobody asleep.
void HostChipMutex::wake() { syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
