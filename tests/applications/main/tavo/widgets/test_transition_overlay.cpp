// The hand-over between two screens of the front display: the frozen old
// picture, the colour fade or the blended mask, the press of the picture,
// and the preset table the screens choose from, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_app/widgets/transition_overlay/transition_overlay.h"
#include "tavo/tavo_presets/tavo_presets.h"
#include "tavo_assets.h"
#include "widget_fixture.h"

namespace {

using tavo_assets::anim_file;
using tavo_assets::put;

constexpr uint32_t kOrange = 0xFF8000;
constexpr uint32_t kGreen = 0x00C000;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}
constexpr Rgb rgb(uint32_t hex) { return Rgb{uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex)}; }

class TransitionOverlayTest : public WidgetStorageTest {
 protected:
  // Mask files are read from the card.
  void with_card(std::function<void(Screens)> body) {
    with_displays([&](Screens s) {
      lv_storage_driver_init();
      body(s);
    });
  }
  // The application's set-up: a window for the screens, the overlay above
  // it pressing the window.
  struct Stage {
    Widget* window;
    TransitionOverlay* overlay;
  };
  Stage stage(Widget* front) {
    Widget* window = widget_alloc(front);
    TransitionOverlay* overlay = transition_overlay_alloc(front);
    transition_overlay_set_pressed_widget(overlay, window);
    return Stage{window, overlay};
  }
  // A screen: one box of the colour at x, 24 wide, full height.
  static Widget* screen(Widget* window, int32_t x, uint32_t color) {
    Widget* box = widget_alloc(window);
    widget_set_size(box, 24, 16);
    widget_set_pos(box, x, 0);
    widget_set_background_color(box, color_hex_to_rgb(color), 1.0f);
    return box;
  }
  Rgb pixel(int32_t x, int32_t y) {
    refresh();
    const uint8_t* p = &front_frame()[size_t(y * 72 + x) * 3];
    return Rgb{p[2], p[1], p[0]};
  }
  // Hands over from an orange box on the left to a green one on the right.
  void hand_over(Stage st, const TransitionOverlayPreset& preset) {
    Widget* old_box = screen(st.window, 0, kOrange);
    refresh();
    transition_overlay_set_preset(st.overlay, &preset);
    transition_overlay_show(st.overlay);
    widget_free(old_box);
    screen(st.window, 48, kGreen);
    transition_overlay_start(st.overlay);
  }
  // Runs until the pixel's colour changes; returns the time that took.
  uint32_t until_changes(int32_t x, int32_t y, uint32_t limit_ms) {
    Rgb first = pixel(x, y);
    for (uint32_t t = 1; t <= limit_ms; ++t) {
      run_for(1);
      if (!(pixel(x, y) == first)) return t;
    }
    return limit_ms + 1;
  }
};

TEST_F(TransitionOverlayTest, ANewOverlayIsHiddenAndFillsItsParent) {
  with_displays([&](Screens s) {
    TransitionOverlay* o = transition_overlay_alloc(s.front);
    EXPECT_STREQ(lv_obj_get_class(&o->base.base)->name, "widget-transition-overlay");
    EXPECT_FALSE(widget_is_visible(&o->base));
    refresh();
    EXPECT_EQ(widget_get_width(&o->base), 72);
    EXPECT_EQ(widget_get_height(&o->base), 16);
    // snap, colour, mask: the mask on top.
    EXPECT_EQ(lv_obj_get_child(&o->base.base, 0), &o->snap->base.base);
    EXPECT_EQ(lv_obj_get_child(&o->base.base, 1), o->color);
    EXPECT_EQ(lv_obj_get_child(&o->base.base, 2), &o->mask->base.base);
    transition_overlay_free(o);
  });
}

