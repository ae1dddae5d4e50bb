// Allocation and standard-output routing of the host build: what firmware
// code allocates on a firmware thread comes from the firmware heap
// (kova/core/memmgr.h), what it prints goes to its thread's standard output,
// the files it opens with fopen are the storage's (host_files.cpp);
// everything else keeps the host's heap, stdio and files.
//
// How it works. This library defines the malloc family, every replaceable
// operator new and delete, and the C library's character output calls, so
// they replace the C library's in the whole program, the distribution's
// libraries included. Each call asks where it stands:
// - firmware context: the kernel says the host thread plays a task or the
//   reset context (kernel_host_context) and no HostContext is open on it.
//   Allocations go to the firmware heap (new with the host's 16-byte
//   alignment), stdio to kova_printf and friends, abort() and failed
//   assertions to the crash routine. In the sanitizer build an interrupt's
//   allocations are the host's: the sanitizer's runtime allocates there when
//   it reports, where the firmware heap would crash ("memmgt in ISR").
// - anything else (host models, the simulator, the test framework, the
//   kernel itself): the host's own calls, found with dlsym(RTLD_NEXT), so a
//   sanitizer's allocator still sees every host allocation. While they are
//   being looked up, a small static buffer serves.
// free, realloc and malloc_usable_size go by address instead. The firmware
// heap lives in a region of this library's own address space: each boot
// opens a fresh one (host_heap_region_open), and blocks of an earlier boot's
// region stay readable, while freeing them does nothing. A firmware block
// freed by a host thread that does not play the processor is queued and
// freed by the next firmware allocation, because the heap is only safe under
// the simulated processor.
//
// Host-platform code that firmware calls on its own thread (the chip's
// models, the log port) opens a HostContext, so its allocations stay on the
// host's heap.
#pragma once

#include <cstddef>

// Marks the calling host thread as running host-platform code until the
// scope ends. Nestable; costs one thread-local increment.
class HostContext {
 public:
  HostContext();
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;
};

// A fresh zero-filled region of `size` bytes for the firmware heap of this
// boot; the region of the previous boot becomes stale. Never fails (a
// program that has used up its address space for regions ends).
void* host_heap_region_open(size_t size);

// Whether a call made here would be routed to the firmware.
bool host_heap_firmware_context();

// The host's own allocator, whatever the context (benchmarks, tests).
void* host_heap_host_malloc(size_t size);
void host_heap_host_free(void* block);
