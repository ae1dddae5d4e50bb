// The screens and keys the radio packet-error-rate tests share. Back
// display, main layer: the settings list (y 15, height 65) and the hidden
// status label (y 20, height 50); top layer: the title at (10, 0); front:
// the lab-test picture, centred.
//
// Keys (main layer, after the list): from Idle a Short Back asks to exit
// and a Long Start to start (state Starting); while Running a Short Back
// or a Long Start asks to stop. While the state is not Idle every key is
// consumed, so the list does not move. Requests are the event loop's
// custom events; the state is the owner's to move on.
#pragma once

#include <atomic>
#include <cstdint>

#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/label/label.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "kova/core/event_loop.h"

typedef enum : uint8_t {
  PerTestStateIdle = 0,
  PerTestStateStarting = 1,
  PerTestStateRunning = 2,
  PerTestStateStopping = 3,
} PerTestState;

enum : uint32_t {
  PerTestEventExit = 1,
  PerTestEventStart = 2,
  PerTestEventStop = 4,
};

typedef struct {
  Gui* gui;
  KovaEventLoop* event_loop;
  std::atomic<PerTestState> state;
  Image* front_image;
  Label* title;
  VarItemList* list;
  Label* status;
} PerTestScreen;

// Opens the GUI record and builds the screens; the list is empty.
void per_test_screen_alloc(PerTestScreen* screen, KovaEventLoop* event_loop, const char* title);
void per_test_screen_free(PerTestScreen* screen);
// The status label instead of the list, or the list again.
void per_test_screen_show_status(PerTestScreen* screen, bool status);
void per_test_screen_set_status(PerTestScreen* screen, const char* text);
