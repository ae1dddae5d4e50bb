// The whole firmware in virtual time with a gallery application of the
// test's own (started by the loader as the build's autorun would): four
// screens that together show every widget kind on the live views, the
// front LED matrix and the back panel. Back moves to the next screen (the
// lists take Ok and Start themselves).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/canvas/canvas.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/progress_bar/progress_bar.h"
#include "gui/modules/qr_code/qr_code.h"
#include "gui/modules/snap_image/snap_image.h"
#include "gui/modules/submenu/submenu.h"
#include "gui/modules/title_card/title_card.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "gui/scene_manager/scene_manager.h"
#include "kernel/kernel_controller.h"
#include "kova/core/event_loop.h"
#include "kova/core/record.h"
#include "loader/loader.h"
#include "lottie/lottie_animation.h"
#include "lottie_fixture.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "storage/client/storage.h"
#include "storage_files.h"

// Boots the whole firmware in a forked child, runs a four-scene application on it and judges each
// screen by the pixels in the two display models. On entry a scene makes two fresh containers and
// its builder fills them; on exit both are freed. A short Back press becomes a custom event on the
// application's loop, and only there is the scene replaced by the next one. The child's main
// thread drives virtual time, waits for each screen's check and clicks Back, while the parent only
// prepares the folder and reads the exit status.
int t52_main(void);

namespace {

// ---- The gallery: one scene per screen -------------------------------------------

constexpr uint32_t kNextScreen = 1;
// A screen has the same index in the builders, the scenes, the checks and the names. A new one
// needs an entry at the same place in each of them, because an array with too few entries is
// silently filled up with nulls.
constexpr uint32_t kScreens = 4;

// Lives on the stack of gallery_app and is the context of every gallery callback, so it must
// outlast the event loop's run. The two containers are replaced at each scene entry and are
// dangling between an exit and the next entry.
struct Gallery {
  Gui* gui;
  KovaEventLoop* loop;
  SceneManager* scenes;
  Widget* front;  // this screen's containers
  Widget* back;
};

// Both containers of a screen hang below the main layer, the same layer whose input callback
// watches for Back.
Widget* root(Gallery* g, GuiDisplayId display) {
  return gui_layer_get_root_widget(gui_get_layer(g->gui, GuiLayerIdMain), display);
}

// An animation of two solid frames, red then blue (B, G, R order).
std::string red_blue_anim() {
  // The result is a 28-byte little-endian header and two frames of 72 x 16 x 3 = 3456 bytes, 6940
  // in all. The header has to agree with this length, or the file is refused.
  std::string out;
  for (uint32_t word : {105u, 0u, 10u, 3u, 72u, 16u, 2u}) {
    for (int i = 0; i < 4; ++i) out.push_back(char(word >> (8 * i)));
  }
  for (int f = 0; f < 2; ++f) {
    // The explicit length of 3 is needed: built from the bare literal, the red pixel would end at
    // its first zero byte and come out empty.
    for (int px = 0; px < 72 * 16; ++px) out.append(f == 0 ? std::string("\0\0\xFF", 3) : std::string("\xFF\0\0", 3));
  }
  return out;
}

// The front shows the animation alone; the panel stacks the bar over the menu in a column.
void build_anim_and_menu(Gallery* g) {
  AnimImage* anim = anim_image_alloc(g->front);
  anim_image_set_source(anim, "/ext/gallery/red_blue.anim");
  FlexLayout* column = flex_layout_alloc(g->back, FlexLayoutTypeColumn);
  NavBar* bar = nav_bar_alloc(flex_layout_get_base(column));
  nav_bar_set_header_text(bar, "Gallery");
  nav_bar_push_location(bar, "Menu");
  Menu* menu = menu_alloc(flex_layout_get_base(column));
  // The bar keeps its own height and the menu takes the rest of the column.
  flex_layout_set_child_widget_grow(column, menu_get_base(menu), 1);
  menu_add_item(menu, "Wi-Fi", "On", &I_load_error_9x9, 0, nullptr, nullptr);
  menu_add_item(menu, "Sound", nullptr, &I_load_error_9x9, 1, nullptr, nullptr);
}

// The title is what the check of this screen counts on the front, and the three item rows are what
// it counts on the panel.
void build_title_and_items(Gallery* g) {
  TitleCard* card = title_card_alloc(g->front);
  title_card_set_icon(card, &I_load_error_9x9);
  title_card_set_title(card, "HELLO");
  VarItemList* list = var_item_list_alloc(g->back);
  var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 10, nullptr, nullptr);
  var_item_list_add_timebox(list, "Work", 5, 120, 5, nullptr, nullptr);
  var_item_list_add_switch(list, "Sound", nullptr, nullptr);
}

