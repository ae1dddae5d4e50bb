// The web server as a user of the simulator meets it: curl and
// python3-websockets on the host port forwarded to the device's port 80
// over the simulated Wi-Fi. The simulator runs in real time (the peers are
// real programs); the access settings are written through its console.
#include <png.h>

#include "host_guard.h"
#include "log_line.h"
#include "web_sim_fixture.h"

namespace {

TEST_F(WebServer, ANewDeviceRefusesClientsOfTheNetworkAndSavesTheDisabledMode) {
  start();
  EXPECT_EQ(curl("GET", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  EXPECT_EQ(curl("OPTIONS", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  stop();
  const CommandResult file = console("", "storage read " + kAccessFile + "\n");
  EXPECT_NE(file.output.find("\"access_mode\":\t0"), std::string::npos) << file.output;
}

TEST_F(WebServer, OpenAccessAnswersTheRoutesAndTheirErrors) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const std::string version = api_reply("200 OK", "{\"api_semver\":\"0.3.0\"}\n");
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(curl("GET", "/api/version"), version);
  EXPECT_EQ(curl("GET", "/api/version/"), version);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n" + kCors + "Content-Length: 10\r\n\r\nNot found\n";
  EXPECT_EQ(curl("POST", "/api/versionx"), bad);
  EXPECT_EQ(curl("POST", "/api/version"), bad);
  EXPECT_EQ(curl("POST", "/api/accessx"), bad);
  // A GET that no API row takes is looked up among the static files.
  EXPECT_EQ(curl("GET", "/api/versionx"), not_found);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
  EXPECT_EQ(curl("DELETE", "/api/access"), bad);
  EXPECT_EQ(curl("OPTIONS", "/api/version"), "HTTP/1.1 200 OK\r\n" + kCors + "Content-Length: 0\r\n\r\n");
  // The status, whole and by section; the uptime is the device's.
  const std::string status = curl("GET", "/api/status");
  const std::regex system(
      R"(\{"version":"[^"]*","branch":"[^"]*","build_date":"[0-9-]+","commit_hash":"[0-9a-f]+(-dirty)?","uptime":"00d 00h 00m [0-9]{2}s"\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, system)) << status;
  const std::string system_part = m.str();
  // The power section: the simulator's charger charging its battery from USB.
  const std::regex power(
      R"(\{"state":"charging","battery_charge":[0-9]{1,3},"battery_voltage":[0-9]{4},"battery_current":-?[0-9]+,"usb_voltage":[0-9]{4}\})");
  std::smatch p;
  ASSERT_TRUE(std::regex_search(status, p, power)) << status;
  EXPECT_EQ(status, api_reply("200 OK", "{\"system\":" + system_part + ",\"power\":" + p.str() +
                                            ",\"ble\":{\"state\":\"not implemented\"}}\n"));
  const std::string power_alone = curl("GET", "/api/status/power");
  ASSERT_TRUE(std::regex_search(power_alone, p, power)) << power_alone;
  EXPECT_EQ(power_alone, api_reply("200 OK", p.str() + "\n"));
  const std::string alone = curl("GET", "/api/status/system");
  ASSERT_TRUE(std::regex_search(alone, m, system)) << alone;
  EXPECT_EQ(alone, api_reply("200 OK", m.str() + "\n"));
  EXPECT_EQ(curl("GET", "/api/status/ble"), api_reply("200 OK", "{\"state\":\"not implemented\"}\n"));
  EXPECT_EQ(curl("GET", "/api/status/wifi"), not_found);  // declined; GET goes on to the static files
  EXPECT_EQ(curl("POST", "/api/status"), bad);
  // The version a client speaks: only the major number counts.
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: 0.9.1'").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: 1.0.0'"),
            api_reply("405 Method Not Allowed", "{\"error\":\"Incompatible API version\"}\n"));
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver: x1'"), bad);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Sem-Ver;'"), bad);  // present and empty
  EXPECT_EQ(curl("GET", "/api/version", "-H 'X-API-Sem-Ver: 2.0.0'"), version);
  // Outside the API: static files, GET only.
  EXPECT_EQ(curl("GET", "/none.html"), not_found);
  EXPECT_EQ(curl("HEAD", "/none.html", "--max-time 5").substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(curl("POST", "/none.html"),
            bad.substr(0, 24) +
                "\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(curl("GET", "/ws_test"), not_found);  // not an upgrade
  // A body past the bound is refused, and the server goes on.
  const std::string big = dir_ + "-big";
  std::ofstream(big) << std::string(70000, 'x');
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled", "--data-binary @" + big).substr(0, 30),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(curl("GET", "/api/version"), version);
  // A card without the web page: the root says how to put it there.
  EXPECT_EQ(curl("GET", "/").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext/apps_assets/web_server/www/index.html"),
            api_reply("200 OK", "{\"result\":\"OK\"}\n"));
  const std::string no_page = curl("GET", "/");
  EXPECT_EQ(no_page.substr(0, 22), "HTTP/1.1 404 Not Found") << no_page;
  EXPECT_NE(no_page.find("Not found: this card has no web page"), std::string::npos) << no_page;
  EXPECT_NE(no_page.find("/api/storage/write?path=/ext/apps_assets/web_server/www/index.html"), std::string::npos)
      << no_page;
  EXPECT_EQ(curl("GET", "/none.html"), not_found);  // other files as before
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

TEST_F(WebServer, KeyModeAdmitsTheKeyInTheHeaderAndOnUpgradesInTheQuery) {
  set_access(R"({"access_mode":1})");  // without a key: disabled
  start();
  EXPECT_EQ(curl("GET", "/api/version"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  stop();
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string forbidden = api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false);
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=abc"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=key"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=0123456789a"), bad);
  EXPECT_EQ(curl("POST", "/api/access?mode=sometimes"), bad);
  EXPECT_EQ(curl("POST", "/api/access"), bad);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
  // A key of ten characters, the longest, works everywhere.
  EXPECT_EQ(curl("POST", "/api/access?mode=key&key=0123456789"), ok);
  EXPECT_EQ(curl("GET", "/api/access"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 0123456788'"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 012345678'"), forbidden);
  EXPECT_EQ(curl("GET", "/api/access?x-api-token=0123456789"), forbidden);  // a plain request reads the header
  EXPECT_EQ(curl("OPTIONS", "/api/access"), forbidden);                     // a preflight carries no key
  EXPECT_EQ(curl("GET", "/api/access", "-H 'X-API-Token: 0123456789'"),
            api_reply("200 OK", "{\"mode\":\"key\",\"key_valid\":true}\n"));
  const CommandResult ws = websocket(R"(
async def main():
    async with websockets.connect(base + "/ws_test?x-api-token=0123456789") as ws:
        await ws.send("key")
        while (m := await ws.recv()) == "Tick":
            pass
        print("echo", m)
    try:
        async with websockets.connect(base + "/ws_test", extra_headers={"X-API-Token": "0123456789"}):
            print("header admitted")
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code)
asyncio.run(main())
)");
  EXPECT_EQ(ws.output, "echo key\nrefused 403\n");
  // The key stays in force at the next start, and never shows in the log.
  stop();
  EXPECT_EQ(log().find("0123456789"), std::string::npos);
  start();
  EXPECT_EQ(curl("GET", "/api/version"), forbidden);
  EXPECT_EQ(curl("GET", "/api/version", "-H 'X-API-Token: 0123456789'").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled", "-H 'X-API-Token: 0123456789'"), ok);
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n"));
}

// Open access stays open to every client, but only by the device's own
// names: a page that had some name of its own rebound to the device's
// address is refused, and no page of another site changes the access
// settings (the owner would be locked out, or the device opened to all).
TEST_F(WebServer, OpenAccessAnswersOnlyTheDevicesNamesAndKeepsItsSettingsFromOtherPages) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const std::string version = api_reply("200 OK", "{\"api_semver\":\"0.3.0\"}\n");
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string forbidden = api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false);
  const std::string forbidden_open = api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n");
  const std::string enabled = api_reply("200 OK", "{\"mode\":\"enabled\",\"key_valid\":true}\n");
  EXPECT_EQ(curl("POST", "/api/name", "--data-binary '{\"name\":\"Desk\"}'"), ok);
  // clang-format off
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1", true},         {"localhost:8080", true},      {"LocalHost", true},
      {"10.0.2.15", true},         {"10.0.2.15:80", true},        {"tavobar.local", true},
      {"TAVOBAR.local:80", true},  {"tavobar", true},             {"desk.local", true},
      {"Desk", true},              {"evil.example", false},       {"evil.example:80", false},
      {"127.0.0.1.evil.example", false}, {"tavobar.local.evil.example", false}, {"10.0.2.1", false},
      {"desk.local:x", false},     {":80", false},
  };
  // clang-format on
  for (const auto& [host, own] : hosts) {
    EXPECT_EQ(curl("GET", "/api/version", std::string("-H 'Host: ") + host + "'"), own ? version : forbidden) << host;
  }
  EXPECT_EQ(curl("GET", "/api/version", "-H 'Host;'"), forbidden);  // present and empty
  EXPECT_EQ(curl("GET", "/api/version", "-H 'Host:'"), version);    // none at all: no browser's request
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Host: evil.example'";
  EXPECT_EQ(curl("GET", "/ws_test", upgrade).substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
  // Pages of other sites read as before, but cannot change the settings.
  for (const char* origin :
       {"http://evil.example", "https://evil.example:443", "null", "http://tavobar.local.evil.example",
        "http://evil.example/tavobar.local", "http://tavobar.local@evil.example", "tavobar.local"}) {
    EXPECT_EQ(curl("POST", "/api/access?mode=disabled", std::string("-H 'Origin: ") + origin + "'"), forbidden_open)
        << origin;
    EXPECT_EQ(curl("POST", "/api/access?mode=key&key=wxyz", std::string("-H 'Origin: ") + origin + "'"), forbidden_open)
        << origin;
  }
  EXPECT_EQ(curl("GET", "/api/access", "-H 'Origin: http://evil.example'"), enabled);
  // The device's own pages and clients that are no page change them.
  for (const char* origin :
       {"http://tavobar.local", "http://127.0.0.1:8080", "http://desk.local", "http://10.0.2.15"}) {
    EXPECT_EQ(curl("POST", "/api/access?mode=enabled", std::string("-H 'Origin: ") + origin + "'"), ok) << origin;
  }
  EXPECT_EQ(curl("GET", "/api/access"), enabled);
  EXPECT_EQ(curl("POST", "/api/access?mode=disabled"), ok);
  EXPECT_EQ(curl("GET", "/api/version"), forbidden);
  stop();
  EXPECT_NE(log().find("Refused: the host evil.example is not this device"), std::string::npos);
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

TEST_F(WebServer, TheEchoTestEchoesTextTicksEachClientAndIsBounded) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  start();
  const CommandResult ws = websocket(R"(
async def next_text(ws):
    while (m := await ws.recv()) == "Tick":
        pass
    return m
async def main():
    a = await websockets.connect(base + "/ws_test")
    b = await websockets.connect(base + "/ws_test")
    await a.send("hello, device")
    print("a", await next_text(a))
    await a.send(b"\x01\x02")          # binary: logged, not echoed
    await a.send("after")
    print("a", await next_text(a))
    await b.send("x" * 20000)
    print("b", len(await next_text(b)))
    print("a tick", await asyncio.wait_for(a.recv(), 3))
    print("b tick", await asyncio.wait_for(b.recv(), 3))
    more = [await websockets.connect(base + "/ws_test") for _ in range(2)]
    try:
        await websockets.connect(base + "/ws_test")
    except websockets.exceptions.InvalidStatusCode as e:
        print("fifth", e.status_code)
    await a.close()
    print("b tick", await asyncio.wait_for(b.recv(), 3))
    c = await websockets.connect(base + "/ws_test")
    await c.send("again")
    print("c", await next_text(c))
    for w in [b, c] + more:
        await w.close()
    # A message past the library's bound closes the connection: too big.
    d = await websockets.connect(base + "/ws_test", max_size=None)
    await d.send("x" * 40000)
    try:
        while True:
            await d.recv()
    except websockets.exceptions.ConnectionClosed as e:
        print("big", e.rcvd.code if e.rcvd else None)
asyncio.run(main())
)");
  EXPECT_EQ(ws.output,
            "a hello, device\na after\nb 20000\na tick Tick\nb tick Tick\nfifth 503\nb tick Tick\nc again\nbig 1009\n")
      << ws.output;
  const std::string text = log();
  EXPECT_NE(text.find(log_line('I', "WsTest", "Open\r\n")), std::string::npos) << text;
  EXPECT_NE(text.find(log_line('I', "WsTest", "Msg flags: 81 len: 13\r\n")), std::string::npos);
  EXPECT_NE(text.find(log_line('I', "WsTest", "hello, device\r\n")), std::string::npos);
  EXPECT_NE(text.find(log_line('I', "WsTest", "Msg flags: 82 len: 2\r\n")), std::string::npos);
  EXPECT_NE(text.find(log_line('I', "WsTest", "Wakeup\r\n")), std::string::npos);
  EXPECT_NE(text.find(log_line('I', "WsTest", "Close\r\n")), std::string::npos);
}

// ---- Drawing on the canvas: what the user sees on the live views ----

// A PNG of the simulator's snapshots, or a golden frame of the canvas
// tests, as one byte a pixel that tells lit from dark.
std::vector<uint8_t> lit_mask(const std::string& path, uint32_t* width) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> grey;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return grey;
  image.format = PNG_FORMAT_GRAY;
  grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) grey.clear();
  *width = image.width;
  for (uint8_t& p : grey) p = p != 0;
  return grey;
}

// The newest snapshot of the display ("front" or "back").
std::string newest_snapshot(const std::string& dir, const std::string& display) {
  std::string newest;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(display + "-", 0) == 0 && name > std::filesystem::path(newest).filename().string()) {
      newest = entry.path().string();
    }
  }
  return newest;
}

// The lit pixels of the left `columns` of each row.
std::vector<uint8_t> left_part(const std::vector<uint8_t>& mask, uint32_t width, uint32_t columns) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at + width <= mask.size(); at += width)
    out.insert(out.end(), mask.begin() + at, mask.begin() + at + columns);
  return out;
}

TEST_F(WebServer, ADrawRequestShowsItsTextsOnBothLiveViewsThroughTheCanvas) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  const std::string snapshots = dir_ + "-snapshots";
  std::filesystem::remove_all(snapshots);
  std::filesystem::create_directories(snapshots);
  // The switch away from Tavo, which the canvas may not replace.
  const std::string keys = dir_ + "-keys.txt";
  std::ofstream(keys) << "@0 switch 1\n";
  start({"--snapshot", snapshots, "--input", keys});
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  // Nothing of a broken request reaches the canvas, wherever the broken element stands.
  const std::string broken =
      R"({"app_id":"demo","elements":[{"id":"a","x":0,"y":0,"type":"text","text":"A"},{"id":"b","x":-1,"y":0,"type":"text","text":"B"}]})";
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '" + broken + "'"), bad);
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '{\"app_id\":\"demo\",\"elements\":[]}'"), bad);
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary 'not json'"), bad);
  EXPECT_EQ(log().find("Starting Canvas"), std::string::npos) << log();
  // The texts of the canvas tests' golden frames, at the same places.
  const std::string draw = R"({"app_id":"demo","elements":[{"id":"hello","x":3,"y":4,"type":"text","text":"HI 42"},)"
                           R"({"id":"note","x":10,"y":20,"display":"back","type":"text","text":"Back text"}]})";
  EXPECT_EQ(curl("POST", "/api/display/draw/", "--data-binary '" + draw + "'"), ok);
  EXPECT_NE(log().find("Starting Canvas"), std::string::npos) << log();
  EXPECT_EQ(curl("POST", "/api/display/drawx", "--data-binary '" + draw + "'"), bad);
  // Another application does not get the canvas; the owner does.
  const std::string other = R"({"app_id":"other","elements":[{"id":"x","x":0,"y":0,"type":"text","text":"X"}]})";
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '" + other + "'"), bad);
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '" + draw + "'"), ok);
  // The fade and a few frames: until both views show the texts.
  const std::string golden_front = std::string(CANVAS_GOLDEN_DIR) + "/canvas_front.png";
  const std::string golden_back = std::string(CANVAS_GOLDEN_DIR) + "/canvas_back.png";
  uint32_t back_golden_width = 0, ignored = 0;
  const std::vector<uint8_t> front_golden = lit_mask(golden_front, &ignored);
  const std::vector<uint8_t> back_golden_mask = lit_mask(golden_back, &back_golden_width);
  const std::vector<uint8_t> back_golden = left_part(back_golden_mask, back_golden_width, 96);
  ASSERT_TRUE(wait_until([&] {
    uint32_t w = 0;
    const std::string f = newest_snapshot(snapshots, "front"), b = newest_snapshot(snapshots, "back");
    if (f.empty() || b.empty() || lit_mask(f, &w) != front_golden) return false;
    const std::vector<uint8_t> shown_back = lit_mask(b, &w);
    return w == 160 && left_part(shown_back, w, 96) == back_golden;
  })) << newest_snapshot(snapshots, "front")
      << " " << newest_snapshot(snapshots, "back") << "\n"
      << log();
  // Requests to a running canvas go straight to it: it started once.
  const std::string started = log();
  EXPECT_EQ(started.find("Starting Canvas"), started.rfind("Starting Canvas"));

  uint32_t width = 0, golden_width = 0;
  const std::string front = newest_snapshot(snapshots, "front");
  ASSERT_FALSE(front.empty());
  EXPECT_EQ(lit_mask(front, &width), lit_mask(golden_front, &golden_width)) << front;
  // The back display's text, left of the golden frame's image and away from the status bar.
  const std::string back = newest_snapshot(snapshots, "back");
  ASSERT_FALSE(back.empty());
  const std::vector<uint8_t> shown = lit_mask(back, &width);
  const std::vector<uint8_t> golden = lit_mask(golden_back, &golden_width);
  ASSERT_EQ(width, 160u);
  EXPECT_EQ(left_part(shown, width, 96), left_part(golden, golden_width, 96)) << back;

  // Brightness: read, set, refused.
  EXPECT_EQ(curl("GET", "/api/display/brightness"), api_reply("200 OK", "{\"front\":\"auto\",\"back\":\"auto\"}\n"));
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=40&back=100"), ok);
  EXPECT_EQ(curl("GET", "/api/display/brightness"), api_reply("200 OK", "{\"front\":\"40\",\"back\":\"100\"}\n"));
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=auto"), ok);
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=101"), bad);
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=1000"), bad);
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=10000"), bad);  // too long: as if absent
  EXPECT_EQ(curl("POST", "/api/display/brightness"), bad);
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=7&back=x"), bad);  // the front is set first
  EXPECT_EQ(curl("GET", "/api/display/brightness"), api_reply("200 OK", "{\"front\":\"7\",\"back\":\"100\"}\n"));
  EXPECT_EQ(curl("POST", "/api/display/brightness?front=auto&back=auto"), ok);

  // Removing the canvas: its texts leave the views, and the desktop asks
  // for the switch's application again, the custom status; removing it
  // again is no error.
  EXPECT_EQ(curl("DELETE", "/api/display/draw"), ok);
  // Until the desktop has started the switch's application again.
  wait_until([&] {
    const std::string text = log();
    const size_t end = text.find(log_line('I', "Loader", "App returned: 0"), text.find("Starting Canvas"));
    return end != std::string::npos && text.find(log_line('I', "Loader", "Starting Custom"), end) != std::string::npos;
  });
  const std::string ended = log();
  const size_t canvas_end = ended.find(log_line('I', "Loader", "App returned: 0"), ended.find("Starting Canvas"));
  ASSERT_NE(canvas_end, std::string::npos) << ended;
  EXPECT_NE(ended.find(log_line('I', "Loader", "Starting Custom"), canvas_end), std::string::npos) << ended;
  EXPECT_EQ(curl("DELETE", "/api/display/draw"), ok);
  EXPECT_NE(lit_mask(newest_snapshot(snapshots, "front"), &width), lit_mask(golden_front, &golden_width));
  EXPECT_EQ(log().find("Starting Canvas"), log().rfind("Starting Canvas"));
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

}  // namespace

namespace {

// The routes that need the GUI run in virtual time: the display services
// start there at once.
TEST_F(WebServer, TheNameTimeAndAudioRoutesAnswerAsTheirServices) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  ASSERT_EQ(console("", "storage mkdir /ext/assets\nstorage mkdir /ext/assets/chimes\n" +
                            write_chunk("/ext/assets/chimes/bell.snd", std::string(4000, 'x')))
                .status,
            0);
  virtual_time_ = true;
  start();
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  const std::string not_allowed = api_reply("405 Method Not Allowed", "{\"error\":\"Method Not Allowed\"}\n");
  // The name: escaped in the reply, checked by the name service.
  EXPECT_EQ(curl("GET", "/api/name"), api_reply("200 OK", "{\"name\":\"TAVO Bar\"}\n"));
  EXPECT_EQ(curl("POST", "/api/name", R"(-d '{"name":"Desk \"A\" \\ 2"}')"), ok);
  EXPECT_EQ(curl("GET", "/api/name"), api_reply("200 OK", "{\"name\":\"Desk \\\"A\\\" \\\\ 2\"}\n"));
  EXPECT_EQ(curl("POST", "/api/name", R"(-d '{"name":"123456789012345678901"}')"),
            api_reply("400 Bad Request", "{\"error\":\"Name exceeds 20 symbols\"}\n"));
  EXPECT_EQ(curl("POST", "/api/name", R"(-d '{"name":""}')"),
            api_reply("400 Bad Request", "{\"error\":\"Name is empty\"}\n"));
  EXPECT_EQ(curl("POST", "/api/name", R"(-d '{"name":"a\nb"}')"),
            api_reply("400 Bad Request", "{\"error\":\"Name has control characters\"}\n"));
  EXPECT_EQ(curl("POST", "/api/name", R"(-d '{"name":7}')"), bad);
  EXPECT_EQ(curl("POST", "/api/name", "-d 'name=x'"), bad);
  EXPECT_EQ(curl("POST", "/api/name"), bad);
  EXPECT_EQ(curl("PUT", "/api/name"), not_allowed);
  EXPECT_EQ(curl("OPTIONS", "/api/name"), not_allowed);
  EXPECT_EQ(curl("POST", "/api/namex"), bad);
  // The clock: normalised, shown with the time service's offset (+04:00
  // until one is set), UTC moved by it, refused outside the clock's years.
  // Device time runs free while no peer holds it, a loaded machine's
  // seconds between two requests taking minutes of it: the hours tell.
  EXPECT_EQ(curl("POST", "/api/time/timestamp?timestamp=2025-02-30T10:00:00"), ok);
  std::string time = curl("GET", "/api/time");
  EXPECT_TRUE(std::regex_search(
      time, std::regex(R"(\r\n\r\n\{"timestamp":"2025-03-02T1[0-5]:[0-5][0-9]:[0-5][0-9]\+04:00"\}\n$)")))
      << time;
  EXPECT_EQ(curl("POST", "/api/time/timestamp?timestamp=2031-12-31T23:59:30Z"), ok);
  time = curl("GET", "/api/time/");
  EXPECT_TRUE(std::regex_search(time, std::regex(R"("2032-01-01T0(3:59:[3-5]|[4-8]:[0-5][0-9]:[0-5])[0-9]\+04:00")")))
      << time;
  for (const char* text : {"2025-13-01T00:00:00", "1999-12-31T00:00:00", "2025-01-01%2000:00:00", "2025-01-01T24:00:00",
                           "2100-01-01T00:00:00", "2099-12-31T23:59:60", ""}) {
    EXPECT_EQ(curl("POST", std::string("/api/time/timestamp?timestamp=") + text), bad) << text;
  }
  EXPECT_EQ(curl("POST", "/api/time/timestamp"), bad);
  EXPECT_EQ(curl("POST", "/api/time"), bad);
  // The time zone goes into the time service's settings, which try an
  // update at once: its outcome (the simulated router answers) comes before
  // the clock is set again, so a reached server cannot move it after.
  const size_t before_zone = log().size();
  EXPECT_EQ(curl("POST", "/api/time/timezone?timezone=05:30"), ok);
  time = curl("GET", "/api/time");
  EXPECT_TRUE(std::regex_search(time, std::regex(R"(\+05:30"\}\n$)"))) << time;
  const std::regex update_done(R"(SNTP time update (successful|failed))");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(log().substr(before_zone), update_done); }))
      << log().substr(before_zone);
  EXPECT_EQ(curl("POST", "/api/time/timestamp?timestamp=2031-06-15T10:00:00Z"), ok);
  time = curl("GET", "/api/time");
  EXPECT_TRUE(std::regex_search(time, std::regex(R"("2031-06-15T(15:[3-5]|1[6-9]:[0-5])[0-9]:[0-5][0-9]\+05:30")")))
      << time;
  for (const char* zone : {"14:01", "-12:01", "05:30x", "5", "", "x"}) {
    EXPECT_EQ(curl("POST", std::string("/api/time/timezone?timezone=") + zone), bad) << zone;
  }
  EXPECT_EQ(curl("POST", "/api/time/timezone"), bad);
  time = curl("GET", "/api/time");
  EXPECT_TRUE(std::regex_search(time, std::regex(R"(\+05:30"\}\n$)"))) << time;  // the refused ones left it
  EXPECT_EQ(curl("POST", "/api/time/timezone?timezone=-3:00"), ok);
  time = curl("GET", "/api/time");
  EXPECT_TRUE(std::regex_search(time, std::regex(R"(-03:00"\}\n$)"))) << time;
  // Bluetooth: on and off through its service, which the co-processor answers.
  for (const char* verb : {"enable", "disable", "enable"}) {
    EXPECT_EQ(curl("POST", std::string("/api/ble/") + verb), ok) << verb;
  }
  EXPECT_EQ(curl("POST", "/api/ble/enablex"), bad);
  // Sound: the volume in per cent, files only inside an application's assets.
  EXPECT_EQ(curl("POST", "/api/audio/volume?volume=100"), ok);
  EXPECT_EQ(curl("GET", "/api/audio/volume"), api_reply("200 OK", "{\"volume\":100}\n"));
  EXPECT_EQ(curl("POST", "/api/audio/volume?volume=40"), ok);
  EXPECT_EQ(curl("GET", "/api/audio/volume"), api_reply("200 OK", "{\"volume\":40}\n"));
  for (const char* volume : {"101", "abc", "-1", "", "10000"}) {
    EXPECT_EQ(curl("POST", std::string("/api/audio/volume?volume=") + volume), bad) << volume;
  }
  EXPECT_EQ(curl("POST", "/api/audio/play?app_id=chimes&path=bell.snd"), ok);
  EXPECT_EQ(curl("DELETE", "/api/audio/play"), ok);
  EXPECT_EQ(curl("DELETE", "/api/audio/play"), ok);  // stopped already: still fine
  for (const char* query :
       {"app_id=chimes&path=none.snd", "app_id=..&path=chimes/bell.snd", "app_id=chimes&path=../chimes/bell.snd",
        "app_id=chimes&path=/bell.snd", "app_id=chimes/..&path=bell.snd", "path=bell.snd", "app_id=chimes"}) {
    EXPECT_EQ(curl("POST", std::string("/api/audio/play?") + query), bad) << query;
  }
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

TEST_F(WebServer, TheScreenAndInputRoutesAndTheirSocketsAreBounded) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  virtual_time_ = true;
  start();
  const std::string ok = api_reply("200 OK", "{\"result\":\"OK\"}\n");
  const std::string bad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
  const std::string not_allowed = api_reply("405 Method Not Allowed", "{\"error\":\"Method Not Allowed\"}\n");
  // Keys by POST: a name's beginning selects it.
  EXPECT_EQ(curl("POST", "/api/input?key=s"), ok);
  EXPECT_EQ(curl("POST", "/api/input?key=up"), ok);
  for (const char* query : {"?key=x", "?key=", "?key=settingsx", "?keys=ok", ""}) {
    EXPECT_EQ(curl("POST", std::string("/api/input") + query), bad) << query;
  }
  EXPECT_EQ(curl("GET", "/api/input"), not_allowed);  // not an upgrade
  EXPECT_EQ(curl("OPTIONS", "/api/input"), not_allowed);
  EXPECT_EQ(curl("POST", "/api/input/x?key=ok"), bad);
  // One frame: the raw frame in base64.
  const std::string wrong = api_reply("400 Bad Request", "{\"error\":\"Wrong display\"}\n");
  for (const char* query : {"?display=2", "?display=01", "?display=", ""}) {
    EXPECT_EQ(curl("GET", std::string("/api/screen") + query), wrong) << query;
  }
  for (const auto& [display, size] : {std::pair<const char*, size_t>{"0", 3456}, {"1", 6400}}) {
    const std::string reply = curl("GET", std::string("/api/screen?display=") + display);
    const std::string head = "HTTP/1.1 200 OK\r\n" + kCors +
                             "Content-Type: image/bmp\r\nContent-Length: " + std::to_string((size + 2) / 3 * 4 + 2) +
                             "\r\n\r\n";
    EXPECT_EQ(reply.substr(0, head.size()), head) << reply.substr(0, 300);
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
  }
  EXPECT_EQ(curl("POST", "/api/screen/ws"), bad);  // not an upgrade
  const CommandResult ws = websocket(R"(
import json
async def text(ws):
    while isinstance(m := await ws.recv(), bytes):
        pass
    return m
async def closed(ws):
    try:
        while True:
            await ws.recv()
    except websockets.exceptions.ConnectionClosed as e:
        return e.rcvd.code if e.rcvd else None
async def main():
    a = await websockets.connect(base + "/api/screen/ws")
    for message in ['{"display":1}', '{"display":1}', '{"display":0}', '{"display":256}', '{"display":2}', '{"x":1}', 'nonsense']:
        await a.send(message)
        print(await text(a))
    frame = await a.recv()
    print("frame", type(frame).__name__)
    more = [await websockets.connect(base + "/api/screen/ws") for _ in range(3)]
    try:
        await websockets.connect(base + "/api/screen/ws")
    except websockets.exceptions.InvalidStatusCode as e:
        print("fifth", e.status_code)
    await more[0].send("x" * 300)
    print("long", await closed(more[0]))
    again = await websockets.connect(base + "/api/screen/ws")
    await again.send('{"display":0}')
    print(await text(again))
    for w in [a, again] + more[1:]:
        await w.close()
    keys = [await websockets.connect(base + "/api/input") for _ in range(4)]
    try:
        await websockets.connect(base + "/api/input")
    except websockets.exceptions.InvalidStatusCode as e:
        print("fifth keys", e.status_code)
    await keys[0].ping()
    await keys[0].send('{"ok":1}')
    await keys[0].send('{"ok":0}')
    await keys[1].send("x" * 300)
    print("long keys", await closed(keys[1]))
    await keys[2].send("not json")
    print("not json", await closed(keys[2]))
    pong = await keys[0].ping()
    await asyncio.wait_for(pong, 5)
    print("alive")
    for w in keys:
        await w.close()
asyncio.run(main())
)");
  EXPECT_EQ(ws.output,
            "Start streaming...\nSame screen ignore\nChange screen\nSame screen ignore\nWrong display value\n"
            "Wrong display value\nWrong display value\nframe bytes\nfifth 400\nlong 1009\nStart streaming...\n"
            "fifth keys 400\nlong keys 1009\nnot json None\nalive\n")
      << ws.output;
  EXPECT_NE(log().find(log_line('I', "HttpInput", "WS close")), std::string::npos);
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

}  // namespace

namespace {

// A client that never answers pings (a plain socket, without a library's
// automatic pong): pinged 10 s after it connected, closed 10 s after that,
// and never sent a frame, having chosen no display.
TEST_F(WebServer, AStreamClientThatDoesNotAnswerThePingIsClosed) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  virtual_time_ = true;
  start();
  const std::string path = dir_ + "-silent.py";
  std::ofstream(path) << R"(
import base64, os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /api/screen/ws HTTP/1.1\r\nHost: tavobar\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
head, data = data.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode())
s.settimeout(90)
while chunk := s.recv(4096):
    data += chunk
kinds = []
while len(data) >= 2:
    length = data[1] & 0x7f
    at = 2 + (2 if length == 126 else 8 if length == 127 else 0)
    if length >= 126:
        length = int.from_bytes(data[2:at], "big")
    kinds.append({1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}.get(data[0] & 15, "other"))
    data = data[at + length:]
print(" ".join(kinds))
)";
  const CommandResult r = run_command(host_guard_timeout() + "/usr/bin/python3 " + path + " " + std::to_string(port_));
  EXPECT_EQ(r.output, "HTTP/1.1 101 Switching Protocols\nping\n") << r.output;
  EXPECT_NE(log().find("did not answer the ping"), std::string::npos) << log();
}

}  // namespace
