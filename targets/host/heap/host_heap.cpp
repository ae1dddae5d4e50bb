// The malloc family and operator new/delete, routed by context (see
// host_heap.h). Built with -fno-builtin so that no call below is turned back
// into the routed one it implements, and without sanitizers, because the
// sanitizer's own start-up allocates through here.
#include "heap/host_heap.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "heap/host_heap_i.h"
#include "kernel/kernel_controller.h"
#include "kova/core/memmgr.h"

extern "C" void __lsan_register_root_region(const void* p, size_t size) __attribute__((weak));

namespace {

thread_local int t_host_depth = 0;
// Host code that a task's switch interrupts stays that task's.
const bool g_depth_per_task = (kernel_host_local_add([]() -> void* { return &t_host_depth; }, sizeof(int)), true);

// ---- The host's allocator, looked up once ----

struct HostCalls {
  void* (*malloc)(size_t);
  void (*free)(void*);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
  int (*posix_memalign)(void**, size_t, size_t);
  size_t (*usable_size)(void*);
};
HostCalls g_host;
std::atomic<int> g_host_state{0};  // 0 not looked up, 1 looking up, 2 ready
thread_local bool t_looking_up = false;

// Serves what dlsym itself allocates while the host's calls are looked up.
alignas(16) unsigned char g_boot[64 * 1024];
std::atomic<size_t> g_boot_used{0};

void* boot_alloc(size_t size) {
  size_t whole = (size + 16 + 15) & ~size_t{15};
  size_t at = g_boot_used.fetch_add(whole);
  if (at + whole > sizeof g_boot) {
    return nullptr;
  }
  *reinterpret_cast<size_t*>(g_boot + at) = size;
  return g_boot + at + 16;
}

bool in_boot(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= g_boot && b < g_boot + sizeof g_boot;
}

size_t boot_size(const void* p) { return *reinterpret_cast<const size_t*>(static_cast<const unsigned char*>(p) - 16); }

template <typename F>
void look_up(F* out, const char* name) {
  *out = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (*out == nullptr) {
    static const char kMessage[] = "host heap: the host's allocator is missing\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(127);
  }
}

const HostCalls& host() {
  if (g_host_state.load(std::memory_order_acquire) == 2) {
    return g_host;
  }
  int expected = 0;
  if (g_host_state.compare_exchange_strong(expected, 1)) {
    t_looking_up = true;
    look_up(&g_host.malloc, "malloc");
    look_up(&g_host.free, "free");
    look_up(&g_host.calloc, "calloc");
    look_up(&g_host.realloc, "realloc");
    look_up(&g_host.posix_memalign, "posix_memalign");
    look_up(&g_host.usable_size, "malloc_usable_size");
    t_looking_up = false;
    g_host_state.store(2, std::memory_order_release);
  } else {
    while (g_host_state.load(std::memory_order_acquire) != 2) {
      sched_yield();
    }
  }
  return g_host;
}

// ---- Regions of the firmware heap ----

// Address space for the regions of every boot of this process; a region is
// never handed out twice, so a block of an earlier boot is known by address.
// Regions sit where the low 32 bits of their addresses read like the
// device's RAM (from 0x20000000 in a 4 GiB window), so that 32-bit views of
// a heap address, as the chip's memory protection takes them, stay true.
constexpr size_t kReservation = size_t{20} << 30;
constexpr uintptr_t kWindow = uintptr_t{1} << 32;
constexpr uintptr_t kDeviceRam = 0x20000000;
std::atomic<uintptr_t> g_reserved_start{0};
std::atomic<uintptr_t> g_reserved_end{0};
std::atomic<uintptr_t> g_region_start{0};
std::atomic<uintptr_t> g_region_end{0};
uintptr_t g_next_region = 0;  // set by the boot's reset context only

// Firmware blocks freed by host threads, waiting for a firmware thread. The
// list is threaded through the blocks' first bytes.
std::atomic<void*> g_deferred{nullptr};

enum class Owner { Host, Firmware, Stale, Boot };

Owner owner_of(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  if (a >= g_region_start.load(std::memory_order_relaxed) && a < g_region_end.load(std::memory_order_relaxed)) {
    return Owner::Firmware;
  }
  if (a >= g_reserved_start.load(std::memory_order_relaxed) && a < g_reserved_end.load(std::memory_order_relaxed)) {
    return Owner::Stale;
  }
  return in_boot(p) ? Owner::Boot : Owner::Host;
}

// The simulated processor is this thread's: the firmware heap may be used.
bool on_processor() { return kernel_host_context() == KernelHostContextFirmware; }

// No region, no firmware: so the calls made while the program and its
// sanitizer start up never reach code built with the sanitizer.
bool firmware_context() {
  if (g_region_end.load(std::memory_order_relaxed) == 0 || t_host_depth != 0 || !on_processor()) {
    return false;
  }
#ifdef TAVO_SANITIZE
  // The sanitizer's runtime allocates through the C library while it reports
  // from an interrupt (a fault); there the firmware heap would crash.
  if (kernel_in_interrupt()) {
    return false;
  }
#endif
  return true;
}

void defer(void* block) {
  auto** link = static_cast<void**>(block);
  void* head = g_deferred.load(std::memory_order_relaxed);
  do {
    *link = head;
  } while (!g_deferred.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

void drain_deferred() {
  if (g_deferred.load(std::memory_order_relaxed) == nullptr) {
    return;
  }
  void* block = g_deferred.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    void* next = *static_cast<void**>(block);
    if (owner_of(block) == Owner::Firmware) {
      memmgr_free(block);
    }
    block = next;
  }
}

void* firmware_malloc(size_t size) {
  drain_deferred();
  return memmgr_malloc(size);
}

void* firmware_aligned(size_t size, size_t alignment) {
  drain_deferred();
  return memmgr_malloc_aligned(size, alignment);
}

size_t usable_size(void* p) {
  switch (owner_of(p)) {
    case Owner::Firmware:
    case Owner::Stale: return memmgr_block_usable_size(p);
    case Owner::Boot: return boot_size(p);
    case Owner::Host: break;
  }
  return host().usable_size(p);
}

void route_free(void* p) {
  if (p == nullptr) {
    return;
  }
  switch (owner_of(p)) {
    case Owner::Host: host().free(p); return;
    case Owner::Firmware:
      if (on_processor()) {
        drain_deferred();
        memmgr_free(p);
      } else {
        defer(p);
      }
      return;
    case Owner::Stale:
    case Owner::Boot: return;  // an earlier boot's, or the look-up's
  }
}

void* route_malloc(size_t size) {
  if (t_looking_up) {
    return boot_alloc(size);
  }
  if (firmware_context()) {
    return firmware_malloc(size);
  }
  // Zero-filled like the firmware heap's blocks: firmware code called from a
  // host thread relies on it as well.
  return host().calloc(1, size);
}

void* host_realloc(void* p, size_t size) {
  size_t old = host().usable_size(p);
  auto* grown = static_cast<unsigned char*>(host().realloc(p, size));
  if (grown != nullptr && size > old) {
    std::memset(grown + old, 0, size - old);
  }
  return grown;
}

// Moves a block to where a new one of `size` would come from.
void* move_block(void* p, size_t size) {
  if (size == 0) {
    route_free(p);
    return nullptr;
  }
  void* fresh = route_malloc(size);
  if (fresh != nullptr) {
    size_t old = usable_size(p);
    std::memcpy(fresh, p, old < size ? old : size);
    route_free(p);
  }
  return fresh;
}

void* route_realloc(void* p, size_t size) {
  if (p == nullptr) {
    return size == 0 && firmware_context() ? nullptr : route_malloc(size);
  }
  switch (owner_of(p)) {
    case Owner::Host: return host_realloc(p, size);
    case Owner::Firmware:
      if (on_processor()) {
        drain_deferred();
        return memmgr_realloc(p, size);
      }
      return move_block(p, size);
    case Owner::Stale:
    case Owner::Boot: return move_block(p, size);
  }
  return nullptr;
}

int route_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  if (firmware_context()) {
    *out = firmware_aligned(size, alignment);
    return 0;
  }
  return host().posix_memalign(out, alignment, size);
}

// ---- operator new ----

constexpr size_t kNewAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* route_new(size_t size, size_t alignment, bool nothrow) {
  if (firmware_context()) {
    // The firmware heap crashes rather than fail; new of 0 bytes is legal.
    return firmware_aligned(size != 0 ? size : 1, alignment);
  }
  void* p = nullptr;
  if (alignment <= kNewAlignment) {
    p = host().malloc(size != 0 ? size : 1);
  } else if (host().posix_memalign(&p, alignment, size != 0 ? size : 1) != 0) {
    p = nullptr;
  }
  if (p == nullptr && !nothrow) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

// ---- Offered to the rest of the host platform ----

HostContext::HostContext() { ++t_host_depth; }
HostContext::~HostContext() { --t_host_depth; }

bool host_heap_firmware_context() { return firmware_context(); }

void* host_heap_host_malloc(size_t size) { return host().malloc(size); }
void host_heap_host_free(void* block) { host().free(block); }

void* host_heap_region_open(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (g_reserved_start.load() == 0) {
    void* space = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) {
      std::perror("host heap: reserving address space");
      std::abort();
    }
    auto start = reinterpret_cast<uintptr_t>(space);
    g_next_region = ((start + kWindow - 1) & ~(kWindow - 1)) + kDeviceRam;
    g_reserved_end.store(start + kReservation);
    g_reserved_start.store(start);
  }
  size_t whole = (size + page - 1) / page * page;
  if (((g_next_region + whole - 1) & ~(kWindow - 1)) != (g_next_region & ~(kWindow - 1))) {
    g_next_region = ((g_next_region + kWindow - 1) & ~(kWindow - 1)) + kDeviceRam;  // the next window
  }
  if (whole > kWindow - kDeviceRam || g_next_region + whole > g_reserved_end.load()) {
    std::fprintf(stderr, "host heap: no address space left for another boot's heap\n");
    std::abort();
  }
  void* region = reinterpret_cast<void*>(g_next_region);
  if (mprotect(region, whole, PROT_READ | PROT_WRITE) != 0) {
    std::perror("host heap: opening a region");
    std::abort();
  }
  g_deferred.store(nullptr);  // the previous boot's
  g_region_start.store(0);
  g_region_end.store(g_next_region + whole);
  g_region_start.store(g_next_region);
  g_next_region += whole;
  if (__lsan_register_root_region != nullptr) {
    // Host blocks that firmware objects point to are not leaks.
    __lsan_register_root_region(region, whole);
  }
  return region;
}

// Pulls the standard-output routing into every program that routes
// allocations.
__attribute__((used)) const bool* const host_heap_stdio_anchor = &host_stdio_routed;
__attribute__((used)) const bool* const host_heap_files_anchor = &host_files_routed;

// ---- The C library's allocation calls ----

extern "C" {

void* malloc(size_t size) { return route_malloc(size); }

void free(void* p) { route_free(p); }

void* calloc(size_t count, size_t size) {
  if (t_looking_up) {
    size_t bytes = count * size;
    void* p = boot_alloc(bytes);
    if (p != nullptr) std::memset(p, 0, bytes);  // the static buffer is zero anyway
    return p;
  }
  if (firmware_context()) {
    drain_deferred();
    return memmgr_calloc(count, size);
  }
  return host().calloc(count, size);
}

void* realloc(void* p, size_t size) { return route_realloc(p, size); }

void* reallocarray(void* p, size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return route_realloc(p, bytes);
}

int posix_memalign(void** out, size_t alignment, size_t size) { return route_memalign(out, alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) {
  void* p = nullptr;
  int error = route_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size);
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return p;
}

void* memalign(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }

void* valloc(size_t size) { return aligned_alloc(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return aligned_alloc(page, (size + page - 1) / page * page);
}

size_t malloc_usable_size(void* p) { return p == nullptr ? 0 : usable_size(p); }

char* strdup(const char* text) {
  if (firmware_context()) {
    drain_deferred();
    return memmgr_strdup(text);
  }
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(route_malloc(length));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
  }
  return copy;
}

}  // extern "C"

// ---- operator new and delete, every replaceable form ----

void* operator new(size_t size) { return route_new(size, kNewAlignment, false); }
void* operator new[](size_t size) { return route_new(size, kNewAlignment, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return route_new(size, kNewAlignment, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return route_new(size, kNewAlignment, true); }
void* operator new(size_t size, std::align_val_t a) { return route_new(size, static_cast<size_t>(a), false); }
void* operator new[](size_t size, std::align_val_t a) { return route_new(size, static_cast<size_t>(a), false); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return route_new(size, static_cast<size_t>(a), true);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return route_new(size, static_cast<size_t>(a), true);
}

void operator delete(void* p) noexcept { route_free(p); }
void operator delete[](void* p) noexcept { route_free(p); }
void operator delete(void* p, size_t) noexcept { route_free(p); }
void operator delete[](void* p, size_t) noexcept { route_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { route_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { route_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { route_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { route_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { route_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { route_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { route_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { route_free(p); }
