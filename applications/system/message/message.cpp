#include "message/message.h"

#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/event_loop.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

struct MessageApp {
  KovaEventLoop* event_loop;
  Gui* gui;
  Label* label;       // front: one line, scrolling round when wider than the matrix
  Label* back_label;  // back: the same text wrapped to the panel's width
};

// The reason the desktop gives is longer than the front's 72 pixels: the
// front scrolls it, the back wraps it, so neither cuts it.
void message_show(MessageApp* app, GuiLayer* layer, const char* text) {
  app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  widget_set_width(label_get_base(app->label), lv_pct(100));
  lv_label_set_long_mode(app->label->label, LV_LABEL_LONG_SCROLL_CIRCULAR);
  label_set_text(app->label, text);
  app->back_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
  widget_set_width(label_get_base(app->back_label), lv_pct(100));
  widget_set_padding(label_get_base(app->back_label), 4, 4, 4, 4);
  label_set_text(app->back_label, text);
}

// The GUI thread; stopping the loop is allowed from any thread.
bool message_input_callback(const InputEvent* event, void* context) {
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  kova_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
  return true;
}

bool message_signal_callback(uint32_t signal, void*, void* context) {
  if (signal != KovaSignalExit) return false;
  kova_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
  return true;
}

}  // namespace

int32_t message_app(void* args) {
  const char* text = args != nullptr ? static_cast<const char*>(args) : MESSAGE_DEFAULT_TEXT;
  MessageApp app{};
  app.event_loop = kova_event_loop_alloc();
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);

  gui_lock(app.gui);
  gui_layer_add_input_callback(layer, message_input_callback, &app);
  message_show(&app, layer, text);
  gui_unlock(app.gui);

  KovaThread* thread = kova_thread_get_current();
  kova_thread_set_signal_callback(thread, message_signal_callback, &app);
  kova_event_loop_run(app.event_loop);
  kova_thread_set_signal_callback(thread, nullptr, nullptr);

  gui_lock(app.gui);
  gui_layer_remove_input_callback(layer, message_input_callback);
  label_free(app.label);
  label_free(app.back_label);
  gui_unlock(app.gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_free(app.event_loop);
  return 0;
}
