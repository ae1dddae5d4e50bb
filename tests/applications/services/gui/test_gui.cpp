// The GUI service: its layers and roots, input in layer order, and frames
// that reach both display models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "gui/modules/widget/widget.h"
#include "gui_fixture.h"
#include "log_line.h"

namespace {

// Who saw the event, in order.
std::vector<std::string> g_seen;

// What a callback gets as its context. Only the address is handed over, so a test can change
// consumes between two events and the next event already goes by the new answer.
struct Listener {
  const char* name;
  bool consumes;
};

// Notes the listener's name before giving its answer, so g_seen holds everyone who was asked,
// including those who let the event pass.
bool listener_callback(const InputEvent*, void* context) {
  auto* l = static_cast<Listener*>(context);
  g_seen.push_back(l->name);
  return l->consumes;
}
// The same behaviour at another address. A layer tells its callbacks apart by function pointer and
// refuses one it already has, so two listeners on one layer need two functions.
bool second_callback(const InputEvent* event, void* context) { return listener_callback(event, context); }

// Widgets carry their Listener in the object's user data.
bool widget_listener(Widget* widget, const InputEvent* event) {
  // Widgets and layer callbacks write to the same list, which lets a test check the order between
  // the two kinds.
  return listener_callback(event, lv_obj_get_user_data(&widget->base));
}

// Creates LVGL objects, so the caller holds the GUI lock. New children go to the end of the
// parent's list, which makes the order of creation the order of feeding.
Widget* listening_widget(Widget* parent, Listener* listener) {
  Widget* w = widget_alloc(parent);
  lv_obj_set_user_data(&w->base, listener);
  widget_set_input_feed_callback(w, widget_listener);
  return w;
}

// A kind of the applications' own, derived from the base class.
// clang-format off
const lv_obj_class_t test_kind_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, "widget-test-kind", 0, 0, LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Widget), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};

// The widget returned belongs to the GUI: tests hang children on it and leave the root itself
// alone.
Widget* root(Gui* gui, GuiLayerId layer, GuiDisplayId display) {
  return gui_layer_get_root_widget(gui_get_layer(gui, layer), display);
}
// clang-format on

TEST_F(GuiTest, TheRootsOfEachLayerAndDisplay) {
  with_gui([](Gui* gui, Input*) {
    gui_lock(gui);
    Widget* back_main = root(gui, GuiLayerIdMain, GuiDisplayIdBack);
    Widget* back_system = root(gui, GuiLayerIdSystem, GuiDisplayIdBack);
    for (uint32_t layer = 0; layer < GuiLayerIdMax; ++layer) {
      for (uint32_t display = 0; display < GuiDisplayIdMax; ++display) {
        // Sizes are worked out lazily in LVGL, so each root is laid out before its width and
        // position are read.
        lv_obj_update_layout(&root(gui, GuiLayerId(layer), GuiDisplayId(display))->base);
      }
    }
    // The Main root on the back display is 12 pixels narrower than the display (160 - 148). As it
    // starts at x 0, the free strip is on the right; the System root below covers the full width.
    EXPECT_EQ(lv_obj_get_width(&back_main->base), 148);
    EXPECT_EQ(lv_obj_get_height(&back_main->base), 80);
    EXPECT_EQ(lv_obj_get_x(&back_main->base), 0);
    EXPECT_EQ(lv_obj_get_width(&back_system->base), 160);
    EXPECT_EQ(lv_obj_get_width(&root(gui, GuiLayerIdMain, GuiDisplayIdFront)->base), 72);
    EXPECT_EQ(lv_obj_get_height(&root(gui, GuiLayerIdTop, GuiDisplayIdFront)->base), 16);
    for (uint32_t layer = 0; layer < GuiLayerIdMax; ++layer) {
      for (uint32_t display = 0; display < GuiDisplayIdMax; ++display) {
        lv_obj_t* r = &root(gui, GuiLayerId(layer), GuiDisplayId(display))->base;
        // LVGL makes plain objects scrollable by default, so the flag has to be cleared on each
        // root.
        EXPECT_FALSE(lv_obj_has_flag(r, LV_OBJ_FLAG_SCROLLABLE)) << layer << " " << display;
      }
    }
    // The front display is the library's default.
    lv_display_t* front = lv_obj_get_display(&root(gui, GuiLayerIdMain, GuiDisplayIdFront)->base);
    EXPECT_EQ(lv_display_get_default(), front);
    EXPECT_EQ(lv_display_get_color_format(front), LV_COLOR_FORMAT_RGB888);
    lv_display_t* back = lv_obj_get_display(&back_main->base);
    EXPECT_EQ(lv_display_get_color_format(back), LV_COLOR_FORMAT_L8);
    // Main is a child of the active screen, while Bottom, Top and System are LVGL's own layers of
    // the display. LVGL draws those in the fixed order bottom, screen, top, system, so the
    // stacking needs no code of its own.
    EXPECT_EQ(lv_obj_get_parent(&back_main->base), lv_display_get_screen_active(back));
    EXPECT_EQ(&back_system->base, lv_display_get_layer_sys(back));
    EXPECT_EQ(&root(gui, GuiLayerIdBottom, GuiDisplayIdBack)->base, lv_display_get_layer_bottom(back));
    EXPECT_EQ(&root(gui, GuiLayerIdTop, GuiDisplayIdBack)->base, lv_display_get_layer_top(back));
    gui_unlock(gui);
  });
}

