// One count for both displays' pictures, so a view can wait for a change
// instead of looking again and again.
//
// How it works. The display models call host_display_changed() once per
// transfer or event that may have changed what a display shows (not per
// byte); the count moves, waiters wake and each listener runs (in the
// model's thread, with the chip locked: it must not block).
#pragma once

#include <chrono>
#include <cstdint>

uint64_t host_display_changes();
// Returns once the count is no longer `seen`, or at `until`; true on a change.
bool host_display_wait(uint64_t seen, std::chrono::steady_clock::time_point until);
// One listener at a time (null removes it).
void host_display_listen(void (*listener)(void* context), void* context);
void host_display_changed();
