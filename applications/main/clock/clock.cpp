/*
 * Shows the time on one label per display and keeps it current from a periodic timer on its own
 * event loop. Both the first drawing and each tick format into the shared time_string and set the
 * labels under the GUI lock. Back, seen in the GUI thread, raises an event bit; the clock's thread
 * answers it by stopping the loop, after which clock_app calls clock_free.
 */
#include "clock/clock.h"

#include <cstdlib>

#include "datetime/datetime.h"
#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_rtc.h"

namespace {

// With a period of a full second, a late tick could make the display skip a second.
constexpr uint32_t kRefreshMs = 500;
// Raised by the GUI thread, handled in the clock's own.
constexpr uint32_t kClockEventExit = 1u << 1;

struct Clock {
  KovaEventLoop* event_loop;
  KovaEventLoopTimer* timer;
  Gui* gui;
  Label* labels[GuiDisplayIdMax];  // front, back
  KovaString* time_string;
};

// The caller holds the GUI lock, which covers the labels.
void clock_show_time(Clock* clock) {
  clock_get_time_string(clock->time_string);
  for (Label* label : clock->labels) label_set_text(label, kova_string_get_cstr(clock->time_string));
}

void clock_timer_callback(void* context) {
  auto* clock = static_cast<Clock*>(context);
  gui_lock(clock->gui);
  clock_show_time(clock);
  gui_unlock(clock->gui);
}

// The GUI thread: only raise the event.
bool clock_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  kova_event_loop_set_custom_event(static_cast<Clock*>(context)->event_loop, kClockEventExit);
  return true;
}

void clock_custom_event_callback(uint32_t events, void* context) {
  if (events & kClockEventExit) kova_event_loop_stop(static_cast<Clock*>(context)->event_loop);
}

Clock* clock_alloc() {
  // Clock holds plain pointers, so malloc without a constructor is enough; each field is set below
  // before it is used.
  auto* clock = static_cast<Clock*>(malloc(sizeof(Clock)));
  clock->event_loop = kova_event_loop_alloc();
  clock->timer =
      kova_event_loop_timer_alloc(clock->event_loop, clock_timer_callback, KovaEventLoopTimerTypePeriodic, clock);
  clock->time_string = kova_string_alloc();
  clock->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  kova_event_loop_set_custom_event_callback(clock->event_loop, clock_custom_event_callback, clock);

  gui_lock(clock->gui);
  GuiLayer* layer = gui_get_layer(clock->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, clock_input_callback, clock);
  for (uint8_t display = 0; display < GuiDisplayIdMax; ++display) {
    clock->labels[display] = label_alloc(gui_layer_get_root_widget(layer, static_cast<GuiDisplayId>(display)));
    widget_set_align(label_get_base(clock->labels[display]), AlignCenter);
  }
  // Drawn once now, since the timer's first tick comes half a second later.
  clock_show_time(clock);
  kova_event_loop_timer_start(clock->timer, kRefreshMs);
  gui_unlock(clock->gui);
  return clock;
}

void clock_free(Clock* clock) {
  gui_lock(clock->gui);
  // Goes first, so that no key press can raise an event on the loop freed below.
  gui_layer_remove_input_callback(gui_get_layer(clock->gui, GuiLayerIdMain), clock_input_callback);
  for (Label* label : clock->labels) label_free(label);
  gui_unlock(clock->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_timer_stop(clock->timer);
  kova_event_loop_timer_free(clock->timer);
  kova_event_loop_free(clock->event_loop);
  kova_string_free(clock->time_string);
  free(clock);
}

}  // namespace

void clock_get_time_string(KovaString* out) {
  DateTime now{};
  kova_hal_rtc_get_datetime(&now);
  // For 9:05:07 on 3 February 2024 this gives three spaces and "09:05:07", then "03-02-2024" on
  // the next line.
  kova_string_printf(out, "   %02d:%02d:%02d\n%02d-%02d-%04d", now.hour, now.minute, now.second, now.day, now.month,
                     now.year);
}

int32_t clock_app(void*) {
  Clock* clock = clock_alloc();
  kova_event_loop_run(clock->event_loop);
  clock_free(clock);
  return 0;
}
