/*
 * Builds a list with selector, number, time and switch rows on the front display and logs each
 * value that changes. The list calls the row's own callback, which reads the new value back from
 * the item and needs no context. A short Back that reaches the layer's input callback stops the
 * event loop, after which gui_test_app takes everything down again. The application object is
 * shared only with that input callback.
 */
#include "gui_test/gui_test.h"

#include "gui/gui.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "GuiTest"

namespace {

// The row's value is used directly as an index into this array and the next, so the count of 3
// given to var_item_list_add_selector must match their lengths.
constexpr const char* gui_test_mode_text[] = {"Rx", "Tx", "Hopping"};
constexpr const char* gui_test_channel_text[] = {"2402", "2440", "2480"};
constexpr const char* kDataRateSuffix = "Mbps";

struct GuiTestApp {
  KovaEventLoop* event_loop;
  Gui* gui;
  VarItemList* var_list;
};

void mode_changed(VarItem* item, void*) {
  KOVA_LOG_I(TAG, "Mode set: %s", gui_test_mode_text[var_item_get_value(item)]);
}
void channel_changed(VarItem* item, void*) {
  KOVA_LOG_I(TAG, "Channel set: %s", gui_test_channel_text[var_item_get_value(item)]);
}
void power_changed(VarItem* item, void*) { KOVA_LOG_I(TAG, "Power set: %ld", long(var_item_get_value(item))); }
void data_rate_changed(VarItem* item, void*) {
  KOVA_LOG_I(TAG, "Data rate set: %ld %s", long(var_item_get_value(item)), kDataRateSuffix);
}
void time_changed(VarItem* item, void*) {
  // The value is in minutes and is logged as hours and minutes: 125 becomes 2:05, the padding
  // keeping the zero.
  const long minutes = var_item_get_value(item);
  KOVA_LOG_I(TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}
void value_changed(VarItem* item, void*) { KOVA_LOG_I(TAG, "Value set: %ld", long(var_item_get_value(item))); }
void switch_changed(VarItem* item, void*) {
  KOVA_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

// The GUI thread, for what the list did not consume.
bool gui_test_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  // Returning false leaves the event unconsumed; only a short Back is claimed here.
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  kova_event_loop_stop(static_cast<GuiTestApp*>(context)->event_loop);
  return true;
}

}  // namespace

int32_t gui_test_app(void*) {
  auto* app = new GuiTestApp{};
  // The loop is stored before the input callback is added, since that callback reads it from the
  // GUI thread.
  app->event_loop = kova_event_loop_alloc();
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  gui_layer_add_input_callback(layer, gui_test_input_callback, app);
  VarItemList* list = var_item_list_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  app->var_list = list;
  var_item_list_add_selector(list, "Mode", nullptr, gui_test_mode_text, 3, mode_changed, nullptr);
  var_item_list_add_selector(list, "Channel", nullptr, gui_test_channel_text, 3, channel_changed, nullptr);
  var_item_list_add_spinbox(list, "Power", nullptr, 0, 6, 2, power_changed, nullptr);
  var_item_list_add_spinbox(list, "Data Rate", kDataRateSuffix, 1, 2, 1, data_rate_changed, nullptr);
  // The add function returns the new item, which lets the flag be set on it without keeping a
  // pointer.
  var_item_set_flags(var_item_list_add_timebox(list, "Time", 0, 180, 5, time_changed, nullptr), VarItemFlagMinIsInf);
  var_item_set_flags(var_item_list_add_spinbox(list, "Value", nullptr, 0, 11, 1, value_changed, nullptr),
                     VarItemFlagMaxIsInf);
  var_item_list_add_switch(list, "Switch", switch_changed, nullptr);
  gui_unlock(app->gui);

  // Blocks until gui_test_input_callback stops the loop. The GUI lock has been released by then
  // and is taken again only for the teardown.
  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  // The callback holds `app` as its context, so it has to go before the list, the loop and `app`
  // are freed.
  gui_layer_remove_input_callback(layer, gui_test_input_callback);
  var_item_list_free(app->var_list);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
