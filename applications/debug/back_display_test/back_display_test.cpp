/*
 * Supplies the widgets and the drawing that display_test_run needs to test the back display; keys,
 * redraw timing and locking are left to that loop. The picture goes on a canvas as large as the
 * back display, while a label on the front display says what is being shown.
 */
#include "back_display_test/back_display_test.h"

#include "back_display_test/back_display_test_canvas.h"
#include "display_test_keys/display_test_keys.h"
#include "gui/modules/label/label.h"

namespace {

struct BackDisplayTestView {
  Widget* app_window;
  Label* pattern_label;
  Canvas* canvas;
};

void* back_display_test_alloc(Gui* gui, GuiLayer* layer) {
  auto* view = new BackDisplayTestView{};
  Widget* front = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
  view->app_window = widget_alloc(front);
  widget_set_size(view->app_window, widget_get_width(front), widget_get_height(front));
  view->pattern_label = label_alloc(view->app_window);
  // Above every other layer of the back display.
  Widget* back = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdBack);
  view->canvas = canvas_alloc(back, widget_get_width(back), widget_get_height(back));
  return view;
}

void back_display_test_draw(void* context, uint8_t pattern, uint8_t color) {
  auto* view = static_cast<BackDisplayTestView*>(context);
  back_display_test_canvas_update(view->canvas, pattern, color);
  // Colour index 0 is the brightest: it gives 15 * 6.6666665, printed as 100%, while index 5
  // prints 67% and index 15 prints 0%.
  label_set_text_fmt(view->pattern_label, "Color: %.0f%%\nPattern: %s", (15 - color) * 6.6666665,
                     back_display_test_patterns[pattern].name);
}

void back_display_test_remove(void* context) {
  auto* view = static_cast<BackDisplayTestView*>(context);
  // The label is a child of this window and is not freed on its own; the view structure stays
  // until back_display_test_free.
  widget_free(view->app_window);
  canvas_free(view->canvas);
}

void back_display_test_free(void* context) { delete static_cast<BackDisplayTestView*>(context); }

// The last two entries are null because this test has no key of its own; display_test_run accepts
// both or neither.
const DisplayTestOps kBackDisplayTest = {
    "BackDisplayTest",
    BackDisplayTestPatternCount,
    kBackDisplayTestColorCount,
    back_display_test_alloc,
    back_display_test_draw,
    back_display_test_remove,
    back_display_test_free,
    nullptr,
    nullptr,
};

}  // namespace

int32_t back_display_test(void*) { return display_test_run(&kBackDisplayTest); }
