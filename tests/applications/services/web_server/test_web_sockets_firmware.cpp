// The input and screen WebSockets on the whole firmware in virtual time,
// with python3-websockets as the client through the forwarded port: keys
// sent over the input socket reach an application of the test's own as
// input events, and the frames streamed are the display models' images.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor_wifi.h"
#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "free_port.h"
#include "gui/gui.h"
#include "gui/modules/widget/widget.h"
#include "host_guard.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "log_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The application: a lit square on each display that moves on Ok ----------

struct KeyApp {
  Gui* gui;
  KovaEventLoop* loop;
  Widget* squares[GuiDisplayIdMax];
  bool moved;
};

// The GUI thread: every event is logged, an Ok Short moves the squares.
bool key_app_input(const InputEvent* event, void* context) {
  auto* app = static_cast<KeyApp*>(context);
  KOVA_LOG_I("KeyApp", "%s %s", input_get_key_name(event->key), input_get_type_name(event->type));
  if (event->key == InputKeyOk && event->type == InputTypeShort) kova_event_loop_set_custom_event(app->loop, 1);
  return true;
}

void key_app_move(uint32_t, void* context) {
  auto* app = static_cast<KeyApp*>(context);
  app->moved = !app->moved;
  gui_lock(app->gui);
  widget_set_pos(app->squares[GuiDisplayIdFront], app->moved ? 40 : 3, 4);
  widget_set_background_color(app->squares[GuiDisplayIdFront],
                              app->moved ? Color{0x20, 0xC0, 0x00} : Color{0x00, 0x40, 0xF0}, 1.0f);
  widget_set_pos(app->squares[GuiDisplayIdBack], app->moved ? 90 : 10, 20);
  gui_unlock(app->gui);
}

int32_t key_app(void*) {
  KeyApp app{};
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app.loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app.loop, key_app_move, &app);
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);
  gui_lock(app.gui);
  for (uint8_t d = 0; d < GuiDisplayIdMax; d++) {
    app.squares[d] = widget_alloc(gui_layer_get_root_widget(layer, static_cast<GuiDisplayId>(d)));
    widget_set_size(app.squares[d], d == GuiDisplayIdFront ? 9 : 30, d == GuiDisplayIdFront ? 7 : 25);
    widget_set_background_color(app.squares[d],
                                d == GuiDisplayIdFront ? Color{0x00, 0x40, 0xF0} : Color{0xA0, 0xA0, 0xA0}, 1.0f);
  }
  gui_unlock(app.gui);
  key_app_move(0, &app);
  key_app_move(0, &app);  // the first position
  gui_layer_add_input_callback(layer, key_app_input, &app);
  kova_event_loop_run(app.loop);
  gui_layer_remove_input_callback(layer, key_app_input);
  kova_event_loop_free(app.loop);
  kova_record_close(RECORD_GUI);
  return 0;
}

constexpr TessandInternalApplication kKeyAppRows[] = {
    {key_app, "KeyApp", "key_app", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kKeyAppTable{kKeyAppRows, 1};

// ---- The models and the stream ---------------------------------------------------

// The stream's forms of the models' images: the front as the driver was
// handed it (the brightness is 100), the back's levels two a byte.
Bytes front_model() { return led_matrix_model_image(host_board_front_display()); }
Bytes back_model() {
  const Bytes levels = ssd1320_model_image(host_board_back_display());
  Bytes packed(levels.size() / 2);
  for (size_t i = 0; i < packed.size(); i++) packed[i] = static_cast<uint8_t>(levels[2 * i] | (levels[2 * i + 1] << 4));
  return packed;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The client: decodes each stream frame (run-length records of one pixel)
// and writes the frames before and after the keys into `out`.
constexpr const char* kClient = R"(
import asyncio, sys, websockets, urllib.request
base, out = sys.argv[1], sys.argv[2]
def decode(data, block):
    frame, i = bytearray(), 0
    while i < len(data):
        control = data[i]; i += 1
        if control & 0x80:
            n = (control & 0x7f) * block; frame += data[i:i + n]; i += n
        else:
            frame += data[i:i + block] * control; i += block
    return bytes(frame)
async def frame(ws, block):
    while not isinstance(m := await ws.recv(), bytes):
        pass
    return decode(m, block)
async def main():
    front = await websockets.connect(base + "/api/screen/ws")
    back = await websockets.connect(base + "/api/screen/ws")
    await front.send('{"display":0}')
    await back.send('{"display":1}')
    print(await front.recv(), "|", await back.recv())
    before = (await frame(front, 3), await frame(back, 2))
    print(len(before[0]), len(before[1]))
    open(out + "/front-before", "wb").write(before[0])
    open(out + "/back-before", "wb").write(before[1])
    async with websockets.connect(base + "/api/input") as keys:
        await keys.send('{"ok":1}')
        await keys.send('{"ok":1}')   # held already: nothing more
        await keys.send('{"ok":0}')
        while (await frame(front, 3)) == before[0]:
            pass
        for _ in range(3):
            after = (await frame(front, 3), await frame(back, 2))
        open(out + "/front-after", "wb").write(after[0])
        open(out + "/back-after", "wb").write(after[1])
        await keys.send('{"back":1}')  # held when the socket closes
        await asyncio.sleep(0.5)
    urllib.request.urlopen(urllib.request.Request(base.replace("ws:", "http:") + "/api/input?key=up", method="POST"))
    await asyncio.sleep(0.5)
    await front.close()
    await back.close()
asyncio.run(main())
)";

class WebSocketsFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "web-sockets-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    // The network to join, access for the network's clients, a front at
    // full brightness (its model's image is then the frame it was handed).
    const std::string wifi =
        R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";
    std::string script;
    for (const auto& [path, text] :
         {std::pair<std::string, std::string>{"/ext/apps_data/wifi/settings.json", wifi},
          {"/ext/apps_data/web_server/access.json", R"({"access_mode":1,"access_key":"abcd"})"},
          {"/ext/apps_data/front_display/config.json", R"({"brightness":100})"}}) {
      script += "@2000 storage remove " + path + "\nstorage write_chunk " + path + " " + std::to_string(text.size()) +
                "\n" + text + "\n";
    }
    std::ofstream(dir_ + ".script") << script;
    CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                      " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 "
                                      "--console stdio <" +
                                      dir_ + ".script 2>&1",
                                  false);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
    std::filesystem::remove(dir_ + ".script");
  }
  std::string dir_;
};