TEST_F(GuiTest, AShortOkConsumedByTheSystemLayerNeverReachesTheMainLayer) {
  with_gui([](Gui* gui, Input* input) {
    Listener system{"system", true}, main_cb{"main callback", true}, main_widget{"main widget", true};
    gui_lock(gui);
    // The widget would consume too, so its absence from the first result shows that the System
    // layer stopped the event before Main.
    listening_widget(root(gui, GuiLayerIdMain, GuiDisplayIdFront), &main_widget);
    gui_unlock(gui);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), listener_callback, &system);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), second_callback, &main_cb);
    // A real key: Press, Short and Release, each stopped at the System layer.
    input_key_toggle(input, InputKeyOk);
    // Gives the input and GUI threads time to pass on all three events before the list is read.
    kova_delay_ms(5);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"system", "system", "system"}));
    g_seen.clear();
    gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdSystem), listener_callback);
    publish(InputKeyOk, InputTypeShort);
    // Widgets before callbacks: the Main widget consumes it.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"main widget"}));
  });
}

TEST_F(GuiTest, BothCallbacksOfALayerRunNewestFirstAndTheEventStopsThere) {
  with_gui([](Gui* gui, Input*) {
    // The newer callback declines and the older one consumes, so the walk has to go through both
    // and end before the Bottom layer.
    Listener older{"older", true}, newer{"newer", false}, below{"bottom", true};
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), listener_callback, &older);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), second_callback, &newer);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), listener_callback, &below);
    publish(InputKeyBack, InputTypeShort);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"newer", "older"}));
    // Nobody consumes above: the walk goes on down to the Bottom layer.
    older.consumes = false;
    g_seen.clear();
    publish(InputKeyBack, InputTypeShort);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"newer", "older", "bottom"}));
    // An absent callback is ignored; a removed one is no longer called.
    gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdSystem), listener_callback);
    // Removal goes by function pointer alone, so this takes out the newer listener and leaves the
    // older one.
    gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdTop), second_callback);
    g_seen.clear();
    publish(InputKeyBack, InputTypeShort);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"older", "bottom"}));
  });
}

// A callback that removes itself and an older one while the event goes
// round: the removed one is not called, nothing breaks.
GuiLayer* g_layer;
// Runs first, being the newest. By the time the walk would come to second_callback it is gone from
// the layer. The context still points to the test's own Listener, so it can be used after the
// removal.
bool removing_callback(const InputEvent* event, void* context) {
  gui_layer_remove_input_callback(g_layer, removing_callback);
  gui_layer_remove_input_callback(g_layer, second_callback);
  return listener_callback(event, context);
}

