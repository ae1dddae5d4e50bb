// The custom status's four screens: the scene table and each screen's data
// block (from the scene manager). Handlers run in the application thread
// with the application as context; input callbacks in the GUI thread.
#pragma once

#include "custom/custom_i.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/menu/menu.h"
#include "gui/scene_manager/scene_manager.h"
#include "status_app/widgets/anim_menu/anim_menu.h"
#include "status_app/widgets/timer_indicator/timer_indicator.h"

extern const Scene* const custom_scenes[CustomAppSceneIdMax];

typedef enum : uint32_t {
  CustomSceneStartMenuIndexStart = 0,
  CustomSceneStartMenuIndexSetup = 1,
  CustomSceneStartMenuIndexMax = 2,
} CustomSceneStartMenuIndex;

typedef enum : uint32_t {
  CustomSceneSetupMenuIndexTheme = 0,
  CustomSceneSetupMenuIndexMax = 1,
} CustomSceneSetupMenuIndex;

using CustomSceneStart = StatusAppSceneStart;

typedef struct {
  FlexLayout* front_flex;
  TimerIndicator* timer_indicator;
} CustomSceneTimer;

typedef struct {
  Menu* front_menu;
  Menu* back_menu;
} CustomSceneSetup;

using CustomSceneSetupTheme = StatusAppSceneSetupTheme;
