// The canvas application on the GUI service: who owns it, what its
// elements show on both displays, their time-outs in virtual time, and how
// it ends. Requests come from the test's thread, as the web server's would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "gfx_test_support.h"
#include "gui_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "tavo_assets.h"

namespace {

CanvasElement text(const char* id, const char* shown, uint16_t x, uint16_t y, GuiDisplayId display = GuiDisplayIdFront,
                   uint32_t timeout = 0) {
  CanvasElement e{};
  e.element_id = strdup(id);
  e.timeout = timeout;
  e.x = x;
  e.y = y;
  e.display = display;
  e.type = CanvasElementTypeText;
  e.text.text_str = strdup(shown);
  return e;
}

CanvasElement image(const char* id, const char* path, uint16_t x, uint16_t y, GuiDisplayId display,
                    uint32_t timeout = 0) {
  CanvasElement e{};
  e.element_id = strdup(id);
  e.timeout = timeout;
  e.x = x;
  e.y = y;
  e.display = display;
  e.type = CanvasElementTypeImage;
  e.image.file_path = kova_string_alloc_set_str(path);
  return e;
}

class CanvasTest : public GuiTest {
 protected:
  // The application's thread, as the loader starts it.
  static KovaThread* start_canvas() {
    KovaThread* thread = kova_thread_alloc_ex("Canvas", 2048, canvas_app, nullptr);
    kova_thread_set_appid(thread, "canvas");
    kova_thread_start(thread);
    kova_record_open(RECORD_CANVAS);  // once it runs
    kova_record_close(RECORD_CANVAS);
    return thread;
  }
  static bool running(KovaThread* thread) { return kova_thread_get_state(thread) != KovaThreadStateStopped; }
  static void end(KovaThread* thread) {
    kova_thread_join(thread);
    kova_thread_free(thread);
  }

  // One request through the record, as the web API makes it.
  static bool show(const char* app_id, CanvasElementsArray elements) {
    auto* canvas = static_cast<CanvasApp*>(kova_record_open(RECORD_CANVAS));
    const bool shown = canvas_show_elements(canvas, app_id, &elements);
    kova_record_close(RECORD_CANVAS);
    canvas_elements_clear(&elements);
    return shown;
  }

  // Lets the GUI render both displays.
  static void settle() { kova_delay_ms(8 + 2 * 16 + 10); }

  static std::vector<uint8_t> frame(Gui* gui, GuiDisplayId display) {
    gui_lock(gui);
    const uint8_t* f = gui_display_get_frame_buffer(gui, display);
    std::vector<uint8_t> copy(f, f + (display == GuiDisplayIdFront ? kGuiFrontFrameSize : kGuiBackFrameSize));
    gui_unlock(gui);
    return copy;
  }
  // Lit pixels of the back display inside the box.
  static int back_lit(Gui* gui, int x, int y, int w, int h) {
    const std::vector<uint8_t> f = frame(gui, GuiDisplayIdBack);
    int lit = 0;
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) lit += f[size_t(j) * kGuiBackWidth + size_t(i)] != 0;
    }
    return lit;
  }
  static bool front_dark(Gui* gui) {
    return frame(gui, GuiDisplayIdFront) == std::vector<uint8_t>(kGuiFrontFrameSize, 0);
  }
  static bool back_dark(Gui* gui) { return back_lit(gui, 0, 0, kGuiBackWidth, kGuiBackHeight) == 0; }

  static void expect_golden(Gui* gui, GuiDisplayId display, const std::string& name) {
    gfx_test::TestDisplay shown;
    shown.w = display == GuiDisplayIdFront ? kGuiFrontWidth : kGuiBackWidth;
    shown.h = display == GuiDisplayIdFront ? kGuiFrontHeight : kGuiBackHeight;
    shown.cf = display == GuiDisplayIdFront ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8;
    shown.frame = frame(gui, display);
    gfx_test::expect_golden(name, shown);
  }
};

TEST_F(CanvasTest, TextsAndAnImageShowWhereTheyArePlacedOnBothDisplays) {
  with_gui([&](Gui* gui, Input*) {
    const std::vector<std::string> ring = {" #### ", "#    #", "#    #", "#    #", "#    #", " #### "};
    ASSERT_TRUE(tavo_assets::put("/ext/assets/demo/ring.bin", tavo_assets::bin_image(ring, 0xFFFFFF)));
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("demo", {text("hello", "HI 42", 3, 4), text("note", "Back text", 10, 20, GuiDisplayIdBack),
                              image("ring", "/ext/assets/demo/ring.bin", 100, 50, GuiDisplayIdBack)}));
    settle();
    expect_golden(gui, GuiDisplayIdFront, "canvas_front");
    expect_golden(gui, GuiDisplayIdBack, "canvas_back");
    // A missing file shows the load-error icon and the request succeeds.
    EXPECT_TRUE(show("demo", {image("ring", "/ext/assets/demo/none.bin", 100, 50, GuiDisplayIdBack)}));
    settle();
    expect_golden(gui, GuiDisplayIdBack, "canvas_back_missing_image");
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

TEST_F(CanvasTest, TheFirstApplicationOwnsTheCanvasForItsRun) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {text("x", "1", 0, 0, GuiDisplayIdBack)}));
    EXPECT_FALSE(show("b", {text("y", "2", 40, 40, GuiDisplayIdBack)}));
    EXPECT_TRUE(show("a", {text("z", "3", 80, 0, GuiDisplayIdBack)}));
    settle();
    EXPECT_GT(back_lit(gui, 0, 0, 20, 20), 0);
    EXPECT_EQ(back_lit(gui, 40, 40, 20, 20), 0);  // b's element never showed
    EXPECT_GT(back_lit(gui, 80, 0, 20, 20), 0);
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