TEST_F(GuiTest, ACallbackMayRemoveCallbacksWhileTheEventGoesRound) {
  with_gui([](Gui* gui, Input*) {
    Listener oldest{"oldest", false}, older{"older", false}, newest{"newest", false};
    g_layer = gui_get_layer(gui, GuiLayerIdMain);
    gui_layer_add_input_callback(g_layer, listener_callback, &oldest);
    gui_layer_add_input_callback(g_layer, second_callback, &older);
    gui_layer_add_input_callback(g_layer, removing_callback, &newest);
    publish(InputKeyOk, InputTypeShort);
    // The older listener is missing although it was registered when the event came in, and the
    // walk still finds its way to the oldest.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"newest", "oldest"}));
    g_seen.clear();
    publish(InputKeyOk, InputTypeShort);
    // Both removals last: the second event meets only the callback that was left.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"oldest"}));
  });
}

TEST_F(GuiTest, EveryWidgetOnARootIsFedAndOtherObjectsAreSkipped) {
  with_gui([](Gui* gui, Input*) {
    // The first widget consumes, yet the others are still expected in the list. A widget's answer
    // does not keep the event from the other widgets of the layer; it only decides whether the
    // callbacks are asked.
    Listener first{"first", true}, second{"second", false}, back{"back", false}, kind{"kind", false},
        callback{"callback", true};
    gui_lock(gui);
    Widget* front_main = root(gui, GuiLayerIdMain, GuiDisplayIdFront);
    listening_widget(front_main, &first);
    lv_label_create(&front_main->base);  // a plain label: not a widget
    listening_widget(front_main, &second);
    // Its class is not the widget class itself but has it as base, so the feed must accept derived
    // classes and not just an exact match.
    Widget* derived = widget_object_alloc(&test_kind_lvgl_class, front_main);
    lv_obj_set_user_data(&derived->base, &kind);
    widget_set_input_feed_callback(derived, widget_listener);
    listening_widget(root(gui, GuiLayerIdMain, GuiDisplayIdBack), &back);
    gui_unlock(gui);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), listener_callback, &callback);
    publish(InputKeyStart, InputTypeShort);
    // Front before back; the widgets consumed, so the layer's callback is not asked.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"first", "second", "kind", "back"}));
  });
}

TEST_F(GuiTest, AHiddenWidgetOnARootIsNotFed) {
  with_gui([](Gui* gui, Input*) {
    // The hidden widget would consume the event, so the callback can be reached only if the widget
    // was really passed over.
    Listener hidden{"hidden", true}, callback{"callback", false};
    gui_lock(gui);
    widget_set_visible(listening_widget(root(gui, GuiLayerIdTop, GuiDisplayIdBack), &hidden), false);
    gui_unlock(gui);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), listener_callback, &callback);
    publish(InputKeyUp, InputTypeShort);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"callback"}));
  });
}

TEST_F(GuiTest, ACallbackMayBeOnTwoLayers) {
  with_gui([](Gui* gui, Input*) {
    // Must not consume, or the event would end at Top and the second registration would never
    // show.
    Listener l{"twice", false};
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), listener_callback, &l);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), listener_callback, &l);
    publish(InputKeyOk, InputTypeShort);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"twice", "twice"}));
  });
}

TEST_F(GuiTest, AddingACallbackTwiceToOneLayerStopsTheSystem) {
  // The body runs in a child process, because the failed check ends the whole process. The
  // expected message is matched against that child's stderr, which is why the log is sent there
  // first.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_gui([](Gui* gui, Input*) {
          static Listener l{"twice", false};
          gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), listener_callback, &l);
          // The first registration is accepted; this one, with the same function on the same
          // layer, is the one that stops the system.
          gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), listener_callback, &l);
        });
      },
      ::testing::ExitedWithCode(86), "Gui: Callback already registered");
}

