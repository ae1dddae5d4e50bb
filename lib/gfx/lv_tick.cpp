// The tick the program gives or counts, and waiting on it.
#include "lv_private.h"

void lv_tick_set_cb(lv_tick_get_cb_t cb) { lv_global.tick_cb = cb; }
void lv_tick_inc(uint32_t ms) { lv_global.tick = lv_global.tick + ms; }
uint32_t lv_tick_get(void) { return lv_global.tick_cb != nullptr ? lv_global.tick_cb() : lv_global.tick; }
// Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }
void lv_delay_set_cb(lv_delay_cb_t cb) { lv_global.delay_cb = cb; }
void lv_delay_ms(uint32_t ms) {
  if (lv_global.delay_cb != nullptr) {
    lv_global.delay_cb(ms);
    return;
  }
  // Without a callback this spins, so the tick must advance meanwhile, by tick_cb or by
  // lv_tick_inc from another context.
  uint32_t start = lv_tick_get();
  while (lv_tick_elaps(start) < ms) {
  }
}
