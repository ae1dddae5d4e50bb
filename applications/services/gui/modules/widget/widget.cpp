/*
 * Wraps library objects as widgets and hands input events down their tree. widget_object_alloc
 * registers the theme roles, creates the object and initialises it; the setters and getters then
 * forward to library calls on the object embedded at the head of each Widget. Events enter at
 * widget_input, which recurses through the child widgets and falls back to
 * widget_input_feed_default. The hidden flag, the feed pointer and the scrollbar mode, all kept in
 * the object itself, decide who takes an event.
 */
#include "gui/modules/widget/widget.h"

#include "kova/core/check.h"
#include "lv_theme_tavo.h"

const lv_obj_class_t widget_lvgl_class = {
    &lv_obj_class,
    widget_lvgl_constructor,
    nullptr,
    nullptr,
    "widget",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Widget),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Runs before the constructor of a derived class, so a kind can still turn its scrollbar on in its
// own constructor.
void widget_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  // Only widgets that ask for it scroll (the default feed reads this).
  lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

bool widget_is_widget(const lv_obj_t* obj) { return obj != nullptr && lv_obj_has_class(obj, &widget_lvgl_class); }

// Creation only allocates the object, so the null check must come before the init call, which
// applies the theme and runs the constructors.
lv_obj_t* widget_part_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
  kova_check(class_p != nullptr && parent != nullptr);
  lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
  kova_check(obj != nullptr);
  lv_obj_class_init_obj(obj);
  return obj;
}

// The themes style the plain widget, and a kind that asks for it as one too.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleWidget, &widget_lvgl_class},
};

Widget* widget_object_alloc(const lv_obj_class_t* class_p, Widget* parent) {
  kova_check(class_p != nullptr);
  kova_check(parent != nullptr);
  // Must precede the init call below: the theme is applied there and has to know the widget class
  // by then.
  lv_theme_tavo_add_classes(kThemedClasses);
  lv_obj_t* obj = lv_obj_class_create_obj(class_p, &parent->base);
  kova_check(obj != nullptr);
  lv_obj_class_init_obj(obj);
  // Guards the cast: an object whose class does not derive from widget_lvgl_class has no Widget at
  // its head, and input_feed_callback would lie outside it.
  kova_check(widget_is_widget(obj));
  return reinterpret_cast<Widget*>(obj);
}

Widget* widget_alloc(Widget* parent) { return widget_object_alloc(&widget_lvgl_class, parent); }

void widget_free(Widget* widget) {
  kova_check(widget != nullptr);
  lv_obj_delete(&widget->base);
}

// Hiding also cuts the whole subtree off from input, because widget_input turns back at the hidden
// flag.
void widget_set_visible(Widget* widget, bool visible) {
  kova_check(widget != nullptr);
  lv_obj_set_flag(&widget->base, LV_OBJ_FLAG_HIDDEN, !visible);
}