// Where feeds and callbacks run: the GUI thread, with the lock held.
std::vector<std::string> g_where;
void note_where() {
  // Tries the lock without waiting; a refusal means that it is held. This relies on the lock
  // refusing its own holder too: with a recursive lock the GUI thread would get in again and
  // report unlocked.
  const bool lock_free = lv_lock_timeout(0) == LV_RESULT_OK;
  // A lock won by the try is given back at once, or the probe itself would change what it
  // measures.
  if (lock_free) lv_unlock();
  g_where.push_back(std::string(kova_thread_get_name(kova_thread_get_current_id())) +
                    (lock_free ? " unlocked" : " locked"));
}
bool where_callback(const InputEvent*, void*) {
  note_where();
  return false;
}
// Returns false so that the event goes on from the widget to the layer's callback, and both places
// leave an entry.
bool where_feed(Widget*, const InputEvent*) {
  note_where();
  return false;
}

TEST_F(GuiTest, FeedsAndCallbacksRunInTheGuiThreadWithTheLockHeld) {
  with_gui([](Gui* gui, Input*) {
    gui_lock(gui);
    widget_set_input_feed_callback(widget_alloc(root(gui, GuiLayerIdBottom, GuiDisplayIdBack)), where_feed);
    gui_unlock(gui);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), where_callback, nullptr);
    publish(InputKeyOk, InputTypeLong);
    EXPECT_EQ(g_where, (std::vector<std::string>{"Gui locked", "Gui locked"}));
  });
}

// The flush sends the GUI's own frame buffer and nothing else.
TEST_F(GuiTest, AFlushOfAForeignBufferStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_gui([](Gui* gui, Input*) {
          // Static because the display keeps the pointer after this body returns. It has the size
          // of a whole front frame, so the only thing wrong with it is its address.
          static uint8_t foreign[kGuiFrontFrameSize];
          gui_lock(gui);
          lv_obj_t* screen = &root(gui, GuiLayerIdMain, GuiDisplayIdFront)->base;
          lv_display_set_buffers(lv_obj_get_display(screen), foreign, nullptr, sizeof foreign,
                                 LV_DISPLAY_RENDER_MODE_DIRECT);
          // Without a dirty area the library would have nothing to render and the flush would not
          // be called.
          lv_obj_invalidate(screen);
          gui_unlock(gui);
          // The lock is free by now, so the GUI thread can refresh and run into the check before
          // the body ends.
          kova_delay_ms(50);
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed: px_map == display->draw_buffer");
}

TEST_F(GuiTest, MisuseStopsTheSystem) {
  struct Case {
    const char* name;
    void (*call)(Gui*);
  };
  // The Max values are one past the last valid id, the smallest number out of range. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  const Case cases[] = {
      {"layer out of range", [](Gui* gui) { gui_get_layer(gui, GuiLayerIdMax); }},
      {"display out of range",
       [](Gui* gui) { gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdMax); }},
      {"null gui", [](Gui*) { gui_get_layer(nullptr, GuiLayerIdMain); }},
      {"null layer", [](Gui*) { gui_layer_add_input_callback(nullptr, listener_callback, nullptr); }},
      {"null callback",
       [](Gui* gui) { gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), nullptr, nullptr); }},
      {"frame of no display", [](Gui* gui) { gui_display_get_frame_buffer(gui, GuiDisplayIdMax); }},
  };
  for (const Case& c : cases) {
    // Every case gets a child process of its own, since each one ends the process it runs in. The
    // name tells which case failed.
    EXPECT_EXIT(
        {
          log_to_stderr();
          with_gui([&](Gui* gui, Input*) { c.call(gui); });
        },
        ::testing::ExitedWithCode(86), "kova_check failed")
        << c.name;
  }
}

// The input service only waits for room in the GUI's queue, never for the
// lock: it goes on publishing while another thread holds the lock, and
// the GUI sees every event once the lock is free.
TEST_F(GuiTest, TheInputServiceNeverWaitsForTheLock) {
  with_gui([](Gui* gui, Input* input) {
    Listener l{"seen", false};
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), listener_callback, &l);
    gui_lock(gui);
    // Each toggle gives Press, Short and Release, so four make 12. They have to fit in the GUI's
    // queue: if it filled up, the input thread would wait for room and could not answer the
    // request below.
    for (int i = 0; i < 4; ++i) {  // 12 events
      input_key_toggle(input, InputKeyOk);
      kova_delay_ms(1);
    }
    // The input thread is free: it answers a request of its own.
    EXPECT_EQ(input_get_absolute_state(input).buttons, 0);
    // Safe to expect while the lock is held here: the GUI thread needs it to call the listener, so
    // the events are still waiting.
    EXPECT_TRUE(g_seen.empty());
    gui_unlock(gui);
    kova_delay_ms(5);
    EXPECT_EQ(g_seen.size(), 12u);
  });
}

