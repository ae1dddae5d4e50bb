// The graphics library's operating-system layer over the core runtime:
// threads are KovaThreads, mutexes plain KovaMutexes, the one-to-one sync
// uses thread flag bit 0 of the waiting thread, and the library's memory
// comes from the firmware heap. The program gives the table with
// lv_os_set_ops(&lv_osal_ops) before lv_init; null arguments to the
// library's calls stop the system ("kova_assert failed").
//
// A signal sent while nobody waits is kept once and ends the next wait at
// once; further signals before that wait do not add up. One waiter per
// sync object; the flag bit is shared with other users of that thread's flags.
#pragma once

#include "lvgl.h"

// Thread priority for each of the library's priorities.
extern const uint8_t lv_prio_map[5];

// The layer's calls, for lv_os_set_ops.
extern const lv_os_ops_t lv_osal_ops;
