/*
 * Supplies the front matrix's part of a display test whose key handling and redrawing are driven
 * by display_test_run. The functions are handed over in one table and share a
 * FrontDisplayTestView, which travels between them as an untyped context. The alloc function
 * creates it, draw paints the canvas and names the choice on the back display, remove frees the
 * widgets, and free deletes the view itself.
 */
#include "front_display_test/front_display_test.h"

#include "display_test_keys/display_test_keys.h"
#include "front_display_test/front_display_test_pattern.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "kova_hal/kova_hal_display.h"

namespace {

// The patterns take their bounds from the canvas, so these two values set their geometry: a third
// of 72 puts the bars at x = 0, 24 and 48.
constexpr int32_t kWidth = 72;
constexpr int32_t kHeight = 16;

struct FrontDisplayTestView {
  FlexLayout* flex;
  Label* static_label;
  Label* pattern_label;
  Label* color_label;
  Canvas* canvas;
  bool display_off;  // this application switched the matrix off
};

void* front_display_test_alloc(Gui*, GuiLayer* layer) {
  auto* view = new FrontDisplayTestView{};
  view->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(view->flex);
  view->static_label = label_alloc(column);
  label_set_text(view->static_label, "Start/Ok - change pattern\nEncoder - change color");
  view->pattern_label = label_alloc(column);
  view->color_label = label_alloc(column);
  view->canvas = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kWidth, kHeight);
  return view;
}

// front_display_test_set comes first because it checks both indices; the two name lookups below
// use them without a check of their own.
void front_display_test_draw(void* context, uint8_t pattern, uint8_t color) {
  auto* view = static_cast<FrontDisplayTestView*>(context);
  front_display_test_set(view->canvas, pattern, color);
  label_set_text_fmt(view->pattern_label, "Pattern: %s", front_display_test_pattern[pattern].name);
  label_set_text_fmt(view->color_label, "Color: %s", front_display_test_color[color].name);
}

// The three labels were allocated inside the flex layout and are not freed one by one. The view
// stays alive, since front_display_test_free still has to read display_off.
void front_display_test_remove(void* context) {
  auto* view = static_cast<FrontDisplayTestView*>(context);
  flex_layout_free(view->flex);
  canvas_free(view->canvas);
}

// The matrix is the next application's too: it gets its power back.
void front_display_test_free(void* context) {
  auto* view = static_cast<FrontDisplayTestView*>(context);
  if (view->display_off) kova_hal_display_power_enable();
  delete view;
}

// A long Start switches the matrix's power off.
bool front_display_test_is_power_key(const InputEvent* event) {
  return event->type == InputTypeLong && event->key == InputKeyStart;
}

// The flag is set here and not cleared while the view lives, so the power comes back in
// front_display_test_free.
void front_display_test_power_off(void* context) {
  kova_hal_display_power_disable();
  static_cast<FrontDisplayTestView*>(context)->display_off = true;
}

// The entries are positional and must keep the member order of DisplayTestOps. The two counts
// bound the indices that draw receives.
const DisplayTestOps kFrontDisplayTest = {
    "FrontDisplayTest",       FrontDisplayTestPatternCount,    FrontDisplayTestColorCount,
    front_display_test_alloc, front_display_test_draw,         front_display_test_remove,
    front_display_test_free,  front_display_test_is_power_key, front_display_test_power_off,
};

}  // namespace

int32_t front_display_test_app(void*) { return display_test_run(&kFrontDisplayTest); }
