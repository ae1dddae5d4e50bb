// The switch itself is a few lines of assembly per architecture: swapcontext
// would also save the signal mask, a system call on every switch.
#include "fiber/fiber.h"

#include <cstdint>
#include <cstring>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

extern "C" {
// Saves the callee-saved registers on the running stack, stores the stack
// pointer in *save, and resumes the context whose stack pointer is `next`.
void fiber_raw_switch(void** save, void* next);
// Where a new fiber's first switch returns to: calls fiber_boot(fiber).
void fiber_raw_start();
[[noreturn]] void fiber_boot(Fiber* fiber);
}

#if defined(__x86_64__)
// The x87 control word and MXCSR are callee-saved too.
asm(R"(
  .text
  .globl fiber_raw_switch
  .type fiber_raw_switch, @function
fiber_raw_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size fiber_raw_switch, .-fiber_raw_switch

  .globl fiber_raw_start
  .type fiber_raw_start, @function
fiber_raw_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  call fiber_boot@PLT
  ud2
  .cfi_endproc
  .size fiber_raw_start, .-fiber_raw_start
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace {

// The frame fiber_raw_switch pops on a new fiber's stack: control words,
// r15..r12, rbx, rbp, then the return address; above it, a zero return
// address that ends a debugger's backtrace.
void* initial_frame(Fiber* fiber, void* stack, size_t size) {
  auto top = (reinterpret_cast<uintptr_t>(stack) + size) & ~uintptr_t{15};
  auto* slot = reinterpret_cast<uint64_t*>(top) - 10;
  uint32_t fpu_words[2] = {0x1F80u, 0x037Fu};  // MXCSR and the x87 control word at reset
  std::memcpy(&slot[0], fpu_words, sizeof fpu_words);
  slot[1] = 0;                                  // r15
  slot[2] = 0;                                  // r14
  slot[3] = 0;                                  // r13
  slot[4] = reinterpret_cast<uint64_t>(fiber);  // r12
  slot[5] = 0;                                  // rbx
  slot[6] = 0;                                  // rbp
  slot[7] = reinterpret_cast<uint64_t>(&fiber_raw_start);
  slot[8] = 0;  // 16-byte aligned after the return, as a call expects
  slot[9] = 0;
  return slot;
}

}  // namespace
#else
#error "fiber: the switch is written for x86-64 only; add this architecture's callee-saved registers to fiber.cpp"
#endif

namespace {

// The context that switched to the one now running: its stack bounds, unknown
// for an adopted thread until the address sanitizer names them.
thread_local Fiber* t_came_from = nullptr;

void arrived([[maybe_unused]] Fiber* self) {
#ifdef __SANITIZE_ADDRESS__
  const void* low = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(self->fake_stack, &low, &size);
  Fiber* from = t_came_from;
  if (from != nullptr && from->stack_low == nullptr) {
    from->stack_low = low;
    from->stack_size = size;
  }
#endif
  t_came_from = nullptr;
}

}  // namespace

extern "C" [[noreturn]] void fiber_boot(Fiber* fiber) {
  arrived(fiber);
  fiber->entry(fiber->argument);
  __builtin_trap();  // an entry must not return: there is nothing to return to
}

void fiber_adopt_thread(Fiber* fiber) {
  *fiber = Fiber{};
#ifdef __SANITIZE_THREAD__
  fiber->race_fiber = __tsan_get_current_fiber();
#endif
}

void fiber_make(Fiber* fiber, void* stack, size_t size, void (*entry)(void*), void* argument) {
  *fiber = Fiber{};
  fiber->stack_low = stack;
  fiber->stack_size = size;
  fiber->entry = entry;
  fiber->argument = argument;
  fiber->sp = initial_frame(fiber, stack, size);
#ifdef __SANITIZE_THREAD__
  fiber->race_fiber = __tsan_create_fiber(0);
  fiber->own_race_fiber = true;
#endif
}

void fiber_switch(Fiber* from, Fiber* to, [[maybe_unused]] bool last) {
  t_came_from = from;
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_start_switch_fiber(last ? nullptr : &from->fake_stack, to->stack_low, to->stack_size);
#endif
#ifdef __SANITIZE_THREAD__
  __tsan_switch_to_fiber(to->race_fiber, 0);
#endif
  fiber_raw_switch(&from->sp, to->sp);
  arrived(from);
}

void fiber_release(Fiber* fiber) {
#ifdef __SANITIZE_THREAD__
  if (fiber->own_race_fiber) {
    __tsan_destroy_fiber(fiber->race_fiber);
  }
#endif
#ifdef __SANITIZE_ADDRESS__
  // Frames left behind keep their poison in the shadow; a later stack at the
  // same address must not inherit it.
  if (fiber->stack_low != nullptr) {
    __asan_unpoison_memory_region(fiber->stack_low, fiber->stack_size);
  }
#endif
  *fiber = Fiber{};
}
