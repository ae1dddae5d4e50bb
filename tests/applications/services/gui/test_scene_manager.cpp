// The scene manager: the order of handlers in every transition, the stack
// and the scenes' data blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "gui/scene_manager/scene_manager.h"

namespace {

// "enter 1", "exit 0", "event 1 back" ... in the order called.
struct Journal {
  std::vector<std::string> lines;
  // What each scene's event callback answers.
  bool answers[4] = {false, false, false, false};
};

// A Scene holds plain function pointers and the manager hands the same context to all its scenes,
// so the id is fixed in the functions at compile time. kId indexes `answers` and so stays below 4.
template <int kId>
struct Handlers {
  static void on_enter(void* context) {
    static_cast<Journal*>(context)->lines.push_back("enter " + std::to_string(kId));
  }
  static void on_exit(void* context) { static_cast<Journal*>(context)->lines.push_back("exit " + std::to_string(kId)); }
  static bool on_event(const SceneManagerEvent* event, void* context) {
    auto* j = static_cast<Journal*>(context);
    j->lines.push_back("event " + std::to_string(kId) + " " +
                       (event->type == SceneManagerEventTypeBack ? "back" : "custom " + std::to_string(event->event)));
    return j->answers[kId];
  }
  static constexpr Scene scene(size_t data_size) { return Scene{on_enter, on_exit, on_event, data_size}; }
};

constexpr Scene kScene0 = Handlers<0>::scene(0);
constexpr Scene kScene1 = Handlers<1>::scene(16);
constexpr Scene kScene2 = Handlers<2>::scene(0);
constexpr Scene kScene3 = Handlers<3>::scene(4);
// The manager's scene ids are positions in this table. Keeping position and kId equal makes the
// numbers in the journal the ids passed to the manager.
constexpr const Scene* kScenes[] = {&kScene0, &kScene1, &kScene2, &kScene3};

using Lines = std::vector<std::string>;

class SceneManagerTest : public CoreTest {
 protected:
  // `body` runs in a firmware thread with a fresh manager over kScenes.
  void with_manager(std::function<void(SceneManager*, Journal&)> body) {
    run_thread([&] {
      // Declared before the manager and alive until after the free, because scene_manager_free()
      // still calls the current scene's exit handler, which writes here.
      Journal journal;
      SceneManager* manager = scene_manager_alloc(kScenes, 4, &journal);
      body(manager, journal);
      scene_manager_free(manager);
    });
  }

  // Builds a stack bottom first, so {0, 1, 2, 3} leaves 3 current, then drops the lines that
  // building it produced. `j` must be the manager's context.
  static void push(SceneManager* m, Journal& j, std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) scene_manager_next_scene(m, id);
    j.lines.clear();
  }
};

TEST_F(SceneManagerTest, BackLeavesScenesUntilTheStackIsEmpty) {
  with_manager([](SceneManager* m, Journal& j) {
    EXPECT_TRUE(j.lines.empty());  // alloc calls nothing
    scene_manager_next_scene(m, 0);
    scene_manager_next_scene(m, 1);
    EXPECT_EQ(j.lines, (Lines{"enter 0", "exit 0", "enter 1"}));
    j.lines.clear();
    // answers[1] is false, so scene 1 declines and the manager leaves it. The result is true
    // because scene 0 remains to be entered, not because a handler consumed the event.
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    EXPECT_EQ(j.lines, (Lines{"event 1 back", "exit 1", "enter 0"}));
    j.lines.clear();
    // The bottom scene still exits, but nothing is entered and the result is false: a caller
    // learns from it that no scene is left.
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_EQ(j.lines, (Lines{"event 0 back", "exit 0"}));
    j.lines.clear();
    // Empty: nothing is called.
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_FALSE(scene_manager_previous_scene(m));
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 7));
    EXPECT_TRUE(j.lines.empty());
  });
}

