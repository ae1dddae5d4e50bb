// Contexts that take turns on one host thread, handed over without a system
// call: callee-saved registers and the stack pointer, nothing else (no
// signal mask). Switches are told to the address and thread sanitizers.
#pragma once

#include <cstddef>

struct Fiber {
  void* sp = nullptr;  // while switched out
  const void* stack_low = nullptr;
  size_t stack_size = 0;
  void* fake_stack = nullptr;  // the address sanitizer's, while switched out
  void* race_fiber = nullptr;  // the thread sanitizer's
  bool own_race_fiber = false;
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
};

// The running context (a thread's own, or a fiber made elsewhere), to switch
// from and to come back to.
void fiber_adopt_thread(Fiber* fiber);
// A fiber that runs `entry(argument)` on [stack, stack + size) from the first
// switch to it. `entry` must not return.
void fiber_make(Fiber* fiber, void* stack, size_t size, void (*entry)(void*), void* argument);
// Hands the thread from the running context `from` to `to`; returns when a
// switch comes back to `from`. `last`: `from` never runs again.
void fiber_switch(Fiber* from, Fiber* to, bool last = false);
// Drops what the sanitizers keep of a fiber that will not run again, before
// its stack is freed. Not for the running context.
void fiber_release(Fiber* fiber);