// What a widget draws reaches the LED matrix and the panel within a tick
// and a refresh.
TEST_F(GuiTest, FramesReachBothDisplays) {
  with_gui([](Gui* gui, Input*) {
    // Lets the first frames go out, so that the black picture below is one the GUI has sent.
    kova_delay_ms(50);
    LedMatrixModel* matrix = host_board_front_display();
    Ssd1320Model* panel = host_board_back_display();
    // Turns the brightness from 0..100 into 0..65535, rounding down: 50 would give 32767. With
    // this scale the model's image can be compared with the bytes of the frame.
    const uint32_t scale = front_display_get_brightness(kFrontDisplayBrightnessAuto, 0) * 65535u / 100u;
    EXPECT_EQ(led_matrix_model_image(matrix, scale), std::vector<uint8_t>(kGuiFrontFrameSize, 0));

    gui_lock(gui);
    Widget* front = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
    widget_set_size(front, 4, 2);
    widget_set_pos(front, 10, 3);
    // The bytes of a Color stand in the order blue, green, red, so the last one is the red.
    widget_set_background_color(front, Color{0x00, 0x00, 0xFF}, 1.0f);  // red
    Widget* back = widget_alloc(root(gui, GuiLayerIdSystem, GuiDisplayIdBack));
    widget_set_size(back, 6, 5);
    widget_set_pos(back, 150, 70);
    widget_set_background_color(back, Color{0xFF, 0xFF, 0xFF}, 1.0f);
    gui_unlock(gui);
    // The wait comes after the unlock, because the GUI thread cannot render while this thread
    // holds the lock.
    kova_delay_ms(8 + 16 + 10);

    std::vector<uint8_t> image = led_matrix_model_image(matrix, scale);
    // Three bytes a pixel, in rows of 72, with red last: pixel (10, 3) is at (3 * 72 + 10) * 3 + 2
    // = 680.
    auto pixel = [&](int x, int y) { return image[size_t(y * 72 + x) * 3 + 2]; };  // the red byte
    EXPECT_EQ(pixel(10, 3), 0xFF);
    // The box covers x 10 to 13 and y 3 to 4. This is its last pixel; the next two checks look one
    // step past its right and lower edges.
    EXPECT_EQ(pixel(13, 4), 0xFF);
    EXPECT_EQ(pixel(14, 4), 0);
    EXPECT_EQ(pixel(10, 5), 0);
    // The panel shows 16 greys, so the full 0xFF of the frame arrives as 15. The box covers x 150
    // to 155 and y 70 to 74.
    EXPECT_EQ(ssd1320_model_pixel(panel, 150, 70), 15);
    EXPECT_EQ(ssd1320_model_pixel(panel, 155, 74), 15);
    EXPECT_EQ(ssd1320_model_pixel(panel, 149, 70), 0);
    // The frame buffers hold what was sent.
    gui_lock(gui);
    // One byte a pixel here, in rows of 160, so the index needs no factor of three.
    EXPECT_EQ(gui_display_get_frame_buffer(gui, GuiDisplayIdBack)[70 * 160 + 150], 0xFF);
    EXPECT_EQ(gui_display_get_frame_buffer(gui, GuiDisplayIdFront)[(3 * 72 + 10) * 3 + 2], 0xFF);
    gui_unlock(gui);
  });
}