// The old picture darkens to black within 200 ms, then the new screen
// comes up from black within 200 ms more.
TEST_F(TransitionOverlayTest, TheDefaultFadesToBlackAndBackIn200msEach) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    hand_over(st, tavo_transitions[TavoTransitionTypeDefault]);
    EXPECT_EQ(pixel(4, 8), rgb(kOrange));  // the frozen picture, not the new screen
    EXPECT_EQ(pixel(60, 8), rgb(0));
    run_for(100);
    Rgb mid = pixel(4, 8);
    EXPECT_GT(mid.r, 40);
    EXPECT_LT(mid.r, 220);
    expect_front("transition_default_out_front");
    run_for(100 + 16);  // covered, whichever frame of the library's timer ends it
    EXPECT_EQ(pixel(4, 8), rgb(0));
    EXPECT_EQ(pixel(60, 8), rgb(0));
    EXPECT_FALSE(widget_is_visible(&st.overlay->snap->base));
    run_for(100);
    EXPECT_EQ(pixel(4, 8), rgb(0));  // the old screen is gone for good
    Rgb rising = pixel(60, 8);
    EXPECT_GT(rising.g, 20);
    EXPECT_LT(rising.g, 180);
    expect_front("transition_default_in_front");
    run_for(100 + 16);
    EXPECT_EQ(pixel(60, 8), rgb(kGreen));
    EXPECT_FALSE(widget_is_visible(&st.overlay->base));
    EXPECT_TRUE(widget_is_visible(&st.overlay->snap->base));  // ready for the next one
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

// Timings measured at the pixels: the fade covers within in_ms and is gone
// within in_ms + out_ms, give or take one frame of the library's timer.
TEST_F(TransitionOverlayTest, TheFadeKeepsThePresetsTimings) {
  const TransitionOverlayTimings cases[] = {{200, 200}, {50, 300}, {400, 100}};
  with_card([&](Screens s) {
    for (TransitionOverlayTimings t : cases) {
      SCOPED_TRACE(std::to_string(t.in_ms) + "/" + std::to_string(t.out_ms));
      Stage st = stage(s.front);
      TransitionOverlayPreset preset = tavo_transitions[TavoTransitionTypeDefault];
      preset.timings = t;
      hand_over(st, preset);
      uint32_t start = kova_get_tick();
      while (widget_is_visible(&st.overlay->snap->base) && kova_get_tick() - start < 2000) run_for(1);
      uint32_t covered = kova_get_tick() - start;
      EXPECT_GE(covered + 16, t.in_ms);
      EXPECT_LE(covered, t.in_ms + 16);
      while (widget_is_visible(&st.overlay->base) && kova_get_tick() - start < 2000) run_for(1);
      uint32_t done = kova_get_tick() - start;
      EXPECT_GE(done + 16, t.in_ms + t.out_ms);
      EXPECT_LE(done, t.in_ms + t.out_ms + 32);
      EXPECT_EQ(pixel(60, 8), rgb(kGreen));
      transition_overlay_free(st.overlay);
      widget_free(st.window);
    }
  });
}

// The Select mask (a blue glow, frames darkening over 1 s) is added over
// the picture; after 100 ms the new screen lies under it, while picture
// and window sink 3 pixels and are back within 200 ms.
TEST_F(TransitionOverlayTest, TheSelectMaskIsAddedAndThePicturePressed) {
  with_card([&](Screens s) {
    const TransitionOverlayPreset& select = tavo_transitions[TavoTransitionTypeSelect];
    ASSERT_TRUE(put(select.file_path, anim_file(10, 10, 72, 16, {0x000080, 0x000060, 0x000040, 0x000020})));
    Stage st = stage(s.front);
    hand_over(st, select);
    EXPECT_TRUE(widget_is_visible(&st.overlay->mask->base));
    EXPECT_EQ(lv_obj_get_style_blend_mode(&st.overlay->mask->base.base, LV_PART_MAIN), LV_BLEND_MODE_ADDITIVE);
    run_for(50);
    EXPECT_EQ(pixel(4, 8), (Rgb{0xFF, 0x80, 0x80}));  // orange plus the first frame's blue
    EXPECT_EQ(lv_obj_get_y(&st.window->base), lv_obj_get_y(&st.overlay->snap->base.base));
    run_for(50 + 16);
    EXPECT_FALSE(widget_is_visible(&st.overlay->snap->base));
    EXPECT_EQ(lv_obj_get_y(&st.window->base), 3);
    EXPECT_EQ(pixel(4, 5), rgb(0x000080));  // only the mask where the old box was
    expect_front("transition_select_front");
    run_for(100 + 16);
    EXPECT_EQ(lv_obj_get_y(&st.window->base), 0);
    EXPECT_EQ(lv_obj_get_y(&st.overlay->snap->base.base), 0);
    Rgb lit = pixel(60, 8);  // the mask plays on over the new screen
    EXPECT_EQ(lit.g, 0xC0);
    EXPECT_GE(lit.b, 0x20);
    EXPECT_LE(lit.b, 0x60);
    EXPECT_TRUE(widget_is_visible(&st.overlay->base));
    run_for(900);  // 1132 ms in all
    EXPECT_FALSE(widget_is_visible(&st.overlay->base));
    EXPECT_EQ(pixel(60, 8), rgb(kGreen));
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

TEST_F(TransitionOverlayTest, StartingAnOverlayNeverShownDoesNothing) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    screen(st.window, 0, kOrange);
    transition_overlay_set_preset(st.overlay, &tavo_transitions[TavoTransitionTypeDefault]);
    transition_overlay_start(st.overlay);
    EXPECT_EQ(lv_anim_count_running(), 0u);
    EXPECT_FALSE(widget_is_visible(&st.overlay->base));
    run_for(300);
    EXPECT_EQ(pixel(4, 8), rgb(kOrange));
  });
}