TEST_F(SceneManagerTest, AConsumedBackKeepsTheScene) {
  with_manager([](SceneManager* m, Journal& j) {
    push(m, j, {0, 2});
    j.answers[2] = true;
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    EXPECT_EQ(j.lines, (Lines{"event 2 back"}));
    EXPECT_EQ(scene_manager_get_current_scene_id(m), 2u);
    // A custom event has no default action. Its result is the handler's own answer, and the scene
    // stays either way.
    EXPECT_TRUE(scene_manager_handle_custom_event(m, 42));
    j.answers[2] = false;
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 43));
    EXPECT_EQ(j.lines, (Lines{"event 2 back", "event 2 custom 42", "event 2 custom 43"}));
  });
}

TEST_F(SceneManagerTest, SearchGoesBackToTheNearestEntryAndOnlyTheCurrentSceneExits) {
  struct Case {
    std::initializer_list<uint32_t> stack;
    uint32_t search;
    Lines calls;
    uint32_t depth_after;
  };
  // The search starts below the current scene and takes the nearest match. In {0, 1, 0} the
  // current 0 is passed over and the bottom one found, leaving depth 1; in {2, 0, 2, 1} the upper
  // 2 wins, leaving 3. Scenes dropped in between log nothing, since they exited when they were
  // covered.
  const Case cases[] = {
      {{0, 1, 2, 3}, 1, {"exit 3", "enter 1"}, 2},
      {{0, 1, 0}, 0, {"exit 0", "enter 0"}, 1},
      {{2, 0, 2, 1}, 2, {"exit 1", "enter 2"}, 3},
  };
  for (const Case& c : cases) {
    with_manager([&](SceneManager* m, Journal& j) {
      push(m, j, c.stack);
      EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, c.search));
      EXPECT_EQ(j.lines, c.calls);
      EXPECT_EQ(scene_manager_get_current_scene_id(m), c.search);
      // The depth: pop until empty.
      uint32_t depth = 1;
      while (scene_manager_previous_scene(m)) ++depth;
      // The pop that empties the stack returns false and is not counted, so counting starts at 1:
      // three entries give two true pops and a depth of 3.
      EXPECT_EQ(depth, c.depth_after);
    });
  }
}

TEST_F(SceneManagerTest, ReplaceKeepsTheDepth) {
  with_manager([](SceneManager* m, Journal& j) {
    push(m, j, {0, 1});
    EXPECT_TRUE(scene_manager_replace_current_scene(m, 2));
    EXPECT_EQ(j.lines, (Lines{"exit 1", "enter 2"}));
    j.lines.clear();
    // Scene 0 lies directly below scene 2. Had the replacement been pushed on top instead, scene 1
    // would be entered here.
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_EQ(j.lines, (Lines{"exit 2", "enter 0"}));
  });
}

TEST_F(SceneManagerTest, ReplaceAndSearchOnAnEmptyStackCallNothing) {
  with_manager([](SceneManager* m, Journal& j) {
    EXPECT_FALSE(scene_manager_replace_current_scene(m, 2));
    // An empty stack makes the search return false; on a stack that has scenes, a missing id stops
    // the system instead, as the last test shows.
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, 0));
    EXPECT_TRUE(j.lines.empty());
  });
}

TEST_F(SceneManagerTest, DataBlocksStartZeroAndKeepTheirContentsAcrossExitAndEnter) {
  with_manager([](SceneManager* m, Journal& j) {
    push(m, j, {1});
    auto* data = static_cast<uint8_t*>(scene_manager_get_current_scene_data(m));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 16), std::vector<uint8_t>(16, 0));
    std::memset(data, 0xA5, 16);
    scene_manager_next_scene(m, 0);
    EXPECT_EQ(scene_manager_get_current_scene_data(m), nullptr);  // data_size 0
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_EQ(scene_manager_get_current_scene_data(m), data);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 16), std::vector<uint8_t>(16, 0xA5));
  });
}

