// The tick source and delays.
#pragma once

#include <cstdint>

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_tick_inc(uint32_t ms);  // the tick when no source is set
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);