// Two areas drawn in one refresh leave as one frame with both, not as a
// frame per area; a refresh that draws what the displays show already
// sends nothing to either.
TEST_F(GuiTest, ARefreshSendsOneWholeFrameAndNoneWhenNothingChanged) {
  with_gui([](Gui* gui, Input*) {
    kova_delay_ms(50);
    LedMatrixModel* matrix = host_board_front_display();
    Ssd1320Model* panel = host_board_back_display();
    const uint32_t scale = front_display_get_brightness(kFrontDisplayBrightnessAuto, 0) * 65535u / 100u;
    Widget* front[2];
    Widget* back[2];
    gui_lock(gui);
    for (int i = 0; i < 2; ++i) {
      front[i] = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
      widget_set_size(front[i], 4, 2);
      // The boxes stand at x 2 and 62, far apart on purpose. LVGL joins two dirty areas when the
      // joined one is smaller than both together; here it would be 64 x 2 = 128 pixels against 16,
      // so they stay two.
      widget_set_pos(front[i], 2 + 60 * i, 3);
      back[i] = widget_alloc(root(gui, GuiLayerIdSystem, GuiDisplayIdBack));
      widget_set_size(back[i], 4, 4);
      widget_set_pos(back[i], 2 + 140 * i, 60);
    }
    gui_unlock(gui);
    // The frames caused by creating the widgets must be out before the counting starts.
    kova_delay_ms(50);
    // The first turn changes the colours and expects one frame; the second sets the same colours
    // again and expects none.
    for (size_t sends : {1u, 0u}) {
      SCOPED_TRACE(sends == 1 ? "a change" : "the same again");
      // The matrix model counts up from its start, so only the difference counts; the panel's
      // command list is simply emptied.
      const size_t transfers = led_matrix_model_transfers(matrix);
      ssd1320_model_clear_commands(panel);
      gui_lock(gui);
      for (int i = 0; i < 2; ++i) {
        widget_set_background_color(front[i], Color{0x00, 0x00, 0xFF}, 1.0f);  // red
        widget_set_background_color(back[i], Color{0xFF, 0xFF, 0xFF}, 1.0f);
        // Marks the boxes dirty by hand, so that the second turn really draws them again. The
        // missing frame then comes from comparing the pictures, not from having nothing to draw.
        lv_obj_invalidate(&front[i]->base);
        lv_obj_invalidate(&back[i]->base);
      }
      gui_unlock(gui);
      kova_delay_ms(8 + 16 + 30);
      EXPECT_EQ(led_matrix_model_transfers(matrix) - transfers, sends);
      // One frame takes 6 commands; a frame for each area would give 12, and 2 transfers on the
      // matrix.
      EXPECT_EQ(ssd1320_model_commands(panel).size(), 6 * sends);  // a frame's window
      const std::vector<uint8_t> image = led_matrix_model_image(matrix, scale);
      EXPECT_EQ(image[(3 * 72 + 2) * 3 + 2], 0xFF);
      // The second front box starts at x 2 + 60 = 62, so one transfer carried both boxes.
      EXPECT_EQ(image[(3 * 72 + 62) * 3 + 2], 0xFF);
      EXPECT_EQ(ssd1320_model_pixel(panel, 2, 60), 15);
      // The last pixel of the second back box, which covers x 142 to 145 and y 60 to 63.
      EXPECT_EQ(ssd1320_model_pixel(panel, 145, 63), 15);
    }
  });
}

TEST_F(GuiTest, TheLibrarysLogLinesGoOutUnderTheGuiTag) {
  with_gui([this](Gui* gui, Input*) {
    gui_lock(gui);
    // The message has no line end of its own; the expected line below shows that one is added.
    lv_log_add(LV_LOG_LEVEL_WARN, "a warning %d", 1);
    lv_log_add(LV_LOG_LEVEL_TRACE, "a trace");
    gui_unlock(gui);
    EXPECT_NE(log().find(log_line('W', "Gui", "[Warn] a warning 1\r\n")), std::string::npos) << log();
    // A trace goes out with the letter D, while its text keeps the library's own level name.
    EXPECT_NE(log().find(log_line('D', "Gui", "[Trace] a trace\r\n")), std::string::npos);
  });
}

}  // namespace