void build_drawing(Gallery* g) {
  // The canvas leaves the two lowest of the 16 rows free for the progress bar, which is placed at
  // y = 14 below.
  Canvas* canvas = canvas_alloc(g->front, 72, 14);
  canvas_set_fill_color(canvas, color_hex_to_rgb(0x00FF00));
  canvas_set_line_color(canvas, color_hex_to_rgb(0x00FF00));
  canvas_draw_begin(canvas);
  // Covers x 10 to 29 and y 2 to 9, so the check finds (20, 5) green and (5, 5) dark.
  canvas_draw_rect(canvas, 10, 2, 20, 8, true);
  canvas_draw_end(canvas);
  ProgressBar* bar = progress_bar_alloc(g->front);
  widget_set_size(progress_bar_get_base(bar), 72, 2);
  widget_set_pos_y(progress_bar_get_base(bar), 14);
  // Half of the 72 pixels is 36, so the check looks for the fill at x = 20 and for the bare bar at
  // x = 60.
  progress_bar_set_value(bar, 50);
  Submenu* sub = submenu_alloc(g->back);
  // Half of the 160-pixel panel, which leaves the right side to the QR code.
  widget_set_width(submenu_get_base(sub), 80);
  submenu_add_item(sub, "Reboot", 0, nullptr, nullptr);
  submenu_add_item(sub, "Power off", 1, nullptr, nullptr);
  QRCode* qr = qr_code_alloc(g->back);
  widget_set_align(qr_code_get_base(qr), AlignRightMid);
  qr_code_set_size(qr, 50);
  qr_code_set_data(qr, "https://tavobar.local/");
}

// Both the Lottie file and the other picture must be on the card before their screens are entered;
// gallery_app writes them first.
void build_lottie(Gallery* g) {
  LottieAnimation* lottie = lottie_animation_alloc(g->front);
  lottie_animation_set_source(lottie, "/ext/gallery/box.json");
  SnapImage* snap = snap_image_alloc(g->back);
  snap_image_capture_display(snap);  // the panel as the last screen left it
  // Made after the snapshot because LVGL draws later siblings on top; the other way round the
  // picture could cover the text.
  Label* label = label_alloc(g->back);
  label_set_text(label, "Lottie");
  widget_set_align(label_get_base(label), AlignCenter);
}

using Builder = void (*)(Gallery*);
// The position here is the scene id, since gallery_enter<N> calls entry N.
constexpr Builder kBuilders[kScreens] = {build_anim_and_menu, build_title_and_items, build_drawing, build_lottie};

// A scene callback receives nothing but the context, so the screen number is baked in as a
// template argument, giving one function per screen.
template <uint32_t N>
void gallery_enter(void* context) {
  auto* g = static_cast<Gallery*>(context);
  // LVGL is not thread-safe, so the widget tree is changed only while the GUI is locked; the lock
  // covers the containers and everything the builder adds.
  gui_lock(g->gui);
  g->front = widget_alloc(root(g, GuiDisplayIdFront));
  g->back = widget_alloc(root(g, GuiDisplayIdBack));
  kBuilders[N](g);
  gui_unlock(g->gui);
}

// The builders keep no handles to their widgets, so these can only go together with the two
// containers they were built in.
void gallery_exit(void* context) {
  auto* g = static_cast<Gallery*>(context);
  gui_lock(g->gui);
  widget_free(g->front);
  widget_free(g->back);
  gui_unlock(g->gui);
}

// Anything but the next-screen event is reported as not handled. The modulo closes the circle:
// from screen 3 the next is (3 + 1) % 4 = 0.
bool gallery_event(const SceneManagerEvent* event, void* context) {
  auto* g = static_cast<Gallery*>(context);
  if (event->type != SceneManagerEventTypeCustom || event->event != kNextScreen) return false;
  uint32_t next = (scene_manager_get_current_scene_id(g->scenes) + 1) % kScreens;
  scene_manager_replace_current_scene(g->scenes, next);
  return true;
}

