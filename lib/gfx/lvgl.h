// A small graphics library of our own offering the subset of LVGL 9's
// interface that the user interface uses, under LVGL's names: objects with
// classes, styles, flex layout, events, focus groups, timers, animations,
// displays with four layers, a software renderer and file-system drivers.
//
// How it works. Objects form trees under the roots of each display (bottom
// layer, screens, top layer, system layer). Setters change local styles and
// mark the layout dirty; the display's refresh timer (16 ms) brings sizes and
// positions up to date, then renders every invalidated area of the frame,
// drawing the four roots in that order: each object draws itself on the
// DRAW_MAIN event of its class (the base class draws background and border)
// and its visible children clipped to its box. Drawing calls queue tasks on
// the layer; the draw thread "swdraw" runs them (inline when the operating
// system layer has no threads), into the display's one full-frame buffer,
// in integer arithmetic only. The flush callback then gets the frame once
// per refreshed area. Timers and animations run from lv_timer_handler on the
// tick source the program sets; everything runs under the library's lock.
//
// One header per module; programs include this one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lv_anim.h"
#include "lv_area.h"
#include "lv_bar.h"
#include "lv_canvas.h"
#include "lv_color.h"
#include "lv_display.h"
#include "lv_draw.h"
#include "lv_event.h"
#include "lv_font.h"
#include "lv_fs.h"
#include "lv_group.h"
#include "lv_image.h"
#include "lv_image_dsc.h"
#include "lv_image_file.h"
#include "lv_init.h"
#include "lv_label.h"
#include "lv_layout.h"
#include "lv_log.h"
#include "lv_mem.h"
#include "lv_obj.h"
#include "lv_obj_class.h"
#include "lv_obj_pos.h"
#include "lv_obj_scroll.h"
#include "lv_obj_style.h"
#include "lv_os_ops.h"
#include "lv_qrcode.h"
#include "lv_style.h"
#include "lv_text.h"
#include "lv_theme.h"
#include "lv_tick.h"
#include "lv_timer.h"
#include "lv_types.h"
