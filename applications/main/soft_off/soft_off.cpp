/*
 * Holds a front-display animation and a sleeping back display for as long as its thread is blocked
 * on one thread flag, then undoes both. The signal callback sets that flag from the sender's
 * thread and needs no shared record, because its context is the application thread itself. The end
 * of the animation does not end the wait; only the flag does.
 */
#include "soft_off/soft_off.h"

#include "back_display/back_display.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "kova/core/check.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

constexpr uint32_t kSoftOffFlagExit = 1;
constexpr const char* kTurnOffAnimation = "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim";

// The sender's thread: only set the flag.
bool soft_off_signal_callback(uint32_t signal, void*, void* context) {
  kova_check(context != nullptr);
  if (signal != KovaSignalExit) return false;
  kova_thread_flags_set(kova_thread_get_id(static_cast<KovaThread*>(context)), kSoftOffFlagExit);
  return true;
}

}  // namespace

int32_t soft_off_app(void*) {
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  auto* back_display = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
  back_display_sleep_mode(back_display, true);

  KovaThread* thread = kova_thread_get_current();
  // Installed before the wait begins; a flag set in between stays pending and ends the wait at
  // once.
  kova_thread_set_signal_callback(thread, soft_off_signal_callback, thread);

  gui_lock(gui);
  AnimImage* animation =
      anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
  anim_image_set_source(animation, kTurnOffAnimation);
  anim_image_set_loop(animation, false);
  gui_unlock(gui);

  // gui_lock is released by now, so the GUI can go on drawing the animation during the wait.
  const uint32_t flags = kova_thread_flags_wait(kSoftOffFlagExit, KovaFlagWaitAny, KovaWaitForever);
  kova_check((flags & KovaFlagError) == 0);

  kova_thread_set_signal_callback(thread, nullptr, nullptr);
  gui_lock(gui);
  anim_image_free(animation);
  gui_unlock(gui);
  back_display_sleep_mode(back_display, false);
  kova_record_close(RECORD_BACK_DISPLAY);
  kova_record_close(RECORD_GUI);
  return 0;
}