// The template argument must equal the position in the array, as gallery_event computes the next
// scene from the current id.
constexpr Scene kGalleryScenes[kScreens] = {
    {gallery_enter<0>, gallery_exit, gallery_event, 0},
    {gallery_enter<1>, gallery_exit, gallery_event, 0},
    {gallery_enter<2>, gallery_exit, gallery_event, 0},
    {gallery_enter<3>, gallery_exit, gallery_event, 0},
};
constexpr const Scene* kGallerySceneTable[kScreens] = {&kGalleryScenes[0], &kGalleryScenes[1], &kGalleryScenes[2],
                                                       &kGalleryScenes[3]};

// Only notes the wish to move on; the scene is replaced later from the event loop. Long presses
// and other keys are left to the widgets by returning false.
bool gallery_input(const InputEvent* event, void* context) {
  auto* g = static_cast<Gallery*>(context);
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  kova_event_loop_set_custom_event(g->loop, kNextScreen);
  return true;
}

// The events arrive as a bit mask, so kNextScreen has to stay a single bit if further events are
// added.
void gallery_custom(uint32_t events, void* context) {
  auto* g = static_cast<Gallery*>(context);
  if (events & kNextScreen) scene_manager_handle_custom_event(g->scenes, kNextScreen);
}

int32_t gallery_app(void*) {
  // The pictures the screens play, written by the gallery itself.
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  storage_simply_mkdir(storage, "/ext/gallery");
  storage_test_put(storage, "/ext/gallery/red_blue.anim", red_blue_anim());
  storage_test_put(storage, "/ext/gallery/box.json", lottie_test_file());
  kova_record_close(RECORD_STORAGE);
  Gallery g{};
  g.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  g.loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(g.loop, gallery_custom, &g);
  g.scenes = scene_manager_alloc(kGallerySceneTable, kScreens, &g);
  scene_manager_next_scene(g.scenes, 0);
  GuiLayer* main_layer = gui_get_layer(g.gui, GuiLayerIdMain);
  // Registered only after the first scene has been entered, so a Back press finds a current scene
  // to replace.
  gui_layer_add_input_callback(main_layer, gallery_input, &g);
  kova_event_loop_run(g.loop);
  return 0;
}

// The name "gallery" is repeated in the loader tables of the test below, and the two have to match
// for the application to be started.
constexpr TessandInternalApplication kGalleryRows[] = {
    {gallery_app, "Gallery", "gallery", 8192, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kGalleryTable{kGalleryRows, 1};

// ---- What the displays show ------------------------------------------------------

constexpr int kBlue = 0, kGreen = 1, kRed = 2;  // the frame's byte order

// Only `channel` lit at (x, y) of the LED matrix.
bool front_is(int x, int y, int channel) {
  // The image holds three bytes per pixel, row after row, so a pixel starts at (y * width + x) *
  // 3.
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
  for (int c = 0; c < 3; ++c) {
    // Fails on a wrong channel that is lit as well as on the right one being dark: white is not
    // red, and neither is black.
    if ((image[at + size_t(c)] != 0) != (c == channel)) return false;
  }
  return true;
}
bool front_dark(int x, int y) {
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
  return image[at] == 0 && image[at + 1] == 0 && image[at + 2] == 0;
}
// Both corners are included, so (0, 0, 71, 15) counts the whole matrix.
int front_lit(int x0, int y0, int x1, int y1) {
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
      n += (image[at] | image[at + 1] | image[at + 2]) != 0;
    }
  }
  return n;
}
// The fill's green gradient stands out from the bar's grey.
bool front_greenish(int x, int y) {
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
  // Grey has three equal channels and fails both comparisons.
  return image[at + kGreen] > image[at + kRed] && image[at + kGreen] > image[at + kBlue];
}
bool front_grey(int x, int y) {
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
  return image[at] != 0 && image[at] == image[at + 1] && image[at + 1] == image[at + 2];
}
// Counts any brightness above zero, corners included.
int back_lit(int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) n += ssd1320_model_pixel(host_board_back_display(), x, y) != 0;
  }
  return n;
}

