// The web server as a user of the simulator meets it: curl and
// python3-websockets on the host port forwarded to the device's port 80
// over the simulated Wi-Fi. The simulator runs in real time (the peers are
// real programs); the access settings are written through its console.
#include <png.h>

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
  EXPECT_EQ(status, api_reply("200 OK", "{\"system\":" + m.str() + ",\"ble\":{\"state\":\"not implemented\"}}\n"));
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
  EXPECT_EQ(curl("POST", "/none.html"), bad.substr(0, 24) + "\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(curl("GET", "/ws_test"), not_found);  // not an upgrade
  // A body past the bound is refused, and the server goes on.
  const std::string big = dir_ + "-big";
  std::ofstream(big) << std::string(70000, 'x');
  EXPECT_EQ(curl("POST", "/api/access?mode=enabled", "--data-binary @" + big).substr(0, 30), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(curl("GET", "/api/version"), version);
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
  EXPECT_EQ(curl("OPTIONS", "/api/access"), forbidden);                   // a preflight carries no key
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
  EXPECT_NE(text.find("[I][WsTest] \033[0mOpen\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[I][WsTest] \033[0mMsg flags: 81 len: 13\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mhello, device\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mMsg flags: 82 len: 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mWakeup\r\n"), std::string::npos);
  EXPECT_NE(text.find("[I][WsTest] \033[0mClose\r\n"), std::string::npos);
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
  for (size_t at = 0; at + width <= mask.size(); at += width) out.insert(out.end(), mask.begin() + at, mask.begin() + at + columns);
  return out;
}

TEST_F(WebServer, ADrawRequestShowsItsTextsOnBothLiveViewsThroughTheCanvas) {
  set_access(R"({"access_mode":1,"access_key":"abcd"})");
  const std::string snapshots = dir_ + "-snapshots";
  std::filesystem::remove_all(snapshots);
  std::filesystem::create_directories(snapshots);
  start({"--snapshot", snapshots});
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
  const std::string draw =
      R"({"app_id":"demo","elements":[{"id":"hello","x":3,"y":4,"type":"text","text":"HI 42"},)"
      R"({"id":"note","x":10,"y":20,"display":"back","type":"text","text":"Back text"}]})";
  EXPECT_EQ(curl("POST", "/api/display/draw/", "--data-binary '" + draw + "'"), ok);
  EXPECT_NE(log().find("Starting Canvas"), std::string::npos) << log();
  EXPECT_EQ(curl("POST", "/api/display/drawx", "--data-binary '" + draw + "'"), bad);
  // Another application does not get the canvas; the owner does.
  const std::string other = R"({"app_id":"other","elements":[{"id":"x","x":0,"y":0,"type":"text","text":"X"}]})";
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '" + other + "'"), bad);
  EXPECT_EQ(curl("POST", "/api/display/draw", "--data-binary '" + draw + "'"), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the fade and a few frames
  // Requests to a running canvas go straight to it: it started once.
  const std::string started = log();
  EXPECT_EQ(started.find("Starting Canvas"), started.rfind("Starting Canvas"));

  uint32_t width = 0, golden_width = 0;
  const std::string front = newest_snapshot(snapshots, "front");
  ASSERT_FALSE(front.empty());
  EXPECT_EQ(lit_mask(front, &width), lit_mask(std::string(CANVAS_FIXTURES) + "/canvas_front.png", &golden_width))
      << front;
  // The back display's text, left of the golden frame's image and away from the status bar.
  const std::string back = newest_snapshot(snapshots, "back");
  ASSERT_FALSE(back.empty());
  const std::vector<uint8_t> shown = lit_mask(back, &width);
  const std::vector<uint8_t> golden = lit_mask(std::string(CANVAS_FIXTURES) + "/canvas_back.png", &golden_width);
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

  // Removing the canvas: the views go dark; removing it again is no error.
  EXPECT_EQ(curl("DELETE", "/api/display/draw"), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(log().find("[I][Loader] \033[0mApp returned: 0"), std::string::npos) << log();
  EXPECT_EQ(curl("DELETE", "/api/display/draw"), ok);
  const std::vector<uint8_t> after = lit_mask(newest_snapshot(snapshots, "front"), &width);
  EXPECT_EQ(after, std::vector<uint8_t>(after.size(), 0));
  EXPECT_EQ(log().find("CRASH"), std::string::npos);
}

}  // namespace
