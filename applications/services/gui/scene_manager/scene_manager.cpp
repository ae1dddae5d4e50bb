/*
 * Runs an application's scenes as a stack of ids and calls their enter, exit and event handlers.
 * The transitions share one pattern: exit_current while the old scene is still on top, then the
 * change to the stack, then enter for the new top. Events go through send to the top scene alone,
 * and an unconsumed Back turns into a step to the previous scene. The per-scene data blocks live
 * from alloc to free, whatever the stack does.
 */
#include "gui/scene_manager/scene_manager.h"

#include <cstdlib>
#include <vector>

#include "kova/core/check.h"

struct SceneManager {
  SceneArray scenes;
  std::vector<SceneData> scene_data;  // one per scene; null when its data_size is 0
  uint32_t scene_count;
  // An id may appear more than once; all its entries share the one data block of that scene.
  std::vector<uint32_t> scene_id_stack;  // the last is the current scene
  void* context;
};

namespace {

SceneManager* checked(SceneManager* manager) {
  kova_check(manager != nullptr);
  return manager;
}

// Turns an id into its record and stops on an id out of range or a null table entry, so callers
// need no checks of their own.
const Scene* scene(SceneManager* manager, uint32_t scene_id) {
  kova_check(scene_id < manager->scene_count);
  const Scene* s = manager->scenes[scene_id];
  kova_check(s != nullptr);
  return s;
}

uint32_t top(SceneManager* manager) {
  kova_check(!manager->scene_id_stack.empty());
  return manager->scene_id_stack.back();
}

// Handlers may call the manager again: nothing here holds a reference into
// the stack across a call.
void enter(SceneManager* manager, uint32_t scene_id) {
  const Scene* s = scene(manager, scene_id);
  if (s->enter_callback != nullptr) s->enter_callback(manager->context);
}

// Called before the stack changes, so the exit handler still gets its own scene's id and data from
// the manager.
void exit_current(SceneManager* manager) {
  const Scene* s = scene(manager, top(manager));
  if (s->exit_callback != nullptr) s->exit_callback(manager->context);
}

bool send(SceneManager* manager, SceneManagerEventType type, uint32_t value) {
  // Tested first because top() treats an empty stack as an error, while an event without a scene
  // is merely not consumed.
  if (manager->scene_id_stack.empty()) return false;
  const Scene* s = scene(manager, top(manager));
  if (s->event_callback == nullptr) return false;
  const SceneManagerEvent event{type, value};
  return s->event_callback(&event, manager->context);
}

}  // namespace

SceneManager* scene_manager_alloc(SceneArray scenes, uint32_t scene_count, void* context) {
  kova_check(scenes != nullptr);
  kova_check(scene_count > 0);
  auto* manager = new SceneManager{scenes, {}, scene_count, {}, context};
  manager->scene_data.resize(scene_count, nullptr);
  for (uint32_t id = 0; id < scene_count; ++id) {
    // Looking up every id here also makes a null table entry fail at alloc and not at the first
    // transition.
    const Scene* s = scene(manager, id);
    if (s->data_size > 0) manager->scene_data[id] = calloc(1, s->data_size);  // fresh heap blocks are zero
    kova_check(s->data_size == 0 || manager->scene_data[id] != nullptr);
  }
  return manager;
}

void scene_manager_free(SceneManager* manager) {
  checked(manager);
  // Must come before the blocks are freed, as the exit handler may still use its data. Scenes
  // below the top get no call here.
  if (!manager->scene_id_stack.empty()) exit_current(manager);
  manager->scene_id_stack.clear();
  for (SceneData data : manager->scene_data) free(data);
  delete manager;
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
  checked(manager);
  scene(manager, scene_id);  // checked before anything changes
  if (!manager->scene_id_stack.empty()) exit_current(manager);
  manager->scene_id_stack.push_back(scene_id);
  enter(manager, scene_id);
}

// From [0, 2], scene 2 exits, 0 is entered and the result is true. From [0], scene 0 still exits,
// but nothing is entered and the result is false.
bool scene_manager_previous_scene(SceneManager* manager) {
  checked(manager);
  if (manager->scene_id_stack.empty()) return false;
  exit_current(manager);
  manager->scene_id_stack.pop_back();
  if (manager->scene_id_stack.empty()) return false;
  enter(manager, top(manager));
  return true;
}

bool scene_manager_handle_back_event(SceneManager* manager) {
  checked(manager);
  if (send(manager, SceneManagerEventTypeBack, 0)) return true;
  return scene_manager_previous_scene(manager);
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event) {
  checked(manager);
  return send(manager, SceneManagerEventTypeCustom, event);
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
  checked(manager);
  scene(manager, scene_id);
  if (manager->scene_id_stack.empty()) return false;
  exit_current(manager);
  std::vector<uint32_t>& stack = manager->scene_id_stack;
  stack.pop_back();
  // One past the index of the match, hence also the new stack size. Going to 1 from [1, 2, 1, 3]:
  // 3 is popped, found stays 3 because stack[2] is 1, and [1, 2, 1] remains.
  size_t found = stack.size();
  while (found > 0 && stack[found - 1] != scene_id) --found;
  // An id that is not there is the caller's error.
  kova_check(found > 0);
  // The found entry stays on top; the scenes above it leave without exit.
  stack.resize(found);
  enter(manager, scene_id);
  return true;
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
  checked(manager);
  scene(manager, scene_id);
  if (manager->scene_id_stack.empty()) return false;
  exit_current(manager);
  // The exit handler may have emptied the stack through a nested call, and back() on an empty
  // vector is undefined.
  kova_check(!manager->scene_id_stack.empty());
  manager->scene_id_stack.back() = scene_id;
  enter(manager, scene_id);
  return true;
}

uint32_t scene_manager_get_current_scene_id(SceneManager* manager) {
  checked(manager);
  return top(manager);
}

// Null when the current scene's data_size is 0. The manager owns the block and frees it in
// scene_manager_free.
SceneData scene_manager_get_current_scene_data(SceneManager* manager) {
  checked(manager);
  return manager->scene_data[top(manager)];
}