TEST_F(WebSocketsFirmware, KeysArriveAsInputEventsAndTheStreamShowsTheModelsImages) {
  const uint16_t port = free_port();
  const std::string folder = dir_;
  static const LoaderTables tables{&kKeyAppTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, "key_app"};
  run_firmware_child(
      folder, &tables,
      [&] {
        ASSERT_TRUE(
            firmware_run_until([] { return firmware_log().find("IP: 10.0.2.15") != std::string::npos; }, 20'000))
            << firmware_log();
        std::ofstream(folder + "-client.py") << kClient;
        std::atomic<bool> done{false};
        CommandResult client;
        std::thread peer([&] {
          client = run_command(host_guard_timeout() + "/usr/bin/python3 " + folder +
                               "-client.py ws://127.0.0.1:" + std::to_string(port) + " " + folder);
          done = true;
        });
        // Every image the models show while the client runs (the status
        // bar's figures change on their own).
        // A look every 5 ms of device time sees every frame (the GUI
        // refreshes every 16 ms at most) and leaves the clock its pace.
        std::set<Bytes> fronts, backs;
        uint64_t looked_ms = 0;
        firmware_run_until(
            [&] {
              if (firmware_now_ms() >= looked_ms + 5) {
                looked_ms = firmware_now_ms();
                fronts.insert(front_model());
                backs.insert(back_model());
              }
              return done.load();
            },
            120'000);
        peer.join();
        ASSERT_EQ(client.status, 0) << client.output << firmware_log();
        EXPECT_EQ(client.output, "Start streaming... | Start streaming...\n3456 6400\n");
        // Each frame streamed is an image the models showed, and the key
        // changed both.
        for (const char* name : {"front-before", "front-after"})
          EXPECT_EQ(fronts.count(read_bytes(folder + "/" + name)), 1u) << name;
        for (const char* name : {"back-before", "back-after"})
          EXPECT_EQ(backs.count(read_bytes(folder + "/" + name)), 1u) << name;
        EXPECT_NE(read_bytes(folder + "/front-before"), read_bytes(folder + "/front-after"));
        EXPECT_NE(read_bytes(folder + "/back-before"), read_bytes(folder + "/back-after"));
        // Ok held once, let go: one press; Back let go by the socket's close;
        // the web's "up" is the Down key.
        const std::string& log = firmware_log();
        auto count = [&](const std::string& text) {
          size_t n = 0;
          for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
          return n;
        };
        EXPECT_EQ(count("InputKeyOk InputTypePress"), 1u) << log;
        EXPECT_EQ(count("InputKeyOk InputTypeShort"), 1u);
        EXPECT_EQ(count("InputKeyOk InputTypeRelease"), 1u);
        EXPECT_EQ(count("InputKeyBack InputTypePress"), 1u);
        EXPECT_EQ(count("InputKeyBack InputTypeRelease"), 1u);
        EXPECT_EQ(count("InputKeyDown InputTypeShort"), 1u);
        EXPECT_EQ(count("InputKeyUp "), 0u);
        EXPECT_NE(log.find(log_line('I', "HttpInput", "WS close")), std::string::npos);
        EXPECT_EQ(log.find("CRASH"), std::string::npos);
      },
      [port] {
        HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
        wifi.forwards.push_back({port, 80});
        host_coprocessor_wifi_configure(wifi);
      });
  std::filesystem::remove(dir_ + "-client.py");
}

}  // namespace
