// The operating-system layer for a program with one thread: no draw thread
// (the renderer then runs inline), locks that only count, the host's heap.
// Give it with lv_os_set_ops(&lv_os_single_ops) before lv_init.
#pragma once

#include "lvgl.h"

extern const lv_os_ops_t lv_os_single_ops;
