/*
 * Shows one text on both displays and turns short presses of Back and Start into actions on its
 * own event loop. The input callback, on the GUI thread, only sets event bits; the loop's callback
 * then stops the loop or plays the sound. Both work on one Dummy on the stack of dummy_app, so the
 * input callback is removed and the loop freed before that function returns.
 */
#include "dummy/dummy.h"

#include "audio/audio.h"
#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/event_loop.h"
#include "kova/core/record.h"

namespace {

// Each event is a bit of its own, so one call can carry both: a value of 3 means Back and Start,
// and the handler tests each bit separately.
constexpr uint32_t DummyEventBack = 1;
constexpr uint32_t DummyEventSound = 2;

struct Dummy {
  KovaEventLoop* event_loop;
  Audio* audio;
  Gui* gui;
  Label* labels[GuiDisplayIdMax];
  bool exit_on_back;
};

// The GUI thread.
bool dummy_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<Dummy*>(context);
  if (event->type != InputTypeShort) return false;
  if (event->key == InputKeyBack) {
    // Back is consumed even when exit_on_back is false; whether it ends the application is decided
    // on the loop's side.
    kova_event_loop_set_custom_event(app->event_loop, DummyEventBack);
    return true;
  }
  if (event->key == InputKeyStart) {
    kova_event_loop_set_custom_event(app->event_loop, DummyEventSound);
    return true;
  }
  return false;
}

void dummy_custom_event_callback(uint32_t events, void* context) {
  auto* app = static_cast<Dummy*>(context);
  if ((events & DummyEventBack) != 0 && app->exit_on_back) kova_event_loop_stop(app->event_loop);
  if ((events & DummyEventSound) != 0) audio_play_file(app->audio, DUMMY_SOUND_PATH);
}

}  // namespace

int32_t dummy_app(void* args) {
  const char* text = args != nullptr ? static_cast<const char*>(args) : DUMMY_DEFAULT_TEXT;
  Dummy app{};
  app.exit_on_back = args == nullptr;
  // The loop has to exist before the input callback is added, because that callback uses it from
  // the GUI thread.
  app.event_loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app.event_loop, dummy_custom_event_callback, &app);
  app.audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);

  gui_lock(app.gui);
  gui_layer_add_input_callback(layer, dummy_input_callback, &app);
  for (GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
    app.labels[display] = label_alloc(gui_layer_get_root_widget(layer, display));
    widget_set_align(label_get_base(app.labels[display]), AlignCenter);
    label_set_text(app.labels[display], text);
  }
  gui_unlock(app.gui);

  kova_event_loop_run(app.event_loop);

  gui_lock(app.gui);
  gui_layer_remove_input_callback(layer, dummy_input_callback);
  for (Label* label : app.labels) label_free(label);
  gui_unlock(app.gui);
  kova_record_close(RECORD_GUI);
  kova_record_close(RECORD_AUDIO);
  kova_event_loop_free(app.event_loop);
  return 0;
}
