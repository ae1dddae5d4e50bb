// The widget base: every screen element is a graphics-library object whose
// class derives from widget_lvgl_class, with an optional input feed.
//
// How it works. A widget kind is a record that begins with a Widget (which
// begins with the library's object, so a Widget is usable wherever an object
// is) and a class descriptor named after the kind (label_lvgl_class, name
// "widget-label") whose base is widget_lvgl_class or another kind's class.
// Each kind offers <kind>_alloc (on a parent Widget), <kind>_free (deletes
// the object and its children; destructors run from the kind up) and
// <kind>_get_base (the Widget at its head); alloc creates the object with
// widget_object_alloc, which runs the constructors from the base class down
// and applies the display's theme.
//
// An input event travels down a widget tree (widget_input): a hidden widget
// takes nothing; a feed callback that returns true keeps the event from the
// children; otherwise every direct child that is a widget is asked, all of
// them even after one consumed; if none did, the default feed scrolls a
// widget whose scrollbar mode is not Off by an eighth of its display's
// height on a Short Up or Down.
//
// Widgets are not thread-safe: every call from a thread other than the GUI
// thread holds gui_lock; input feeds run in the GUI thread with it held.
#pragma once

#include <cstdint>

#include "input/input.h"
#include "lvgl.h"
#include "toolbox/color/color.h"

// The library's numbering.
typedef enum : uint8_t {
  AlignDefault = 0,
  AlignTopLeft = 1,
  AlignTopMid = 2,
  AlignTopRight = 3,
  AlignBottomLeft = 4,
  AlignBottomMid = 5,
  AlignBottomRight = 6,
  AlignLeftMid = 7,
  AlignRightMid = 8,
  AlignCenter = 9,
  AlignMax = 10,
} Align;

typedef enum : uint8_t {
  WidgetScrollBarModeOff = 0,
  WidgetScrollBarModeOn = 1,
  WidgetScrollBarModeActive = 2,
  WidgetScrollBarModeAuto = 3,
  WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

typedef enum : uint8_t {
  WidgetBlendModeNormal = 0,
  WidgetBlendModeAdditive = 1,
  WidgetBlendModeSubtractive = 2,
  WidgetBlendModeMultiply = 3,
  WidgetBlendModeDifference = 4,
  WidgetBlendModesCount = 5,
} WidgetBlendMode;

typedef struct Widget Widget;

// True when the widget consumed the event (its children are not asked).
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
  lv_obj_t base;
  WidgetInputFeedCallback input_feed_callback;  // null: none
};

// Class sizes: 100 % of the parent, and the content's size.
inline constexpr int32_t kWidgetSizeFull = LV_COORD_TYPE_SPEC | 100;
inline constexpr int32_t kWidgetSizeContent = LV_SIZE_CONTENT;

// Base: the plain object; name "widget"; full x full; scrollbar mode Off.
extern const lv_obj_class_t widget_lvgl_class;
void widget_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// Creates and initialises an object of `class_p` (widget_lvgl_class or a
// class derived from it) on `parent`: the kinds' alloc functions use it.
// The parent owns the object: deleting the parent deletes it.
Widget* widget_object_alloc(const lv_obj_class_t* class_p, Widget* parent);
// True when the object's class is widget_lvgl_class or derives from it.
bool widget_is_widget(const lv_obj_t* obj);

// A widget's inner LVGL part (a bar, a label, an image, a container) of a
// class of its own, derived from `base` and named, so that the displays'
// themes style the part by its name.
constexpr lv_obj_class_t widget_part_class(const lv_obj_class_t* base, const char* name, uint32_t size) {
  return {base,
          nullptr,
          nullptr,
          nullptr,
          name,
          0,
          0,
          LV_OBJ_CLASS_EDITABLE_FALSE,
          LV_OBJ_CLASS_GROUP_DEF_FALSE,
          size,
          LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};
}
// Creates and initialises such a part on `parent`.
lv_obj_t* widget_part_create(const lv_obj_class_t* class_p, lv_obj_t* parent);

// The base kind.
Widget* widget_alloc(Widget* parent);
// Deletes the widget and all its children.
void widget_free(Widget* widget);

// Setters and getters of any widget; style changes apply to the main part
// in the default state.
void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(const Widget* widget);
void widget_set_ignore_layout(Widget* widget, bool ignore);
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
int32_t widget_get_width(const Widget* widget);
int32_t widget_get_height(const Widget* widget);
void widget_set_height_content(Widget* widget);
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_y(Widget* widget, int32_t y);
// A value above AlignCenter is a programming error.
void widget_set_align(Widget* widget, Align align);
// A value above WidgetScrollBarModeAuto is a programming error.
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
// `opacity` 0..1: the background opacity is opacity x 255, truncated.
void widget_set_background_color(Widget* widget, Color color, float opacity);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
// A value above WidgetBlendModeDifference is a programming error.
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

// Feeds one event to the widget's tree (see above); true when consumed.
bool widget_input(Widget* widget, const InputEvent* event);
// The default feed alone: scrolls on a Short Up or Down unless the
// scrollbar mode is Off.
bool widget_input_feed_default(Widget* widget, const InputEvent* event);