// Screen 0: the animation's red or blue frame over the whole matrix, the
// navigation bar and the menu rows on the panel.
bool anim_and_menu(void*) {
  // Either frame may be showing, so the opposite corner must have the colour found at (0, 0); that
  // proves one frame covers the matrix from end to end.
  return (front_is(0, 0, kRed) || front_is(0, 0, kBlue)) && front_is(71, 15, front_is(0, 0, kRed) ? kRed : kBlue) &&
         back_lit(0, 0, 147, 9) > 20 && back_lit(0, 12, 147, 40) > 40;
}
// Screen 1: the title card's white title, the item list's rows.
bool title_and_items(void*) {
  // The dark corner tells this screen from the one before it, whose animation lights that pixel in
  // both frames.
  return front_dark(0, 0) && front_lit(20, 0, 71, 15) > 20 && back_lit(0, 0, 147, 50) > 100;
}
// Screen 2: the canvas's green rectangle, the bar half filled (green over
// grey), the submenu
// on the left and the QR code on the right of the panel.
bool drawing(void*) {
  // The QR code's area is 48 x 41 = 1968 pixels. More than 300 lit shows something is there, and
  // fewer than 1800 rules out a solid block.
  return front_is(20, 5, kGreen) && front_dark(5, 5) && front_greenish(20, 15) && front_grey(60, 15) &&
         back_lit(0, 0, 60, 30) > 20 && back_lit(100, 20, 147, 60) > 300 && back_lit(100, 20, 147, 60) < 1800;
}
// Screen 3: the Lottie square in red on the matrix, the label on the panel.
bool lottie(void*) {
  bool red = false;
  // Any of the first 16 columns will do, so the exact place of the square does not matter. The
  // dark pixel at x = 40 rules out a fully red matrix.
  for (int x = 0; x < 16; ++x) red |= front_is(x, 8, kRed);
  return red && front_dark(40, 8) && back_lit(50, 30, 100, 50) > 10;
}

constexpr bool (*kScreenChecks[kScreens])(void*) = {anim_and_menu, title_and_items, drawing, lottie};
constexpr const char* kScreenNames[kScreens] = {"animation and menu", "title card and item list",
                                                "canvas, bar, submenu and QR code", "Lottie and label"};

}  // namespace

TEST(WidgetGallery, EveryWidgetShowsOnTheDisplayItIsMeantFor) {
  // The process id keeps test runs at the same time out of each other's folders.
  std::string dir = ::testing::TempDir() + "widget-gallery-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(make_firmware_folder(TAVOBAR_SIM, dir));
  // The firmware runs in a child, so its threads and global state vanish with that process and do
  // not reach other tests.
  pid_t child = fork();
  if (child == 0) {
    KernelConfig config{true, true};
    kernel_init(&config);
    HostChipConfig chip{0, -1, dir.c_str(), HostCardSdhc, 0, nullptr, nullptr};
    host_chip_configure(&chip);
    host_coprocessor_attach(nullptr);
    // Static, so the pointer handed to the loader stays valid for the firmware's threads.
    static const LoaderTables tables{&kGalleryTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT,
                                     "gallery"};
    loader_set_tables_for_tests(&tables);
    // The firmware's main gets a thread of its own because this one has to drive virtual time,
    // which may begin only once the scheduler runs.
    std::thread([] { t52_main(); }).detach();
    while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (uint32_t screen = 0; screen < kScreens; ++screen) {
      // An EXPECT lets the remaining screens be tried after a failure; the pixel counts in the
      // message tell a blank display from a wrong picture.
      EXPECT_TRUE(kernel_run_until(kScreenChecks[screen], nullptr, 20'000))
          << "screen " << screen << " (" << kScreenNames[screen] << ") never showed; lit on the front "
          << front_lit(0, 0, 71, 15) << ", on the back " << back_lit(0, 0, 159, 79) << " (left "
          << back_lit(0, 0, 60, 30) << ", right " << back_lit(100, 20, 147, 60) << ")";
      // Also clicked after the last screen, which is what brings the first one back for the check
      // below the loop.
      EXPECT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonBack));
      kernel_run_for(300);
    }
    // Round again to the first screen: the widgets were freed and made anew.
    EXPECT_TRUE(kernel_run_until(anim_and_menu, nullptr, 5'000));
    // _exit does not flush stdio, so failure messages still in the buffers would be lost without
    // this.
    std::fflush(nullptr);
    // Leaves without running static destructors under the firmware's live threads. The exit code
    // is the only way back, as the parent does not see failures recorded in the child's memory.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // After a failure the folder stays behind with the files of the run.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}
