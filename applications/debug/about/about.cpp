/*
 * Shows the build information on both displays and waits in an event loop until Short Back. The
 * input callback runs on the GUI thread and only sets an event bit; the application's own thread
 * then stops its loop and takes the windows down. Widgets are created and freed with the GUI
 * locked, because the work is done outside the GUI thread.
 */
#include "about/about.h"

#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/event_loop.h"
#include "kova/core/record.h"
#include "version/version.h"

namespace {

constexpr uint32_t AboutEventExit = 1;

struct AboutApp {
  KovaEventLoop* event_loop;
  Gui* gui;
  Widget* windows[GuiDisplayIdMax];
};

// The GUI thread.
bool about_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  kova_event_loop_set_custom_event(static_cast<AboutApp*>(context)->event_loop, AboutEventExit);
  return true;
}

void about_custom_event_callback(uint32_t events, void* context) {
  if ((events & AboutEventExit) != 0) kova_event_loop_stop(static_cast<AboutApp*>(context)->event_loop);
}

}  // namespace

int32_t about_app(void*) {
  AboutApp app{};
  app.event_loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app.event_loop, about_custom_event_callback, &app);
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);
  const Version* version = version_get();

  gui_lock(app.gui);
  gui_layer_add_input_callback(layer, about_input_callback, &app);
  for (GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
    Widget* root = gui_layer_get_root_widget(layer, display);
    Widget* window = widget_alloc(root);
    widget_set_size(window, widget_get_width(root), widget_get_height(root));
    widget_set_scrollbar_mode(window, WidgetScrollBarModeAuto);
    Label* label = label_alloc(window);
    label_set_line_spacing(label, 2);
    label_set_text_fmt(label, "Firmware version:\n %s\nGit branch:\n %s\nGit commit:\n %s\nBuild date:\n %s",
                       version_get_version(version), version_get_gitbranch(version), version_get_githash(version),
                       version_get_builddate(version));
    // Kept by display id so that the clean-up loop can free each window; the label is a child of
    // the window and no pointer to it is kept.
    app.windows[display] = window;
  }
  gui_unlock(app.gui);

  kova_event_loop_run(app.event_loop);

  gui_lock(app.gui);
  // The callback holds a pointer to app, which lives on this function's stack, so it must be gone
  // before the event loop is freed and the function returns.
  gui_layer_remove_input_callback(layer, about_input_callback);
  for (Widget* window : app.windows) widget_free(window);
  gui_unlock(app.gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_free(app.event_loop);
  return 0;
}
