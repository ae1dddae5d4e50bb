/*
 * Builds the screen of a radio test and turns its keys into requests for the owner's event loop.
 * The input callback, on the GUI thread, picks its answer by the shared atomic state, and the
 * loop's thread does the work. The callback itself makes just one state change, from Idle to
 * Starting; the owner makes the others. Widget changes are made under the GUI lock, so the show
 * and set functions must be called without holding it.
 */
#include "per_cli/per_test_screen.h"

#include "kova/core/check.h"
#include "kova/core/record.h"

namespace {

constexpr const char* kFrontImage = "C:/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

GuiLayer* main_layer(PerTestScreen* screen) { return gui_get_layer(screen->gui, GuiLayerIdMain); }

void request(PerTestScreen* screen, uint32_t event) { kova_event_loop_set_custom_event(screen->event_loop, event); }

// The GUI thread.
bool per_test_screen_input_callback(const InputEvent* event, void* context) {
  auto* screen = static_cast<PerTestScreen*>(context);
  const bool short_back = event->type == InputTypeShort && event->key == InputKeyBack;
  const bool long_start = event->type == InputTypeLong && event->key == InputKeyStart;
  // Loaded once, so one key is judged by one state even if the owner changes it meanwhile.
  switch (screen->state.load()) {
    case PerTestStateIdle:
      if (short_back) {
        request(screen, PerTestEventExit);
      } else if (long_start) {
        // Changed before the request is set, so a second Long Start that comes before the loop has
        // reacted is swallowed instead of asking again.
        screen->state = PerTestStateStarting;
        request(screen, PerTestEventStart);
      }
      // Other keys are left for the settings list.
      return short_back || long_start;
    case PerTestStateRunning:
      // The state stays Running until the owner changes it, so a further press can set the same
      // request again.
      if (short_back || long_start) request(screen, PerTestEventStop);
      return true;
    // Starting and Stopping: keys are swallowed without a request, as the owner is between two
    // states.
    default: return true;
  }
}

}  // namespace

void per_test_screen_alloc(PerTestScreen* screen, KovaEventLoop* event_loop, const char* title) {
  screen->event_loop = event_loop;
  screen->state = PerTestStateIdle;
  screen->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  gui_lock(screen->gui);
  screen->front_image = image_alloc(gui_layer_get_root_widget(main_layer(screen), GuiDisplayIdFront));
  widget_set_align(image_get_base(screen->front_image), AlignCenter);
  image_set_source(screen->front_image, kFrontImage);
  screen->title = label_alloc(gui_layer_get_root_widget(gui_get_layer(screen->gui, GuiLayerIdTop), GuiDisplayIdBack));
  widget_set_pos(label_get_base(screen->title), 10, 0);
  label_set_text(screen->title, title);
  Widget* back = gui_layer_get_root_widget(main_layer(screen), GuiDisplayIdBack);
  screen->list = var_item_list_alloc(back);
  widget_set_pos_y(var_item_list_get_base(screen->list), 15);
  widget_set_height(var_item_list_get_base(screen->list), 65);
  screen->status = label_alloc(back);
  widget_set_pos_y(label_get_base(screen->status), 20);
  widget_set_height(label_get_base(screen->status), 50);
  // The list shows first; both share the same area, so one of them has to be hidden.
  widget_set_visible(label_get_base(screen->status), false);
  gui_layer_add_input_callback(main_layer(screen), per_test_screen_input_callback, screen);
  gui_unlock(screen->gui);
}

void per_test_screen_free(PerTestScreen* screen) {
  gui_lock(screen->gui);
  // Removed first, since the callback uses the screen's state and event loop.
  gui_layer_remove_input_callback(main_layer(screen), per_test_screen_input_callback);
  label_free(screen->status);
  var_item_list_free(screen->list);
  label_free(screen->title);
  image_free(screen->front_image);
  gui_unlock(screen->gui);
  kova_record_close(RECORD_GUI);
}

// Both changes are made under one lock, so no frame shows the two together or neither.
void per_test_screen_show_status(PerTestScreen* screen, bool status) {
  gui_lock(screen->gui);
  widget_set_visible(var_item_list_get_base(screen->list), !status);
  widget_set_visible(label_get_base(screen->status), status);
  gui_unlock(screen->gui);
}

void per_test_screen_set_status(PerTestScreen* screen, const char* text) {
  gui_lock(screen->gui);
  label_set_text(screen->status, text);
  gui_unlock(screen->gui);
}