// Shown again while it fades: the fade stops and the picture of that
// moment (the old screen half dark) is frozen anew, until started again.
TEST_F(TransitionOverlayTest, ShowingTwiceFreezesTheNewestPicture) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    hand_over(st, tavo_transitions[TavoTransitionTypeDefault]);
    run_for(100);
    Rgb mid = pixel(4, 8);
    ASSERT_LT(mid.r, 0xF0);
    transition_overlay_show(st.overlay);
    EXPECT_EQ(lv_anim_count_running(), 0u);
    EXPECT_TRUE(lv_obj_has_flag(st.overlay->color, LV_OBJ_FLAG_HIDDEN));
    EXPECT_EQ(pixel(4, 8), mid);
    run_for(300);
    EXPECT_EQ(pixel(4, 8), mid);
    EXPECT_TRUE(widget_is_visible(&st.overlay->base));
    transition_overlay_start(st.overlay);
    run_for(400 + 32);
    EXPECT_EQ(pixel(4, 8), rgb(0));
    EXPECT_EQ(pixel(60, 8), rgb(kGreen));
  });
}

TEST_F(TransitionOverlayTest, ResetPutsThePressedWidgetsBack) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    hand_over(st, tavo_transitions[TavoTransitionTypeWork]);  // no mask file: the timing alone
    EXPECT_FALSE(widget_is_visible(&st.overlay->mask->base));
    run_for(90);
    refresh();
    EXPECT_GT(lv_obj_get_y(&st.window->base), 0);
    transition_overlay_reset(st.overlay);
    refresh();
    EXPECT_EQ(lv_obj_get_y(&st.window->base), 0);
    EXPECT_EQ(lv_obj_get_y(&st.overlay->snap->base.base), 0);
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

TEST_F(TransitionOverlayTest, AMissingMaskFileStillHandsOver) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    hand_over(st, tavo_transitions[TavoTransitionTypeSkip]);
    EXPECT_NE(log().find("Failed to open file /ext/apps_assets/tavo/animations/transition_skip_72x16.anim"),
              std::string::npos);
    EXPECT_EQ(pixel(60, 8), rgb(0));  // frozen, no load-error icon
    run_for(250 + 16);
    EXPECT_EQ(pixel(60, 8), rgb(kGreen));
    run_for(250 + 16);
    EXPECT_FALSE(widget_is_visible(&st.overlay->base));
  });
}