TEST_F(CanvasTest, ATimedElementGoesAtItsLastRequestsTimeOutAndTheCanvasEndsWithIt) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {text("t", "5", 0, 0, GuiDisplayIdBack, 5)}));
    kova_delay_ms(3000);
    EXPECT_TRUE(show("a", {text("t", "5", 0, 0, GuiDisplayIdBack, 5)}));  // counts again from here
    kova_delay_ms(4950);
    EXPECT_GT(back_lit(gui, 0, 0, 20, 20), 0);
    EXPECT_TRUE(running(canvas));
    kova_delay_ms(100);
    EXPECT_FALSE(running(canvas));
    settle();
    EXPECT_TRUE(back_dark(gui));
    EXPECT_FALSE(kova_record_exists(RECORD_CANVAS));
    end(canvas);
  });
}

TEST_F(CanvasTest, ResendingMovesAnElementAndAnotherTypeFailsFromThatElementOn) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {text("t", "AB", 0, 0, GuiDisplayIdBack)}));
    EXPECT_TRUE(show("a", {text("t", "ABAB", 60, 40, GuiDisplayIdFront)}));  // keeps its display
    settle();
    EXPECT_EQ(back_lit(gui, 0, 0, 40, 20), 0);
    const int lit = back_lit(gui, 60, 40, 60, 20);
    EXPECT_GT(lit, 0);
    EXPECT_TRUE(front_dark(gui));
    EXPECT_FALSE(show("a", {text("u", "1", 0, 60, GuiDisplayIdBack), image("t", "/ext/x.bin", 0, 0, GuiDisplayIdBack),
                            text("v", "2", 120, 60, GuiDisplayIdBack)}));
    settle();
    EXPECT_GT(back_lit(gui, 0, 60, 20, 20), 0);     // before the failing element: applied
    EXPECT_EQ(back_lit(gui, 60, 40, 60, 20), lit);  // the text stays as it was
    EXPECT_EQ(back_lit(gui, 120, 60, 20, 20), 0);   // after it: not
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

TEST_F(CanvasTest, ATimeOutOfZeroKeepsAnElementThatHadOne) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {text("t", "1", 0, 0, GuiDisplayIdBack, 2)}));
    kova_delay_ms(1000);
    EXPECT_TRUE(show("a", {text("t", "1", 0, 0, GuiDisplayIdBack, 0)}));
    kova_delay_ms(10000);
    EXPECT_TRUE(running(canvas));
    EXPECT_GT(back_lit(gui, 0, 0, 20, 20), 0);
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

TEST_F(CanvasTest, ShortBackEndsTheCanvasAtOnceAndFreesEveryElement) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {text("t", "AB", 0, 0, GuiDisplayIdFront, 100), text("u", "AB", 0, 0, GuiDisplayIdBack)}));
    settle();
    EXPECT_FALSE(front_dark(gui));
    publish(InputKeyOk, InputTypeShort);
    publish(InputKeyBack, InputTypeLong);
    kova_delay_ms(10);
    EXPECT_TRUE(running(canvas));
    publish(InputKeyBack, InputTypeShort);
    kova_delay_ms(10);
    EXPECT_FALSE(running(canvas));
    settle();
    EXPECT_TRUE(front_dark(gui));
    EXPECT_TRUE(back_dark(gui));
    end(canvas);
  });
}

TEST_F(CanvasTest, AnEmptyListSucceedsAndTheCanvasStaysUntilBack) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {}));
    kova_delay_ms(30000);
    EXPECT_TRUE(running(canvas));
    EXPECT_TRUE(back_dark(gui));
    publish(InputKeyBack, InputTypeShort);
    kova_delay_ms(10);
    EXPECT_FALSE(running(canvas));
    end(canvas);
  });
}

