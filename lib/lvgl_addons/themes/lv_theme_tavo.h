// The firmware's two themes. Back: grey text on black, focused rows
// inverted; fonts tiny5_8, ark_regular_10, ark_regular_10. Front: dim text
// on black, focused rows bright; fonts tiny_6, tiny5_8,
// ark_numerals_regular_10. Objects are styled by their exact class: the
// plain object, the bar, and the firmware's widget classes, which sit above
// the themes and are handed in by the modules that define them
// (lv_theme_tavo_add_classes) before their first object is made. Free a
// theme only after the objects that use its styles.
#pragma once

#include <cstddef>

#include "lvgl.h"

// The part a widget class plays in the look, one class each.
typedef enum {
  ThemeTavoRoleWidget,
  ThemeTavoRoleLabel,
  ThemeTavoRoleMenu,
  ThemeTavoRoleMenuItem,
  ThemeTavoRoleMenuIcon,
  ThemeTavoRoleMenuSublabel,
  ThemeTavoRoleMenuArrow,
  ThemeTavoRoleSubmenu,
  ThemeTavoRoleSubmenuItem,
  ThemeTavoRoleSubmenuCursor,
  ThemeTavoRoleVarItemList,
  ThemeTavoRoleVarItem,
  ThemeTavoRoleVarItemEditor,
  ThemeTavoRoleVarItemCursor,
  ThemeTavoRoleVarItemArrow,
  ThemeTavoRoleTimerCard,
  ThemeTavoRoleTimerLabel,
  ThemeTavoRoleTitleCard,
  ThemeTavoRoleTitleCardLabel,
  ThemeTavoRoleAnimTitleCard,
  ThemeTavoRoleQrCode,
  ThemeTavoRoleProgressBar,
  ThemeTavoRoleProgressBarFill,
  ThemeTavoRoleSliderView,
  ThemeTavoRoleSliderViewBar,
  ThemeTavoRoleSliderViewImage,
  ThemeTavoRoleSliderViewTextContainer,
  ThemeTavoRoleSliderViewArrowLabel,
  ThemeTavoRoleStatusView,
  ThemeTavoRoleStatusViewIcon,
  ThemeTavoRoleStatusViewHeader,
  ThemeTavoRoleStatusViewAdditionalText,
  ThemeTavoRoleCount,
} ThemeTavoRole;

typedef struct {
  ThemeTavoRole role;
  const lv_obj_class_t* class_p;
} ThemeTavoClass;

// Both themes style objects of each class as its role from now on (a later
// class of the same role takes its place). Call it under the library's lock.
void lv_theme_tavo_add_classes(const ThemeTavoClass* classes, size_t count);
template <size_t N>
void lv_theme_tavo_add_classes(const ThemeTavoClass (&classes)[N]) {
  lv_theme_tavo_add_classes(classes, N);
}

lv_theme_t* lv_theme_back_alloc(lv_display_t* disp);
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp);
void lv_theme_tavo_free(lv_theme_t* theme);
