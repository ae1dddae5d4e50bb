// The desktop's overlay on the System layer of the front display: a black
// fade that covers the screen while the application changes, and a mask
// animation that uncovers it once the next one has started.
#pragma once

#include <cstdint>

#include "gui/gui.h"

#define DESKTOP_MASK_ANIMATION "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"

typedef enum : uint8_t {
  DesktopOverlayTransitionTypeUp = 0,
  DesktopOverlayTransitionTypeDown = 1,
  DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

typedef struct DesktopOverlay DesktopOverlay;

// Both take gui_lock themselves.
DesktopOverlay* desktop_overlay_alloc(Gui* gui);
void desktop_overlay_free(DesktopOverlay* overlay);
// Up and Down fade to black in 100 ms; None only marks the overlay shown.
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
// Up and Down play their half of the mask animation once; None just hides.
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
bool desktop_overlay_is_show_requested(const DesktopOverlay* overlay);
