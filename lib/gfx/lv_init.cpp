// The library's state and its start.
#include "lv_private.h"

lv_global_t lv_global;

void lv_init(void) {
  if (lv_global.initialized) return;
  lv_global.initialized = true;
  lv_mutex_init(&lv_global.lock);
  lv_global.anim_timer = nullptr;
  lv_draw_sw_init();
}

bool lv_is_initialized(void) { return lv_global.initialized; }