// Looks at this widget's own flag only: a visible child of a hidden parent still yields true.
bool widget_is_visible(const Widget* widget) {
  kova_check(widget != nullptr);
  return !lv_obj_has_flag(&widget->base, LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
  kova_check(widget != nullptr);
  lv_obj_set_flag(&widget->base, LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

void widget_set_width(Widget* widget, int32_t width) {
  kova_check(widget != nullptr);
  lv_obj_set_width(&widget->base, width);
}

void widget_set_height(Widget* widget, int32_t height) {
  kova_check(widget != nullptr);
  lv_obj_set_height(&widget->base, height);
}

void widget_set_size(Widget* widget, int32_t width, int32_t height) {
  kova_check(widget != nullptr);
  lv_obj_set_size(&widget->base, width, height);
}

// The width comes from the last layout pass, so a size set just before shows up only once the
// layout has been updated.
int32_t widget_get_width(const Widget* widget) {
  kova_check(widget != nullptr);
  return lv_obj_get_width(&widget->base);
}

int32_t widget_get_height(const Widget* widget) {
  kova_check(widget != nullptr);
  return lv_obj_get_height(&widget->base);
}

void widget_set_height_content(Widget* widget) {
  kova_check(widget != nullptr);
  lv_obj_set_height(&widget->base, LV_SIZE_CONTENT);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
  kova_check(widget != nullptr);
  lv_obj_set_pos(&widget->base, x, y);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
  kova_check(widget != nullptr);
  lv_obj_set_y(&widget->base, y);
}

// The cast relies on Align having the library's numbering; the check keeps AlignMax (10) and above
// out of it.
void widget_set_align(Widget* widget, Align align) {
  kova_check(widget != nullptr);
  kova_check(align <= AlignCenter);
  lv_obj_set_align(&widget->base, static_cast<lv_align_t>(align));
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
  kova_check(widget != nullptr);
  kova_check(mode <= WidgetScrollBarModeAuto);
  lv_obj_set_scrollbar_mode(&widget->base, static_cast<lv_scrollbar_mode_t>(mode));
}

void widget_set_background_color(Widget* widget, Color color, float opacity) {
  kova_check(widget != nullptr);
  lv_obj_set_style_bg_color(&widget->base, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
  // An opacity of 0.5 gives 127.5, truncated to 127; 1.0 gives 255, fully opaque.
  lv_obj_set_style_bg_opa(&widget->base, static_cast<lv_opa_t>(static_cast<uint32_t>(opacity * 255.0f)), LV_PART_MAIN);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
  kova_check(widget != nullptr);
  lv_obj_set_style_pad_left(&widget->base, left, LV_PART_MAIN);
  lv_obj_set_style_pad_right(&widget->base, right, LV_PART_MAIN);
  lv_obj_set_style_pad_top(&widget->base, top, LV_PART_MAIN);
  lv_obj_set_style_pad_bottom(&widget->base, bottom, LV_PART_MAIN);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
  kova_check(widget != nullptr);
  kova_check(mode <= WidgetBlendModeDifference);
  lv_obj_set_style_blend_mode(&widget->base, static_cast<lv_blend_mode_t>(mode), LV_PART_MAIN);
}

// A widget holds one feed: a new callback replaces the old one, and null removes it.
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
  widget->input_feed_callback = callback;
}

bool widget_input_feed_default(Widget* widget, const InputEvent* event) {
  kova_check(widget != nullptr && event != nullptr);
  if (lv_obj_get_scrollbar_mode(&widget->base) == LV_SCROLLBAR_MODE_OFF) return false;
  if (event->type != InputTypeShort) return false;
  if (event->key != InputKeyUp && event->key != InputKeyDown) return false;
  lv_display_t* display = lv_obj_get_display(&widget->base);
  kova_check(display != nullptr);
  // On a display 240 pixels high, one press moves 30 pixels.
  const int32_t step = lv_display_get_vertical_resolution(display) / 8;
  // The bounded call stops at the ends of the content. The event counts as consumed even when
  // nothing is left to scroll, so a parent's default feed does not take over.
  lv_obj_scroll_by_bounded(&widget->base, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
  return true;
}

bool widget_input(Widget* widget, const InputEvent* event) {
  kova_check(widget != nullptr && event != nullptr);
  if (lv_obj_has_flag(&widget->base, LV_OBJ_FLAG_HIDDEN)) return false;
  // The widget's own feed comes first and can claim the event for the whole subtree; returning
  // false passes it on to the children.
  if (widget->input_feed_callback != nullptr && widget->input_feed_callback(widget, event)) return true;
  bool consumed = false;
  // The count is read again each time: a feed may delete widgets.
  for (uint32_t i = 0; i < lv_obj_get_child_count(&widget->base); ++i) {
    lv_obj_t* child = lv_obj_get_child(&widget->base, static_cast<int32_t>(i));
    // Inner parts that are not widgets are skipped together with everything below them, so a
    // widget placed inside such a part gets no events from here.
    if (!widget_is_widget(child)) continue;
    // The recursive call runs whatever `consumed` already holds, so two siblings may both act on
    // one event.
    consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
  }
  if (consumed) return true;
  // Reached only when no child consumed the event. With a scrolling list inside a scrolling page,
  // the list's default feed therefore wins and the page stays still.
  return widget_input_feed_default(widget, event);
}
