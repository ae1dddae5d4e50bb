// Widgets on displays of the device's two kinds, themed as the GUI service
// themes them: the front 72 x 16 RGB888 and the back 160 x 80 grey, each
// with its own frame buffer. Bodies run in a firmware thread with the
// graphics library's lock held; run_for lets the library's timers run in
// virtual time, one millisecond at a time. Golden frames are PNG files in
// golden/ (TAVO_UPDATE_GOLDEN=1 writes them anew).
#pragma once

#include <functional>
#include <string>

#include "core_fixture.h"
#include "gfx_test_support.h"
#include "gui/modules/widget/widget.h"
#include "kova/core/kernel.h"
#include "lv_font_tavo.h"
#include "lv_osal.h"
#include "lv_theme_tavo.h"
#include "storage_fixture.h"

template <class Base>
class WidgetTestOn : public Base {
 protected:
  struct Screens {
    Widget* front;
    Widget* back;
  };

  void with_displays(std::function<void(Screens)> body, uint64_t max_ms = 60'000) {
    this->run_thread(
        [&] {
          lv_os_set_ops(&lv_osal_ops);
          lv_init();
          lv_font_set_default(&lv_font_tiny5_8);
          lv_tick_set_cb(kova_get_tick);
          lv_lock();
          {
            gfx_test::TestDisplay front, back;
            front.create(72, 16, LV_COLOR_FORMAT_RGB888);
            back.create(160, 80, LV_COLOR_FORMAT_L8);
            lv_theme_t* front_theme = lv_theme_front_alloc(front.disp);
            lv_theme_t* back_theme = lv_theme_back_alloc(back.disp);
            lv_display_set_theme(front.disp, front_theme);
            lv_display_set_theme(back.disp, back_theme);
            front_ = &front;
            back_ = &back;
            body(Screens{reinterpret_cast<Widget*>(lv_display_get_screen_active(front.disp)),
                         reinterpret_cast<Widget*>(lv_display_get_screen_active(back.disp))});
            lv_obj_clean(lv_display_get_screen_active(front.disp));
            lv_obj_clean(lv_display_get_screen_active(back.disp));
            lv_theme_tavo_free(front_theme);
            lv_theme_tavo_free(back_theme);
          }
          lv_unlock();
        },
        max_ms);
  }

  // The library's timers for `ms` of device time, without the lock held
  // (card reads inside the timers take device time too).
  void run_for(uint32_t ms) {
    lv_unlock();
    uint32_t end = kova_get_tick() + ms;
    while (kova_get_tick() < end) {
      kova_delay_ms(1);
      lv_timer_handler();
    }
    lv_lock();
  }

  // Lays out and renders both displays now.
  void refresh() {
    lv_refr_now(front_->disp);
    lv_refr_now(back_->disp);
  }

  void expect_front(const std::string& name) {
    refresh();
    gfx_test::expect_golden(name, *front_);
  }
  void expect_back(const std::string& name) {
    refresh();
    gfx_test::expect_golden(name, *back_);
  }

  const std::vector<uint8_t>& front_frame() { return front_->frame; }
  const std::vector<uint8_t>& back_frame() { return back_->frame; }

  gfx_test::TestDisplay* front_ = nullptr;
  gfx_test::TestDisplay* back_ = nullptr;
};

using WidgetTest = WidgetTestOn<CoreTest>;
using WidgetStorageTest = WidgetTestOn<StorageTest>;
