/*
 * Lays out a header row, an enlarged copy of the front display's frame and a time row, and redraws
 * the copy only when it is out of date. The front display's refresh-ready event sets copy_due; the
 * card's own display takes that flag at its next refresh start and invalidates the image unless
 * the frame is the one already shown. When the image has been drawn, copy_drawn records that frame
 * in copied and copy_whole for the next comparison. The callbacks on both displays hold a pointer
 * to the card, so the destructor has to remove them before the card's memory goes.
 */
#include "status_app/widgets/timer_card/timer_card.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/record.h"
#include "lv_theme_tavo.h"
#include "status_app/widgets/widget_parts/widget_parts.h"

#define TAG "TimerCard"

namespace {

// A null text leaves the label as LVGL created it; the time label starts like that and gets its
// text from timer_card_set_time.
lv_obj_t* black_label(lv_obj_t* parent, const lv_font_t* font, const char* text) {
  lv_obj_t* label = lv_label_create(parent);
  lv_obj_set_style_text_color(label, lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
  if (text != nullptr) lv_label_set_text(label, text);
  return label;
}

// Every second front refresh redraws the copy, while it shows: a hidden
// card would only send the back panel again unchanged. The copy is drawn
// from the front frame as it is at the back display's next refresh, so
// that refresh decides, and a front frame the whole copy shows already
// draws nothing.
void front_refreshed(lv_event_t* e) {
  auto* card = static_cast<TimerCard*>(lv_event_get_user_data(e));
  // The count goes up even while the copy is hidden, since the increment stands left of the &&.
  // Counts 0, 2 and 4 pass the test, 1 and 3 do not, so the first refresh after creation already
  // qualifies.
  if (card->refresh_count++ % 2 == 0 && lv_obj_is_visible(card->mirror_image)) card->copy_due = true;
}

void back_refreshing(lv_event_t* e) {
  auto* card = static_cast<TimerCard*>(lv_event_get_user_data(e));
  if (!card->copy_due) return;
  // Cleared before the comparison, so a frame that is skipped as unchanged is not compared again
  // until a later front refresh sets the flag.
  card->copy_due = false;
  // copy_whole has to be tested first: copied is allocated without being filled, and holds a
  // usable frame only once copy_drawn has set the flag.
  if (card->copy_whole && std::memcmp(card->copied, card->mirror_image_dsc.data, kGuiFrontFrameSize) == 0) return;
  lv_obj_invalidate(card->mirror_image);
}

// The copy's part that shows, inside every parent's box.
lv_area_t shown_part(const lv_obj_t* obj) {
  // Narrows the image's box by each ancestor in turn, leaving out those that let children
  // overflow, as they cut nothing off. An image from x 0 to 143 in a parent that ends at x 99
  // gives 0 to 99.
  lv_area_t part = obj->coords;
  for (const lv_obj_t* o = obj->parent; o != nullptr; o = o->parent) {
    if (!lv_obj_has_flag(o, LV_OBJ_FLAG_OVERFLOW_VISIBLE) && !lv_area_intersect(&part, &part, &o->coords)) return {};
  }
  return part;
}

// Drawn whole, the copy shows `copied`; drawn in part, a mix of frames.
void copy_drawn(lv_event_t* e) {
  auto* card = static_cast<TimerCard*>(lv_event_get_user_data(e));
  const lv_area_t shown = shown_part(card->mirror_image);
  const lv_area_t& drawn = lv_event_get_layer(e)->clip_area;
  // A redraw may cover just a strip of the image, for instance when something next to it changed.
  // The strip then shows a newer frame than the rest, so the flag drops and the next due refresh
  // redraws without comparing.
  card->copy_whole = lv_area_is_in(&shown, &drawn);
  if (card->copy_whole) std::memcpy(card->copied, card->mirror_image_dsc.data, kGuiFrontFrameSize);
}

void timer_card_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* c = reinterpret_cast<TimerCard*>(obj);
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  // The root widget of the front main layer serves only to find the front display, whose refresh
  // events drive the copy.
  Widget* front_root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
  c->display = lv_obj_get_display(&front_root->base);
  c->refresh_count = 0;
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

  lv_obj_t* header = widget_parts_box_alloc(obj);
  lv_obj_set_flex_flow(header, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(header, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_column(header, 4, LV_PART_MAIN);
  c->left_image = widget_parts_file_image_alloc(header, TIMER_CARD_LEFT_IMAGE, TAG);
  c->top_static_text = black_label(header, lv_theme_get_font_small(obj), "ACTIVE");
  c->right_image = widget_parts_file_image_alloc(header, TIMER_CARD_RIGHT_IMAGE, TAG);

  lv_obj_t* mirror_box = widget_parts_box_alloc(obj);
  lv_obj_set_style_radius(mirror_box, 6, LV_PART_MAIN);
  // Without corner clipping the square image would paint over the box's rounded corners.
  lv_obj_set_style_clip_corner(mirror_box, true, LV_PART_MAIN);
  lv_obj_set_style_pad_left(mirror_box, 1, LV_PART_MAIN);
  lv_obj_set_style_pad_right(mirror_box, 1, LV_PART_MAIN);
  lv_obj_set_style_pad_top(mirror_box, 2, LV_PART_MAIN);
  lv_obj_set_style_pad_bottom(mirror_box, 2, LV_PART_MAIN);
  lv_obj_set_style_bg_color(mirror_box, lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(mirror_box, LV_OPA_COVER, LV_PART_MAIN);
  // The front frame as an image, read where the GUI renders it.
  c->mirror_image_dsc = {};
  c->mirror_image_dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
  c->mirror_image_dsc.header.cf = LV_COLOR_FORMAT_RGB888;
  c->mirror_image_dsc.header.w = kGuiFrontWidth;
  c->mirror_image_dsc.header.h = kGuiFrontHeight;
  // RGB888 takes three bytes a pixel and the rows follow each other without padding, so a row 72
  // pixels wide is 216 bytes.
  c->mirror_image_dsc.header.stride = kGuiFrontWidth * 3;
  c->mirror_image_dsc.data_size = kGuiFrontFrameSize;
  c->mirror_image_dsc.data = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
  c->mirror_image = lv_image_create(mirror_box);
  lv_obj_set_size(c->mirror_image, 144, 32);
  // The pivot and the alignment both sit at the top left, so the enlarged picture grows right and
  // down from the image's corner; LVGL's default pivot is the centre.
  lv_image_set_pivot(c->mirror_image, 0, 0);
  lv_image_set_inner_align(c->mirror_image, LV_IMAGE_ALIGN_TOP_LEFT);
  lv_image_set_antialias(c->mirror_image, false);
  // LVGL counts scale in 256ths: 512 doubles the width, 72 to 144, and 513 is slightly more than
  // double, 16 rows becoming 32.06. With antialiasing off, the enlarged pixels keep hard edges.
  lv_image_set_scale_x(c->mirror_image, 512);
  lv_image_set_scale_y(c->mirror_image, 513);
  // LVGL keeps the pointer to this descriptor instead of copying it, so it is a field of the card
  // and not a local.
  lv_image_set_src(c->mirror_image, &c->mirror_image_dsc);

  lv_obj_t* time_row = widget_parts_box_alloc(obj);
  lv_obj_set_flex_flow(time_row, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(time_row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
  lv_obj_set_style_pad_column(time_row, 2, LV_PART_MAIN);
  lv_obj_set_style_margin_top(time_row, -2, LV_PART_MAIN);
  lv_obj_set_style_margin_bottom(time_row, -2, LV_PART_MAIN);
  c->bottom_timer_text = black_label(time_row, lv_theme_get_font_normal(obj), nullptr);
  c->bottom_static_text = black_label(time_row, lv_theme_get_font_small(obj), "LEFT");
  // A translation moves the label after layout, so the row's size and the time beside it stay as
  // they are.
  lv_obj_set_style_translate_y(c->bottom_static_text, -2, LV_PART_MAIN);

  c->copy_due = false;
  // False makes the first due refresh draw the copy without a comparison.
  c->copy_whole = false;
  c->copied = new uint8_t[kGuiFrontFrameSize];
  lv_obj_add_event_cb(c->mirror_image, copy_drawn, LV_EVENT_DRAW_MAIN_END, c);
  lv_display_add_event_cb(c->display, front_refreshed, LV_EVENT_REFR_READY, c);
  c->own_display = lv_obj_get_display(obj);
  lv_display_add_event_cb(c->own_display, back_refreshing, LV_EVENT_REFR_START, c);
}

// Removing by function and card together leaves the callbacks of another card on the same display
// alone. The draw callback needs no removal, as it belongs to the image, a child that is deleted
// with the card. The buffer goes after the callbacks that read it.
void timer_card_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* c = reinterpret_cast<TimerCard*>(obj);
  lv_display_remove_event_cb_with_user_data(c->display, front_refreshed, c);
  lv_display_remove_event_cb_with_user_data(c->own_display, back_refreshing, c);
  delete[] c->copied;
  kova_record_close(RECORD_GUI);
}

TimerCard* checked(TimerCard* card) {
  kova_check(card != nullptr);
  return card;
}

}  // namespace

// The instance size makes LVGL allocate a whole TimerCard, and base being its first field is what
// allows the casts between lv_obj_t and TimerCard.
const lv_obj_class_t timer_card_lvgl_class = {
    &widget_lvgl_class,
    timer_card_lvgl_constructor,
    timer_card_lvgl_destructor,
    nullptr,
    "widget-timer-card",
    kWidgetSizeFull,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TimerCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleTimerCard, &timer_card_lvgl_class},
};

TimerCard* timer_card_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  kova_check(parent != nullptr);
  return reinterpret_cast<TimerCard*>(widget_object_alloc(&timer_card_lvgl_class, parent));
}

Widget* timer_card_get_base(TimerCard* card) { return &checked(card)->base; }

// Works through opacity and not the hidden flag, because LVGL's flex layout skips hidden objects
// and the copy below would move up.
void timer_card_show_header(TimerCard* card, bool show) {
  checked(card);
  lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
  lv_obj_set_style_text_opa(card->top_static_text, opa, LV_PART_MAIN);
  lv_obj_set_style_image_opa(card->left_image, opa, LV_PART_MAIN);
  lv_obj_set_style_image_opa(card->right_image, opa, LV_PART_MAIN);
}

void timer_card_show_time(TimerCard* card, bool show) {
  checked(card);
  lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
  lv_obj_set_style_text_opa(card->bottom_timer_text, opa, LV_PART_MAIN);
  lv_obj_set_style_text_opa(card->bottom_static_text, opa, LV_PART_MAIN);
}

void timer_card_set_time(TimerCard* card, uint32_t time_s) {
  checked(card);
  // 3725 seconds give h 1, m 125 / 60 = 2 and s 5, shown as "1:02:05"; 65 seconds show as "01:05".
  // Hours are not padded.
  unsigned long h = time_s / 3600, m = (time_s % 3600) / 60, s = time_s % 60;
  if (time_s >= 3600) {
    lv_label_set_text_fmt(card->bottom_timer_text, "%lu:%02lu:%02lu", h, m, s);
  } else {
    lv_label_set_text_fmt(card->bottom_timer_text, "%02lu:%02lu", m, s);
  }
}