TEST_F(TransitionOverlayTest, AColourMayMultiply) {
  with_card([&](Screens s) {
    Stage st = stage(s.front);
    TransitionOverlayPreset preset = tavo_transitions[TavoTransitionTypeDefault];
    preset.blend_mode = TransitionOverlayBlendModeMultiply;
    preset.color = Color{0, 0, 255};  // red only: multiplied, the green box goes dark
    hand_over(st, preset);
    EXPECT_EQ(lv_obj_get_style_blend_mode(st.overlay->color, LV_PART_MAIN), LV_BLEND_MODE_MULTIPLY);
    run_for(300);
    Rgb c = pixel(60, 8);
    EXPECT_EQ(c.r, 0);
    EXPECT_LT(c.g, 0xC0);
  });
}

// Misuse stops the system.
struct DeathCase {
  const char* name;
  TransitionOverlayType type;
  TransitionOverlayBlendMode blend;
  const char* message;
};

TEST_F(TransitionOverlayTest, BlendModesATypeCannotUseStopTheSystem) {
  const DeathCase cases[] = {
      {"normal mask", TransitionOverlayTypeMask, TransitionOverlayBlendModeNormal, "Fatal Error"},
      {"unknown mask", TransitionOverlayTypeMask, TransitionOverlayBlendModeMax, "Fatal Error"},
      {"unknown colour", TransitionOverlayTypeColor, TransitionOverlayBlendModeMax, "Fatal Error"},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          log_to_stderr();
          with_card([&](Screens s) {
            Stage st = stage(s.front);
            TransitionOverlayPreset preset =
                tavo_transitions[c.type == TransitionOverlayTypeMask ? TavoTransitionTypeSelect
                                                                     : TavoTransitionTypeDefault];
            preset.blend_mode = c.blend;
            transition_overlay_set_preset(st.overlay, &preset);
            transition_overlay_show(st.overlay);
            transition_overlay_start(st.overlay);
          });
        },
        ::testing::ExitedWithCode(86), c.message);
  }
}

TEST_F(TransitionOverlayTest, NullArgumentsStopTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens) { transition_overlay_show(nullptr); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { transition_overlay_set_preset(transition_overlay_alloc(s.front), nullptr); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

// ---- The presets -------------------------------------------------------------

TEST(TavoTransitions, TheEightPresetsInTypeOrder) {
  struct Row {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend;
    uint32_t in_ms, out_ms;
    TransitionOverlayEffect effect;
    const char* file;  // null: the black fade
  };
  const auto kMask = TransitionOverlayTypeMask;
  const auto kAdd = TransitionOverlayBlendModeAdd;
  const auto kPress = TransitionOverlayEffectPress;
  const auto kNone = TransitionOverlayEffectNone;
  const Row rows[TavoTransitionTypeMax] = {
      {TransitionOverlayTypeColor, TransitionOverlayBlendModeNormal, 200, 200, kNone, nullptr},
      {kMask, TransitionOverlayBlendModeMultiply, 340, 340, kNone, "transition_oval_72x16.anim"},
      {kMask, kAdd, 250, 250, kNone, "transition_skip_72x16.anim"},
      {kMask, kAdd, 100, 1000, kPress, "transition_select_72x16.anim"},
      {kMask, kAdd, 100, 1000, kPress, "transition_select_red_72x16.anim"},
      {kMask, kAdd, 100, 1000, kPress, "transition_select_green_72x16.anim"},
      {kMask, kAdd, 134, 1000, kNone, "transition_done_red_72x16.anim"},
      {kMask, kAdd, 134, 1000, kNone, "transition_done_green_72x16.anim"},
  };
  for (int i = 0; i < TavoTransitionTypeMax; ++i) {
    SCOPED_TRACE(i);
    const TransitionOverlayPreset& p = tavo_transitions[i];
    EXPECT_EQ(p.type, rows[i].type);
    EXPECT_EQ(p.blend_mode, rows[i].blend);
    EXPECT_EQ(p.timings.in_ms, rows[i].in_ms);
    EXPECT_EQ(p.timings.out_ms, rows[i].out_ms);
    EXPECT_EQ(p.effect, rows[i].effect);
    if (rows[i].file == nullptr) {
      EXPECT_EQ(p.color.r + p.color.g + p.color.b, 0);
    } else {
      EXPECT_EQ(std::string(p.file_path), std::string("/ext/apps_assets/tavo/animations/") + rows[i].file);
    }
  }
}

}  // namespace
