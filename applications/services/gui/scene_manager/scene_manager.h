// The scene manager: an application's screens as a stack of scenes.
//
// How it works. The application gives a table of constant Scene records
// indexed by scene id; the manager keeps a stack of ids whose top is the
// scene on screen. Every transition calls the old top's exit callback, then
// changes the stack, then calls the new top's enter callback; a handler may
// call the manager again, which nests a transition inside the first. Custom
// events and Back go to the top scene's event callback. Each scene with a
// non-zero data_size gets a zero-filled data block at alloc that lives as
// long as the manager, so a scene finds what it left there when entered
// again. The manager draws nothing and takes no lock: it belongs to one
// application thread, and the scenes take gui_lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  SceneManagerEventTypeCustom = 0,
  SceneManagerEventTypeBack = 1,
  SceneManagerEventTypeTick = 2,  // never sent by the manager itself
} SceneManagerEventType;

typedef struct {
  SceneManagerEventType type;
  uint32_t event;  // the custom value; 0 for Back
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
// True when the scene consumed the event.
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
  SceneEnterCallback enter_callback;
  SceneExitCallback exit_callback;
  SceneEventCallback event_callback;
  size_t data_size;  // 0: no data block
} Scene;

// Indexed by scene id; not copied: it must outlive the manager.
typedef const Scene* const* SceneArray;
typedef void* SceneData;

typedef struct SceneManager SceneManager;

// A null table or a count of 0 is a programming error. No handler is called.
SceneManager* scene_manager_alloc(SceneArray scenes, uint32_t scene_count, void* context);
// Calls the current scene's exit callback, then frees everything.
void scene_manager_free(SceneManager* manager);

// Ids of scene_count or more are programming errors everywhere.
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
// False with an empty stack, and when the stack became empty (the
// application takes that as the signal to stop).
bool scene_manager_previous_scene(SceneManager* manager);
// Back to the current scene; if it does not consume it, previous_scene.
bool scene_manager_handle_back_event(SceneManager* manager);
// The current scene's answer; false with an empty stack.
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event);
// Pops the current scene (its exit callback runs), then goes back to the
// nearest `scene_id` below it: the scenes above that one leave without an
// exit callback. An id that is not on the stack stops the system. False
// only with an empty stack.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);
// Overwrites the top; false with an empty stack.
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);
// With an empty stack both are programming errors.
uint32_t scene_manager_get_current_scene_id(SceneManager* manager);
SceneData scene_manager_get_current_scene_data(SceneManager* manager);
