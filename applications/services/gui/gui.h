// The GUI service: owns the graphics library, its two displays and their
// layers, and feeds input events to the layers.
//
// How it works. The thread "Gui" initialises the library, creates the front
// (72 x 16 RGB888) and back (160 x 80 L8) displays, each with one full-frame
// buffer in direct mode, and gives every display four layer roots (System,
// Top, Main, Bottom). Its event loop ticks every 8 ms and runs the library's
// timers; each display's refresh timer (16 ms) renders what changed and the
// flush hands the whole frame to that display's service. Input events arrive
// from "input_events" in the input service's thread and are only queued;
// the GUI thread drains the queue with the library's lock held and walks the
// layers System, Top, Main, Bottom: first the widgets on the layer's roots
// (front, then back), then, if none consumed the event, the layer's
// callbacks, newest first. The first layer that consumed the event ends the
// walk.
//
// Every other thread creates, changes or deletes objects only between
// gui_lock and gui_unlock. Layer callbacks and widget input feeds run in the
// GUI thread with the lock already held and must not take it again. A
// thread holding the lock must never wait for the front display service:
// the flush waits for it with the lock held.
#pragma once

#include <cstdint>

#include "input/input.h"

#define RECORD_GUI "gui"

typedef enum : uint8_t {
  GuiDisplayIdFront = 0,
  GuiDisplayIdBack = 1,
  GuiDisplayIdMax = 2,
} GuiDisplayId;

// Also the order in which input reaches the layers.
typedef enum : uint8_t {
  GuiLayerIdSystem = 0,
  GuiLayerIdTop = 1,
  GuiLayerIdMain = 2,
  GuiLayerIdBottom = 3,
  GuiLayerIdMax = 4,
} GuiLayerId;

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

// True when the callback consumed the event (lower layers never see it).
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

inline constexpr uint32_t kGuiFrontWidth = 72;
inline constexpr uint32_t kGuiFrontHeight = 16;
inline constexpr uint32_t kGuiFrontFrameSize = kGuiFrontWidth * kGuiFrontHeight * 3;  // RGB888
inline constexpr uint32_t kGuiBackWidth = 160;
inline constexpr uint32_t kGuiBackHeight = 80;
inline constexpr uint32_t kGuiBackFrameSize = kGuiBackWidth * kGuiBackHeight;  // L8
// The status bar's column on the right of the back display stays out of
// the Main layer.
inline constexpr uint32_t kGuiBackStatusBarWidth = 12;
inline constexpr uint32_t kGuiTickMs = 8;

// The service thread "Gui"; never returns.
int32_t gui_srv(void* context);

// The library's lock: plain, not recursive.
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer);
// The layer's root on that display: the parent of an application's screens.
// Roots live for ever; what an application puts on them it deletes itself.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display);

// The newest callback is called first. A callback already on this layer
// stops the system ("Gui: Callback already registered").
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Removes the first entry with this callback; an absent one is ignored.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// The display's frame as last rendered (kGuiFrontFrameSize bytes RGB888 or
// kGuiBackFrameSize bytes L8). Copy it under gui_lock.
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display);
