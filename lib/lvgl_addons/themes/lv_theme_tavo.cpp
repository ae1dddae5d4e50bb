// The two displays' themes: styles made once per theme, given to each new
// object by its exact class. The firmware's widget classes come from the
// modules that define them, so the themes need none of their code.
#include <iterator>
#include <utility>

#include "lv_font_tavo.h"
#include "lv_theme_tavo.h"

namespace {

// Each value does two jobs: it is an index into Theme::styles and a step in a Rule. Both themes
// share the numbering but fill the entries differently, and a style that one theme never fills
// stays initialised and empty, as kInverted does in the front theme. New styles go before
// kStyleCount, which sizes the array, and must stay below kSnapCentre (0xFE), or apply would take
// them for a marker.
enum Style : uint8_t {
  kScreen,
  kNormal,
  kFocused,
  kDisabled,
  kInverted,
  kTransparent,
  kScrollbar,
  kMenu,
  kMenuItem,
  kMenuIcon,
  kMenuSublabel,
  kMenuArrow,
  kSubmenu,
  kSubmenuItem,
  kSubmenuCursor,
  kVarItemEditor,
  kTimerCard,
  kTimerLabel,
  kMarginRight,
  kTitleCard,
  kTitleCardLabel,
  kProgressBar,
  kProgressBarFill,
  kQrCodeCard,
  kSliderView,
  kSliderViewBar,
  kSliderViewImage,
  kSliderViewTextContainer,
  kStatusViewIcon,
  kStatusViewHeader,
  kStatusViewAdditionalText,
  kStyleCount,
};

struct Theme {
  // apply and lv_theme_tavo_free cast the library's lv_theme_t pointer straight back to Theme,
  // which works only while this member sits at offset zero.
  lv_theme_t base;  // first: the library sees an lv_theme_t
  // Picks the rule table in apply: kBackRules when true, kFrontRules when false.
  bool back;
  // Objects refer to these styles by address and hold no copies, so the block must neither move
  // nor be freed while a styled object lives.
  lv_style_t styles[kStyleCount];
};

constexpr lv_style_selector_t kScrollPart = LV_PART_SCROLLBAR;
constexpr lv_style_selector_t kOnFocus = LV_STATE_FOCUSED;
constexpr lv_style_selector_t kWhenEdited = LV_STATE_EDITED;
constexpr lv_style_selector_t kWhenDisabled = LV_STATE_DISABLED;
// Ends a rule's steps. It is needed because the unused rest of the array is zero, and zero is a
// valid style (kScreen).
constexpr uint8_t kEnd = 0xFF;
// It still takes a selector after it, which apply ignores, so that the steps stay in pairs.
constexpr uint8_t kSnapCentre = 0xFE;  // not a style: vertical scroll snap to the centre

// The classes styled, each in the slot of its role; the library's own two
// are always there.
const lv_obj_class_t* const kPlain = &lv_obj_class;
// kPlain and this pointer give the library's two classes the same shape as a slot of classes[], so
// Rule can point at either kind.
const lv_obj_class_t* const kBar = &lv_bar_class;
// Indexed by ThemeTavoRole and shared by both themes. A slot is null until its class is added, and
// a null slot matches no object, so rules for modules that never register do nothing.
const lv_obj_class_t* classes[ThemeTavoRoleCount];

// A class's styles in order: style, selector, ... up to kEnd.
struct Rule {
  // A pointer to the slot, not to the class, since the tables are constant while the slots are
  // filled at run time. A class added later is seen without touching the tables.
  const lv_obj_class_t* const* class_p;  // the slot that holds it
  // Pairs of style and selector. They are 32 bits wide because part selectors such as
  // LV_PART_SCROLLBAR do not fit in a byte. Twelve entries hold five pairs and kEnd; a sixth pair
  // would leave no room for the end mark.
  uint32_t steps[12];
};

// Order counts within a row: of two styles for the same part and state, the one added later wins.
// The var item editor gets kSubmenuItem and then kVarItemEditor, so its column gap is 4 and not 3.
// A style for a state such as focus beats one for the default state whatever the order, which is
// how kInverted brings back the sublabel and arrow that kTransparent hides. Roles without a row
// here, such as the timer label, get nothing from this theme.
const Rule kBackRules[] = {
    {&kPlain, {kNormal, 0, kScrollbar, kScrollPart, kEnd}},
    {&kBar, {kNormal, 0, kFocused, LV_PART_INDICATOR, kEnd}},
    {&classes[ThemeTavoRoleWidget], {kNormal, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleLabel], {kFocused, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleMenu], {kMenu, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleMenuItem], {kNormal, 0, kInverted, kOnFocus, kMenuItem, 0, kEnd}},
    {&classes[ThemeTavoRoleMenuIcon], {kMenuIcon, 0, kInverted, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleMenuSublabel], {kTransparent, 0, kInverted, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleMenuArrow], {kMenuArrow, 0, kTransparent, 0, kInverted, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleSubmenu], {kMenu, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleSubmenuItem], {kNormal, 0, kInverted, kOnFocus, kSubmenuItem, 0, kEnd}},
    {&classes[ThemeTavoRoleSubmenuCursor], {kSubmenuCursor, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemList], {kMenu, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleVarItem], {kNormal, 0, kInverted, kOnFocus, kSubmenuItem, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemEditor], {kSubmenuItem, 0, kVarItemEditor, 0, kInverted, kWhenEdited, kEnd}},
    {&classes[ThemeTavoRoleVarItemCursor], {kSubmenuCursor, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemArrow], {kNormal, kWhenDisabled, kMenuArrow, 0, kMenuArrow, kWhenDisabled, kEnd}},
    {&classes[ThemeTavoRoleTimerCard], {kTimerCard, 0, kEnd}},
    {&classes[ThemeTavoRoleTitleCard], {kTitleCard, 0, kEnd}},
    {&classes[ThemeTavoRoleTitleCardLabel], {kTitleCardLabel, 0, kEnd}},
    {&classes[ThemeTavoRoleQrCode], {kQrCodeCard, 0, kEnd}},
    {&classes[ThemeTavoRoleProgressBar], {kProgressBar, 0, kEnd}},
    {&classes[ThemeTavoRoleProgressBarFill], {kProgressBarFill, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderView], {kSliderView, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewBar], {kSliderViewBar, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewTextContainer], {kSliderViewTextContainer, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewArrowLabel], {kDisabled, kWhenDisabled, kEnd}},
    {&classes[ThemeTavoRoleStatusView], {kNormal, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewIcon], {kStatusViewIcon, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewHeader], {kStatusViewHeader, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewAdditionalText], {kStatusViewAdditionalText, 0, kEnd}},
};

// The front display has its own set of roles: the menu, timer card, title card label, QR code and
// slider bar have no row and stay unstyled by the theme. The menu icon shows how states work here:
// kTransparent hides its image by default, and kMenuIcon, tied to focus, makes it opaque again
// although it is added first.
const Rule kFrontRules[] = {
    {&kPlain, {kNormal, 0, kScrollbar, kScrollPart, kEnd}},
    {&kBar, {kNormal, 0, kFocused, LV_PART_INDICATOR, kEnd}},
    {&classes[ThemeTavoRoleWidget], {kNormal, 0, kEnd}},
    {&classes[ThemeTavoRoleLabel], {kFocused, 0, kEnd}},
    {&classes[ThemeTavoRoleMenuItem], {kNormal, 0, kMenuItem, 0, kFocused, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleMenuIcon],
     {kMenuIcon, kOnFocus, kTransparent, 0, kMarginRight, 0, kMarginRight, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleMenuSublabel], {kMenuSublabel, 0, kTransparent, 0, kFocused, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleMenuArrow], {kMenuArrow, 0, kTransparent, 0, kFocused, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleSubmenu], {kSnapCentre, 0, kNormal, 0, kSubmenu, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleSubmenuItem], {kFocused, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleSubmenuCursor], {kTransparent, 0, kFocused, kOnFocus, kSubmenuCursor, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemList], {kSnapCentre, 0, kNormal, 0, kScrollbar, kScrollPart, kEnd}},
    {&classes[ThemeTavoRoleVarItem], {kNormal, 0, kFocused, kOnFocus, kEnd}},
    {&classes[ThemeTavoRoleVarItemEditor], {kNormal, 0, kFocused, kWhenEdited, kVarItemEditor, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemCursor],
     {kTransparent, 0, kNormal, kWhenEdited, kFocused, kOnFocus, kSubmenuCursor, 0, kEnd}},
    {&classes[ThemeTavoRoleVarItemArrow], {kNormal, kWhenDisabled, kEnd}},
    {&classes[ThemeTavoRoleTimerLabel], {kTimerLabel, 0, kEnd}},
    {&classes[ThemeTavoRoleTitleCard], {kTitleCard, 0, kEnd}},
    {&classes[ThemeTavoRoleAnimTitleCard], {kTitleCard, 0, kEnd}},
    {&classes[ThemeTavoRoleProgressBar], {kProgressBar, 0, kEnd}},
    {&classes[ThemeTavoRoleProgressBarFill], {kProgressBarFill, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderView], {kSliderView, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewImage], {kSliderViewImage, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewTextContainer], {kSliderViewTextContainer, 0, kEnd}},
    {&classes[ThemeTavoRoleSliderViewArrowLabel], {kDisabled, kWhenDisabled, kEnd}},
    {&classes[ThemeTavoRoleStatusView], {kNormal, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewIcon], {kStatusViewIcon, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewHeader], {kStatusViewHeader, 0, kEnd}},
    {&classes[ThemeTavoRoleStatusViewAdditionalText], {kStatusViewAdditionalText, 0, kEnd}},
};

// The library calls this through apply_cb for a new object. It finds the first row whose slot
// holds the object's class and adds that row's styles in order; an object whose class has no row
// is left as it is.
void apply(lv_theme_t* base, lv_obj_t* obj) {
  auto* th = reinterpret_cast<Theme*>(base);
  // An object without a parent is a screen. It is handled before the class lookup because a plain
  // screen has the class lv_obj_class too and would otherwise get the kPlain row, without the
  // black background.
  if (lv_obj_get_parent(obj) == nullptr) {
    lv_obj_add_style(obj, &th->styles[kScreen], 0);
    lv_obj_add_style(obj, &th->styles[kScrollbar], LV_PART_SCROLLBAR);
    return;
  }
  // The comparison below is by identity, so a class derived from lv_obj_class does not fall back
  // to the kPlain row.
  const lv_obj_class_t* c = lv_obj_get_class(obj);
  const Rule* rules = th->back ? kBackRules : kFrontRules;
  size_t count = th->back ? std::size(kBackRules) : std::size(kFrontRules);
  for (size_t i = 0; i < count; ++i) {
    if (*rules[i].class_p != c) continue;
    // Only the even places are compared with kEnd, so a selector may have any value. For the back
    // theme's bar this adds kNormal to the main part, then kFocused to LV_PART_INDICATOR, and
    // stops at the fifth entry.
    for (const uint32_t* s = rules[i].steps; *s != kEnd; s += 2) {
      if (*s == kSnapCentre)
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
      else
        lv_obj_add_style(obj, &th->styles[*s], s[1]);
    }
    // One row per object: if the same class were added under two roles, only the row nearer the
    // top of the table would count.
    return;
  }
}

// Sets the opacity along with the colour, so that a focus style made with it also undoes the zero
// text opacity of kTransparent.
void text(lv_style_t* s, uint32_t color) {
  lv_style_set_text_opa(s, LV_OPA_COVER);
  lv_style_set_text_color(s, lv_color_hex(color));
}
// The library's default background is transparent, so a colour without the opacity would draw
// nothing.
void bg(lv_style_t* s, uint32_t color) {
  lv_style_set_bg_opa(s, LV_OPA_COVER);
  lv_style_set_bg_color(s, lv_color_hex(color));
}
// The order is left, top, right, bottom. The gaps between children (pad_row, pad_column) are
// separate properties and are not touched.
void pad(lv_style_t* s, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  lv_style_set_pad_left(s, left);
  lv_style_set_pad_top(s, top);
  lv_style_set_pad_right(s, right);
  lv_style_set_pad_bottom(s, bottom);
}

// Pixels from the aligned position; a negative y moves up.
struct Offset {
  int32_t x, y;
};

// The status view's parts, aligned alike on a display and set off from there.
void status_view_styles(Theme* th, lv_align_t align, Offset icon, Offset header, Offset additional,
                        uint32_t additional_color) {
  lv_style_t* st = th->styles;
  for (auto [style, at] : {std::pair{kStatusViewIcon, icon}, std::pair{kStatusViewHeader, header},
                           std::pair{kStatusViewAdditionalText, additional}}) {
    lv_style_set_align(&st[style], align);
    // An offset of zero is left unset, as zero is already the library's default for x and y.
    if (at.x != 0) lv_style_set_x(&st[style], at.x);
    if (at.y != 0) lv_style_set_y(&st[style], at.y);
  }
  // Only the two text parts get a colour; the icon's style holds nothing but its place.
  text(&st[kStatusViewHeader], 0xFFFFFF);
  text(&st[kStatusViewAdditionalText], additional_color);
}

// Fills the styles for kBackRules. It expects the styles initialised and the fonts in th->base
// already chosen, as theme_alloc does.
void back_styles(Theme* th) {
  lv_style_t* st = th->styles;
  bg(&st[kScreen], 0x000000);
  text(&st[kNormal], 0xAAAAAA);
  lv_style_set_text_font(&st[kNormal], th->base.font_normal);
  text(&st[kFocused], 0xFFFFFF);
  text(&st[kDisabled], 0x444444);
  bg(&st[kInverted], 0xFFFFFF);
  text(&st[kInverted], 0x000000);
  // Icons turn black together with the text, so they stay visible on the white row. The recolour
  // has no effect without the opacity set next.
  lv_style_set_image_recolor(&st[kInverted], lv_color_black());
  lv_style_set_image_recolor_opa(&st[kInverted], LV_OPA_COVER);
  // Hides background and text but not images; the front theme's version hides images as well.
  lv_style_set_bg_opa(&st[kTransparent], LV_OPA_TRANSP);
  lv_style_set_text_opa(&st[kTransparent], LV_OPA_TRANSP);
  bg(&st[kScrollbar], 0xFFFFFF);
  lv_style_set_width(&st[kScrollbar], 3);
  lv_style_set_pad_left(&st[kMenu], 2);
  lv_style_set_pad_top(&st[kMenu], 2);
  // Wider than the scroll bar's 3 pixels, which are drawn along this edge, so the rows stay clear
  // of the bar.
  lv_style_set_pad_right(&st[kMenu], 8);
  lv_style_set_pad_row(&st[kMenu], 2);
  pad(&st[kMenuItem], 3, 2, 3, 1);
  lv_style_set_radius(&st[kMenuItem], 4);
  lv_style_set_flex_cross_place(&st[kMenuItem], LV_FLEX_ALIGN_CENTER);
  lv_style_set_margin_right(&st[kMenuIcon], 6);
  // The same grey as normal text. On a focused row the black recolour of kInverted takes over.
  lv_style_set_image_recolor(&st[kMenuIcon], lv_color_hex(0xAAAAAA));
  lv_style_set_image_recolor_opa(&st[kMenuIcon], LV_OPA_COVER);
  lv_style_set_pad_top(&st[kMenuArrow], 1);
  lv_style_set_pad_left(&st[kMenuArrow], 1);
  lv_style_set_text_font(&st[kMenuArrow], th->base.font_small);
  pad(&st[kSubmenuItem], 3, 2, 3, 1);  // also the var items
  lv_style_set_pad_column(&st[kSubmenuItem], 3);
  lv_style_set_radius(&st[kSubmenuItem], 4);
  // With no width and a margin of -3, the cursor cancels the column gap of 3 set in kSubmenuItem:
  // 0 + 3 - 3 = 0, so in such a row it takes up no space.
  lv_style_set_width(&st[kSubmenuCursor], 0);
  lv_style_set_margin_right(&st[kSubmenuCursor], -3);
  lv_style_set_pad_column(&st[kVarItemEditor], 4);
  // The four margins are the negatives of kSubmenuItem's padding (3, 2, 3, 1), so an editor inside
  // such a row reaches out to the row's edges. Change the two together.
  lv_style_set_margin_left(&st[kVarItemEditor], -3);
  lv_style_set_margin_right(&st[kVarItemEditor], -3);
  lv_style_set_margin_top(&st[kVarItemEditor], -2);
  lv_style_set_margin_bottom(&st[kVarItemEditor], -1);
  bg(&st[kTimerCard], 0xFFFFFF);
  lv_style_set_pad_row(&st[kTimerCard], 8);
  lv_style_set_pad_top(&st[kTimerCard], 4);
  lv_style_set_pad_bottom(&st[kTimerCard], 4);
  // A translation moves the card after the layout is done, so its neighbours do not shift with it.
  lv_style_set_translate_y(&st[kTimerCard], 2);
  lv_style_set_radius(&st[kTimerCard], 4);
  lv_style_set_pad_column(&st[kTitleCard], 6);
  lv_style_set_text_font(&st[kTitleCard], &lv_font_ark_regular_20);
  lv_style_set_translate_y(&st[kTitleCardLabel], 2);
  // 51 of 255 is one fifth opacity: a faint track behind the opaque fill.
  lv_style_set_bg_opa(&st[kProgressBar], 51);
  lv_style_set_radius(&st[kProgressBar], 3);
  bg(&st[kProgressBarFill], 0xFFFFFF);
  lv_style_set_radius(&st[kProgressBarFill], 3);
  lv_style_set_radius(&st[kQrCodeCard], 4);
  pad(&st[kQrCodeCard], 4, 4, 4, 4);
  bg(&st[kQrCodeCard], 0xFFFFFF);
  lv_style_set_margin_right(&st[kSliderView], 4);
  lv_style_set_pad_row(&st[kSliderView], 6);
  // The flex properties below take effect only with this layout set. The reversed column puts the
  // first child lowest.
  lv_style_set_layout(&st[kSliderView], LV_LAYOUT_FLEX);
  lv_style_set_flex_flow(&st[kSliderView], LV_FLEX_FLOW_COLUMN_REVERSE);
  lv_style_set_flex_main_place(&st[kSliderView], LV_FLEX_ALIGN_START);
  lv_style_set_flex_cross_place(&st[kSliderView], LV_FLEX_ALIGN_CENTER);
  lv_style_set_margin_left(&st[kSliderViewBar], 4);
  lv_style_set_margin_right(&st[kSliderViewBar], 4);
  lv_style_set_margin_top(&st[kSliderViewBar], -2);
  lv_style_set_radius(&st[kSliderViewBar], 4);
  lv_style_set_height(&st[kSliderViewBar], 12);
  bg(&st[kSliderViewBar], 0x444444);
  lv_style_set_pad_column(&st[kSliderViewTextContainer], 3);
  lv_style_set_text_font(&st[kSliderViewTextContainer], th->base.font_normal);
  // Spreads icon, header and additional text down the middle of the display, at 15 above, 2 below
  // and 15 below the centre.
  status_view_styles(th, LV_ALIGN_CENTER, {0, -15}, {0, 2}, {0, 15}, 0xAAAAAA);
}

// Fills the styles for kFrontRules, with the same needs as back_styles. Focus shows as brighter
// text here, not as an inverted row, so kInverted is left empty.
void front_styles(Theme* th) {
  lv_style_t* st = th->styles;
  bg(&st[kScreen], 0x000000);
  text(&st[kNormal], 0x666666);
  lv_style_set_text_font(&st[kNormal], th->base.font_normal);
  text(&st[kFocused], 0xFFFFFF);
  // 127 of 255 is about half opacity. Text and images are dimmed and keep their colours, where the
  // back theme changes the text colour instead.
  lv_style_set_text_opa(&st[kDisabled], 127);
  lv_style_set_image_opa(&st[kDisabled], 127);
  lv_style_set_bg_opa(&st[kTransparent], LV_OPA_TRANSP);
  lv_style_set_text_opa(&st[kTransparent], LV_OPA_TRANSP);
  // Needed for the menu icon, which is an image: it stays hidden until kMenuIcon makes it opaque
  // on focus.
  lv_style_set_image_opa(&st[kTransparent], LV_OPA_TRANSP);
  bg(&st[kScrollbar], 0xFFFFFF);
  // A scroll bar of zero width is not drawn, so lists still scroll but show no bar.
  lv_style_set_width(&st[kScrollbar], 0);
  pad(&st[kMenuItem], 0, 0, 0, 0);
  lv_style_set_image_opa(&st[kMenuIcon], LV_OPA_COVER);
  // Caps the sublabel at 26 pixels, however long its text is.
  lv_style_set_max_width(&st[kMenuSublabel], 26);
  lv_style_set_pad_left(&st[kMenuArrow], 1);
  lv_style_set_pad_row(&st[kSubmenu], 1);
  lv_style_set_pad_left(&st[kSubmenuCursor], 2);
  lv_style_set_pad_right(&st[kSubmenuCursor], 1);
  lv_style_set_pad_column(&st[kVarItemEditor], 2);
  lv_style_set_pad_row(&st[kTimerLabel], 1);
  text(&st[kTimerLabel], 0xFFFFFF);
  lv_style_set_margin_right(&st[kMarginRight], 2);
  lv_style_set_pad_column(&st[kTitleCard], 2);
  lv_style_set_text_font(&st[kTitleCard], &lv_font_ark_regular_10);
  bg(&st[kProgressBar], 0x333333);
  lv_style_set_bg_opa(&st[kProgressBarFill], LV_OPA_COVER);
  lv_style_set_bg_color(&st[kProgressBarFill], lv_color_hex(0x104224));
  lv_style_set_bg_grad_color(&st[kProgressBarFill], lv_color_hex(0x16A34A));
  // The second colour is used only once a direction is set: the fill runs from dark green on the
  // left to bright green on the right.
  lv_style_set_bg_grad_dir(&st[kProgressBarFill], LV_GRAD_DIR_HOR);
  pad(&st[kSliderView], 1, 1, 1, 1);
  lv_style_set_align(&st[kSliderViewImage], LV_ALIGN_LEFT_MID);
  lv_style_set_translate_x(&st[kSliderViewImage], 1);
  lv_style_set_translate_y(&st[kSliderViewImage], -1);
  lv_style_set_pad_column(&st[kSliderViewTextContainer], 3);
  lv_style_set_align(&st[kSliderViewTextContainer], LV_ALIGN_RIGHT_MID);
  lv_style_set_translate_x(&st[kSliderViewTextContainer], -1);
  lv_style_set_text_font(&st[kSliderViewTextContainer], &lv_font_ark_regular_10);
  status_view_styles(th, LV_ALIGN_LEFT_MID, {0, 0}, {10, 0}, {10, 0}, 0x666666);
}

// Builds either theme in a fixed order: fonts, then empty styles, then the values. It does not
// make the theme the display's current one; that is left to the caller, who owns the result until
// lv_theme_tavo_free.
lv_theme_t* theme_alloc(lv_display_t* disp, bool back) {
  // Zeroed memory leaves the base fields not set below, such as the parent theme, at null.
  auto* th = static_cast<Theme*>(lv_malloc_zeroed(sizeof(Theme)));
  th->back = back;
  th->base.apply_cb = apply;
  th->base.disp = disp;
  // The fonts come before the fill functions, which copy font_small and font_normal into styles.
  th->base.font_small = back ? &lv_font_tiny5_8 : &lv_font_tiny_6;
  th->base.font_normal = back ? &lv_font_ark_regular_10 : &lv_font_tiny5_8;
  th->base.font_large = back ? &lv_font_ark_regular_10 : &lv_font_ark_numerals_regular_10;
  // A style must be initialised before its first setter, and also if no setter follows, since
  // apply may still add it to an object.
  for (lv_style_t& s : th->styles) lv_style_init(&s);
  if (back)
    back_styles(th);
  else
    front_styles(th);
  return &th->base;
}

}  // namespace

void lv_theme_tavo_add_classes(const ThemeTavoClass* given, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A role out of range is skipped, so it cannot write past the slots. Objects made earlier keep
    // the styles they have, because the slots are read only when an object is created.
    if (given[i].role < ThemeTavoRoleCount) classes[given[i].role] = given[i].class_p;
  }
}

lv_theme_t* lv_theme_back_alloc(lv_display_t* disp) { return theme_alloc(disp, true); }
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp) { return theme_alloc(disp, false); }

// Takes only a theme from the two functions above, since it casts back to Theme.
void lv_theme_tavo_free(lv_theme_t* theme) {
  auto* th = reinterpret_cast<Theme*>(theme);
  // Each style owns a separately allocated property list, which has to go before the block that
  // holds the styles.
  for (lv_style_t& s : th->styles) lv_style_reset(&s);
  lv_free(th);
}