// More timed elements in one request than the application's queue holds:
// the request neither waits for the application nor loses any time-out.
TEST_F(CanvasTest, TwentyTimedElementsInOneRequestGoInTheOrderOfTheirTimeOuts) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    CanvasElementsArray elements;
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back("e" + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
      // Cells of 32 x 20: five columns, four rows; the first to go last.
      elements.push_back(text(ids[size_t(i)].c_str(), "AB", uint16_t(i % 5 * 32), uint16_t(i / 5 * 20),
                              GuiDisplayIdBack, uint32_t(20 - i)));
    }
    EXPECT_TRUE(show("a", std::move(elements)));
    for (int second = 0; second < 20; ++second) {
      kova_delay_ms(second == 0 ? 500 : 1000);  // half a second past each time-out
      for (int i = 0; i < 20; ++i) {
        const bool shown = back_lit(gui, i % 5 * 32, i / 5 * 20, 32, 20) > 0;
        EXPECT_EQ(shown, 20 - i > second) << "element " << i << " at " << second << ".5 s";
      }
      EXPECT_TRUE(running(canvas));
    }
    kova_delay_ms(1000);
    EXPECT_FALSE(running(canvas));  // the last one has gone
    end(canvas);
  });
}

// A request that names an element whose time-out is running out as it is
// handled: the element goes, and the request's time-out is dropped, not
// read from the gone element's storage.
TEST_F(CanvasTest, ATimeOutRequestForAnElementThatWentMeanwhileIsDropped) {
  with_gui([&](Gui* gui, Input*) {
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(
        show("a", {text("gone", "AB", 0, 0, GuiDisplayIdBack, 1), text("stays", "AB", 0, 40, GuiDisplayIdBack)}));
    kova_delay_ms(990);
    // The request takes the widget list and then waits for the GUI lock
    // while the time-out fires and waits for the widget list.
    gui_lock(gui);
    KovaThread* request = kova_thread_alloc_ex(
        "Request", 2048,
        [](void*) -> int32_t { return show("a", {text("gone", "AB", 0, 0, GuiDisplayIdBack, 5)}) ? 0 : 1; }, nullptr);
    kova_thread_start(request);
    kova_delay_ms(20);
    gui_unlock(gui);
    kova_thread_join(request);
    EXPECT_EQ(kova_thread_get_return_code(request), 0);
    kova_thread_free(request);
    kova_delay_ms(100);
    EXPECT_EQ(back_lit(gui, 0, 0, 40, 20), 0);
    kova_delay_ms(6000);
    EXPECT_EQ(back_lit(gui, 0, 0, 40, 20), 0);
    EXPECT_GT(back_lit(gui, 0, 40, 40, 20), 0);
    EXPECT_TRUE(running(canvas));
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

TEST_F(CanvasTest, ARequestPastTheElementBoundFailsThere) {
  with_gui([&](Gui*, Input*) {
    KovaThread* canvas = start_canvas();
    CanvasElementsArray elements;
    std::vector<std::string> ids;
    for (size_t i = 0; i <= kCanvasMaxElements; ++i) ids.push_back("e" + std::to_string(i));
    for (size_t i = 0; i < kCanvasMaxElements; ++i) elements.push_back(text(ids[i].c_str(), "1", 0, 0));
    EXPECT_TRUE(show("a", std::move(elements)));
    EXPECT_FALSE(show("a", {text(ids[kCanvasMaxElements].c_str(), "1", 0, 0)}));
    EXPECT_TRUE(show("a", {text("e0", "2", 0, 0)}));  // an update is no new element
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

// Images from outside never exhaust the heap: the largest the graphics
// library reads, drawn again and again, is refused once room runs low, and
// a larger one shows the load-error icon.
TEST_F(CanvasTest, LargeImagesAreRefusedBeforeTheHeapRunsOut) {
  with_gui([&](Gui* gui, Input*) {
    const std::vector<std::string> largest(256, std::string(256, '#'));
    const std::vector<std::string> larger(256, std::string(257, '#'));
    ASSERT_TRUE(tavo_assets::put("/ext/assets/a/largest.bin", tavo_assets::bin_image(largest, 0xFFFFFF)));
    ASSERT_TRUE(tavo_assets::put("/ext/assets/a/larger.bin", tavo_assets::bin_image(larger, 0xFFFFFF)));
    KovaThread* canvas = start_canvas();
    EXPECT_TRUE(show("a", {image("big", "/ext/assets/a/larger.bin", 0, 0, GuiDisplayIdBack)}));
    settle();
    // The 9 x 9 icon, not the picture.
    const int icon = back_lit(gui, 0, 0, 9, 9);
    EXPECT_GT(icon, 0);
    EXPECT_LT(icon, 9 * 9);
    EXPECT_EQ(back_lit(gui, 0, 0, 148, 80), icon);
    CanvasElementsArray elements;
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back("i" + std::to_string(i));
    for (const std::string& id : ids)
      elements.push_back(image(id.c_str(), "/ext/assets/a/largest.bin", 0, 0, GuiDisplayIdBack));
    EXPECT_FALSE(show("a", std::move(elements)));
    EXPECT_TRUE(show("a", {text("t", "1", 0, 60, GuiDisplayIdBack)}));  // texts still go
    publish(InputKeyBack, InputTypeShort);
    end(canvas);
  });
}

}  // namespace