TEST_F(SceneManagerTest, FreeLetsTheCurrentSceneExit) {
  run_thread([] {
    Journal j;
    SceneManager* m = scene_manager_alloc(kScenes, 4, &j);
    scene_manager_next_scene(m, 0);
    scene_manager_next_scene(m, 3);
    j.lines.clear();
    // Scene 0 exited when scene 3 covered it, so freeing must not call its exit a second time.
    scene_manager_free(m);
    EXPECT_EQ(j.lines, (Lines{"exit 3"}));
  });
}

// A handler that moves on at once: its transition nests inside the first.
SceneManager* g_nested_manager;
// The context is the Journal, so the manager has to come from the global, which must be set before
// scene 0 is first entered.
void enter_and_replace(void* context) {
  static_cast<Journal*>(context)->lines.push_back("enter 0, replacing");
  scene_manager_replace_current_scene(g_nested_manager, 2);
}
constexpr Scene kReplacing = {enter_and_replace, Handlers<0>::on_exit, Handlers<0>::on_event, 0};
constexpr const Scene* kNestedScenes[] = {&kReplacing, &kScene1, &kScene2};

TEST_F(SceneManagerTest, AnEnterCallbackMayReplaceItsOwnScene) {
  run_thread([] {
    Journal j;
    g_nested_manager = scene_manager_alloc(kNestedScenes, 3, &j);
    scene_manager_next_scene(g_nested_manager, 1);
    scene_manager_next_scene(g_nested_manager, 0);
    // Scene 0's exit and scene 2's enter run inside scene 0's enter callback, before the outer
    // next_scene call returns. That outer call must not make scene 0 current again afterwards.
    EXPECT_EQ(j.lines, (Lines{"enter 1", "exit 1", "enter 0, replacing", "exit 0", "enter 2"}));
    EXPECT_EQ(scene_manager_get_current_scene_id(g_nested_manager), 2u);
    j.lines.clear();
    EXPECT_TRUE(scene_manager_previous_scene(g_nested_manager));
    EXPECT_EQ(j.lines, (Lines{"exit 2", "enter 1"}));
    scene_manager_free(g_nested_manager);
  });
}

TEST_F(SceneManagerTest, MisuseStopsTheSystem) {
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"null table", [] { scene_manager_alloc(nullptr, 1, nullptr); }},
      {"no scenes", [] { scene_manager_alloc(kScenes, 0, nullptr); }},
      {"null manager", [] { scene_manager_next_scene(nullptr, 0); }},
      {"id out of range", [] { scene_manager_next_scene(scene_manager_alloc(kScenes, 4, nullptr), 4); }},
      {"id of an empty stack", [] { scene_manager_get_current_scene_id(scene_manager_alloc(kScenes, 4, nullptr)); }},
      {"data of an empty stack",
       [] { scene_manager_get_current_scene_data(scene_manager_alloc(kScenes, 4, nullptr)); }},
  };
  for (const Case& c : cases) {
    // EXPECT_EXIT runs the block in a child process, so the stop ends the child and the loop goes
    // on. The pattern is matched against stderr, so the log has to go there first.
    EXPECT_EXIT(
        {
          log_to_stderr();
          run_thread(c.call);
        },
        ::testing::ExitedWithCode(86), "kova_check failed")
        << c.name;
  }
}

// The current scene leaves first; then the missing id stops the system.
void loud_exit(void*) { std::fprintf(stderr, "the current scene exits\n"); }
constexpr Scene kLoud = {nullptr, loud_exit, nullptr, 0};
constexpr const Scene* kLoudScenes[] = {&kScene0, &kLoud};

TEST_F(SceneManagerTest, SearchingForAnIdThatIsNotOnTheStackStopsTheSystemAfterTheExit) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          static Journal j;
          SceneManager* m = scene_manager_alloc(kLoudScenes, 2, &j);
          scene_manager_next_scene(m, 0);
          scene_manager_next_scene(m, 1);
          // Id 1 is on the stack, but only as the current scene, which the search skips. Below it
          // lies just scene 0, so nothing is found.
          scene_manager_search_and_switch_to_previous_scene(m, 1);
        });
      },
      ::testing::ExitedWithCode(86), "the current scene exits.*kova_check failed: found > 0");
}

}  // namespace
