// The storage and assets areas of the API through the simulator's forwarded
// port: curl for every route, python3 for requests cut short, and the card
// read afterwards with mtools and checked with fsck.fat.
#include <sys/file.h>

#include "log_line.h"
#include "web_sim_fixture.h"

namespace {

const std::string kOk = api_reply("200 OK", "{\"result\":\"OK\"}\n");
const std::string kBad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");
const std::string kForbidden = api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n");
const std::string kOpenFailed =
    api_reply("500 Internal Server Error", "{\"error\":\"Failed to open file for writing\"}\n");
const std::string kNoRoom = api_reply("507 Insufficient Storage", "{\"error\":\"Insufficient Storage\"}\n");

std::string download(const std::string& name, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + body;
}

class WebStorage : public WebServer {
 protected:
  void after_first_start() override {
    format_ext_fat();
    ASSERT_EQ(console("--run-for 2000", "").status, 0);  // the services make their folders again
  }
  void SetUp() override {
    WebServer::SetUp();
    set_access(R"({"access_mode":1,"access_key":"abcd"})");
  }
  // A body from a file (curl sends it whole, without waiting for 100 Continue).
  std::string post(const std::string& path, const std::string& body, int seconds = kHostGuardSeconds) {
    const std::string file = dir_ + "-body";
    std::ofstream(file, std::ios::binary) << body;
    return curl("POST", path, "-H 'Expect:' --data-binary @" + file, seconds);
  }
};

TEST_F(WebStorage, EveryRouteAnswersWithItsBodyAndTheCardHoldsTheFiles) {
  start();
  const std::string status = curl("GET", "/api/storage/status");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(status, m, std::regex(R"(\{"used_bytes":(\d+),"free_bytes":(\d+),"total_bytes":(\d+)\}\n$)")))
      << status;
  EXPECT_EQ(std::stoull(m[1]) + std::stoull(m[2]), std::stoull(m[3]));
  EXPECT_EQ(status, api_reply("200 OK", m.str()));
  EXPECT_EQ(curl("POST", "/api/storage/mkdir?path=/ext/docs"), kOk);
  EXPECT_EQ(curl("POST", "/api/storage/mkdir?path=/ext/docs"), kBad);  // there already
  EXPECT_EQ(curl("POST", "/api/storage/mkdir?path=/ext/none/deeper"), kBad);
  EXPECT_EQ(post("/api/storage/write?path=/ext/docs/a.txt", "hello"), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/docs/empty.bin", ""), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/new/b.txt", "one level made"), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/x/y/c.txt", "two levels"), kOpenFailed);
  EXPECT_EQ(post("/api/storage/write?path=/ext/docs", "over a folder"), kOpenFailed);
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/docs/a.txt"), download("a.txt", "hello"));
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/docs/empty.bin"), download("empty.bin", ""));
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/docs"), kBad);
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/docs/none"), kBad);
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/docs/"),
            api_reply("200 OK",
                      "{\"list\":[{\"type\":\"file\",\"name\":\"a.txt\",\"size\":5},"
                      "{\"type\":\"file\",\"name\":\"empty.bin\",\"size\":0}]}\n"));
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/none"), kBad);
  EXPECT_EQ(curl("POST", "/api/storage/mkdir?path=/ext/docs/sub"), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/docs/sub/d.txt", "deep"), kOk);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext/docs/a.txt"), kOk);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext/new"), kOk);  // a whole tree
  // Leaves take nothing after their segment; a method no row takes is 400.
  EXPECT_EQ(curl("POST", "/api/storage/list?path=/ext"), kBad);
  EXPECT_EQ(post("/api/storage/write/x?path=/ext/docs/x.txt", "x"), kBad);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove/?path=/ext/docs/sub/d.txt"), kOk);
  stop();
  EXPECT_EQ(ext_read("/docs/empty.bin"), "");
  EXPECT_TRUE(ext_exists("/docs/empty.bin"));
  EXPECT_FALSE(ext_exists("/docs/a.txt"));
  EXPECT_FALSE(ext_exists("/docs/sub/d.txt"));
  EXPECT_TRUE(ext_exists("/docs/sub"));
  EXPECT_FALSE(ext_exists("/new"));
  EXPECT_FALSE(ext_exists("/x"));
  EXPECT_EQ(ext_fsck(), "");
}

TEST_F(WebStorage, NoPathLeavesExtInAnyForm) {
  // The update checker makes its folder at its first check, which a slow
  // run reaches within the test: made beforehand, the listing stays.
  ASSERT_EQ(console("", "@2000 storage mkdir /ext/update\n").status, 0);
  start();
  const std::string before = curl("GET", "/api/storage/list?path=/ext");
  // Each as the client sends it in the query (curl does not touch it).
  // clang-format off
  const char* const refused[] = {
      "..", "/ext/..", "/ext/../bkp", "/ext/docs/../..", "/extra", "ext", "ext/a", "/bkp", "/bkp/x", "/data/x",
      "/assets/x", "0:/x", "1:/x", "//ext/x", "/ext//x", "/ext/x//", "/ext/./x", "/ext/.", "/ext\\x", "/ext/x\\..\\..",
      "/ext/x.", "/ext/x%20", "/ext/x.%20.", "%2e%2e", "/ext/%2e%2e", "/ext%2f..%2fbkp", "/ext/%2E%2E/x", "/ext%5c..",
      "/ext/a%00b", "/ext/a%0ab", "%2fext%2f%2e", "/ext/%zz", "/bkp/crypto_backup.bin", "/ext/../bkp/crypto_backup.bin",
  };
  // clang-format on
  std::vector<std::string> paths(std::begin(refused), std::end(refused));
  paths.push_back("/ext/" + std::string(59, 'a'));  // 64 characters: longer than the variable's room
  for (const std::string& path : paths) {
    const std::string q = "?path=" + path;
    EXPECT_EQ(curl("GET", "/api/storage/list" + q), kBad) << path;
    EXPECT_EQ(curl("GET", "/api/storage/read" + q), kBad) << path;
    EXPECT_EQ(curl("POST", "/api/storage/mkdir" + q), kBad) << path;
    EXPECT_EQ(curl("DELETE", "/api/storage/remove" + q), kBad) << path;
    EXPECT_EQ(post("/api/storage/write" + q, "escaped"), kBad) << path;
  }
  EXPECT_EQ(curl("GET", "/api/storage/list"), kBad);
  EXPECT_EQ(curl("GET", "/api/storage/list?path="), kBad);
  // 63 characters still fit.
  const std::string longest = "/ext/" + std::string(58, 'a');
  EXPECT_EQ(post("/api/storage/write?path=" + longest, "x"), kOk);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=" + longest), kOk);
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext"), before);
  stop();
  EXPECT_EQ(ext_fsck(), "");
}

TEST_F(WebStorage, TheFilesHoldingSecretsAreNeitherServedNorReplaced) {
  const std::string session = "/ext/apps_data/mqtt_client/session.json",
                    key = "/ext/apps_assets/mqtt_client/device.key";
  // Once the cloud client has written its own session file at boot.
  ASSERT_EQ(console("", "@2000 storage remove " + session + "\nstorage remove " + key + "\n" +
                            write_chunk(session, R"({"client_id":"c","session_id":"s","token":"cloud-token"})") +
                            write_chunk(key, "-----PRIVATE KEY-----"))
                .status,
            0);
  const std::string secrets[] = {"/apps_data/wifi/settings.json", "/apps_data/web_server/access.json",
                                 "/apps_data/mqtt_client/session.json", "/apps_assets/mqtt_client/device.key"};
  std::vector<std::string> kept;
  for (const std::string& s : secrets) kept.push_back(ext_read(s));
  // The card answers the 8.3 aliases too: the threat is real.
  EXPECT_NE(ext_read("/APPS_D~1/WIFI/SETTIN~1.JSO").find("tavobar-sim"), std::string::npos);
  start();
  std::vector<std::string> forms;
  for (const std::string& s : secrets) forms.push_back("/ext" + s);
  // The rest of the trust list: the files that decide whom the device
  // trusts, where its updates and its broker come from, and what it runs.
  forms.insert(forms.end(),
               {"/ext/apps_data/mqtt_client/config.json", "/ext/apps_assets/mqtt_client/ca_bundle.crt",
                "/ext/apps_assets/mqtt_client/device.crt", "/ext/apps_assets/mqtt_client",
                "/ext/apps_data/update_checker/config.json", "/ext/apps_assets/ca/cacert.pem", "/ext/.sys_update.txt",
                "/ext/update", "/ext/update/upload.tar", "/ext/update/firmware/update.json", "/ext/UPDATE/x"});
  forms.insert(forms.end(), {"/ext/APPS_DATA/WIFI/SETTINGS.JSON", "/ext/apps_data/Web_Server/Access.Json",
                             "/ext/APPS_D~1/wifi/settings.json", "/ext/apps_data/wifi/SETTIN~1.JSO",
                             "/ext/APPS_D~1/WEB_SE~1/ACCESS~1.JSO", "/ext/apps_data/wifi/%C5%BFettings.json",
                             "/ext/apps_assets/mqtt_client/DEVICE.KEY", "/ext/apps_data/wifi/settings.json/"});
  for (const std::string& path : forms) {
    const std::string q = "?path=" + path;
    EXPECT_EQ(curl("GET", "/api/storage/read" + q), kForbidden) << path;
    EXPECT_EQ(post("/api/storage/write" + q, R"({"access_mode":1})"), kForbidden) << path;
    EXPECT_EQ(curl("DELETE", "/api/storage/remove" + q), kForbidden) << path;
    EXPECT_EQ(curl("POST", "/api/storage/mkdir" + q), kForbidden) << path;
  }
  // Nor is a folder that holds them removed (with the files in it).
  for (const char* folder : {"/ext/apps_data/wifi", "/ext/apps_data/wifi/", "/ext/apps_data", "/ext/APPS_D~1",
                             "/ext/apps_data/mqtt_client", "/ext/apps_assets", "/ext/apps_assets/ca"}) {
    EXPECT_EQ(curl("DELETE", std::string("/api/storage/remove?path=") + folder), kForbidden) << folder;
  }
  // Forms the card would also take are refused by the path rule already.
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/apps_data/wifi/settings.json."), kBad);
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/apps_data//wifi/settings.json"), kBad);
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/apps_data\\wifi\\settings.json"), kBad);
  // Their folders list as any other, and files beside them are served.
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(post("/api/storage/write?path=/ext/apps_data/wifi/notes.txt", "mine"), kOk);
  // A secret's size tells of its contents (the key's length): it is listed without one.
  const std::string listed = curl("GET", "/api/storage/list?path=/ext/apps_data/web_server/");
  EXPECT_NE(listed.find("{\"type\":\"file\",\"name\":\"access.json\"}"), std::string::npos) << listed;
  const std::string wifi = curl("GET", "/api/storage/list?path=/ext/apps_data/wifi");
  EXPECT_NE(wifi.find("{\"type\":\"file\",\"name\":\"settings.json\"}"), std::string::npos) << wifi;
  EXPECT_NE(wifi.find("{\"type\":\"file\",\"name\":\"notes.txt\",\"size\":4}"), std::string::npos) << wifi;
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/apps_data/wifi/notes.txt"), download("notes.txt", "mine"));
  stop();
  for (size_t i = 0; i < std::size(secrets); i++) EXPECT_EQ(ext_read(secrets[i]), kept[i]) << secrets[i];
  const std::string text = log();
  EXPECT_EQ(text.find("cloud-token"), std::string::npos);
  EXPECT_EQ(ext_fsck(), "");
}

TEST_F(WebStorage, RemovingExtItselfNeedsItsConfirmation) {
  start();
  EXPECT_EQ(post("/api/storage/write?path=/ext/docs.txt", "keep me"), kOk);
  const std::string needs = api_reply("400 Bad Request", "{\"error\":\"Removing /ext needs confirm=yes\"}\n");
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext"), needs);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext/"), needs);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext&confirm=no"), needs);
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext&confirm=yess"), needs);
  EXPECT_EQ(curl("GET", "/api/storage/read?path=/ext/docs.txt"), download("docs.txt", "keep me"));
  EXPECT_EQ(curl("DELETE", "/api/storage/remove?path=/ext&confirm=yes"), kOk);
  // All but the trust list's files, which stay in their folders.
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server"),
            api_reply("200 OK", "{\"list\":[{\"type\":\"file\",\"name\":\"access.json\"}]}\n"));
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext").find("docs.txt"), std::string::npos);
  EXPECT_EQ(post("/api/storage/write?path=/ext/after.txt", "a new start"), kOk);  // its folders made again
  stop();
  EXPECT_TRUE(ext_exists("/apps_data/web_server/access.json"));
  EXPECT_TRUE(ext_exists("/apps_data/wifi/settings.json"));
  EXPECT_FALSE(ext_exists("/docs.txt"));
  EXPECT_EQ(ext_read("/after.txt"), "a new start");
  EXPECT_EQ(ext_fsck(), "");
}

// Each read comes once the device's log shows it took the bytes before it
// (the trace of each piece written), or the connection's end.
TEST_F(WebStorage, AWriteReplacesTheOldFileOnlyOnceItsWholeBodyHasArrived) {
  start({"--log-level", "trace"});
  EXPECT_EQ(post("/api/storage/write?path=/ext/keep.txt", "old contents"), kOk);
  const CommandResult r = python("log_path = '" + log_ + "'\nguard = " + std::to_string(kHostGuardSeconds) + R"(
seen = 0
def logged(text):
    global seen
    end = time.time() + guard
    while time.time() < end:
        with open(log_path, errors="replace") as f:
            at = f.read().find(text, seen)
        if at >= 0:
            seen = at + len(text)
            return
        time.sleep(0.05)
    raise SystemExit("the device never logged " + text)
def head(path, length):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (path, length)).encode()
def read(path):
    try:
        return urllib.request.urlopen("http://127.0.0.1:%d/api/storage/read?path=%s" % (port, path)).read().decode()
    except Exception as e:
        return str(e)
def answer(s):
    out = b""
    while True:
        b = s.recv(4096)
        if not b:
            return out.decode()
        out += b
# A body cut short leaves the old file.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(head("/api/storage/write?path=/ext/keep.txt", 1000) + b"new" * 3)
logged("remaining 991 bytes")
print("while", read("/ext/keep.txt"))
s.close()
logged("Body cut short: /ext/keep.txt left as it was")
print("cut", read("/ext/keep.txt"))
# A whole one replaces it, once the last byte is in.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(head("/api/storage/write?path=/ext/keep.txt", 9) + b"new")
logged("remaining 6 bytes")
print("part", read("/ext/keep.txt"))
s.sendall(b"er!!!!")
print("done", answer(s).split("\r\n")[0])
print("after", read("/ext/keep.txt"))
# Bytes past the length are dropped.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(head("/api/storage/write?path=/ext/short.txt", 3) + b"abcdef")
print("longer", answer(s).split("\r\n")[-1].strip())
print("short", read("/ext/short.txt"))
)");
  EXPECT_EQ(r.output,
            "while old contents\ncut old contents\npart old contents\ndone HTTP/1.1 200 OK\nafter newer!!!!\n"
            "longer {\"result\":\"OK\"}\nshort abc\n")
      << r.output;
  // No temporary file stays behind.
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server/uploads"),
            api_reply("200 OK", "{\"list\":[]}\n"));
  stop();
  EXPECT_EQ(ext_read("/keep.txt"), "newer!!!!");
  EXPECT_EQ(ext_read("/short.txt"), "abc");
  EXPECT_NE(log().find(log_line('W', "HttpStorage", "Body cut short: /ext/keep.txt left as it was")),
            std::string::npos);
  EXPECT_NE(log().find(log_line('I', "HttpStorage", "Write len = 9 path = /ext/keep.txt")), std::string::npos);
  EXPECT_EQ(ext_fsck(), "");
}

TEST_F(WebStorage, AssetsAreUploadedUnderTheirApplicationAndRemovedWithIt) {
  start();
  const std::string big(300000, 'p');  // more than one receive buffer
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=b.png", big), kOk);
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=c.txt", "text"), kOk);
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=sub/d.txt", "one level made"), kOk);
  EXPECT_EQ(post("/api/assets/upload?app_id=fresh&file=sub/d.txt", "no middle folder"), kOpenFailed);
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=../x", "out"), kOpenFailed);
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=/x", "out"), kOpenFailed);
  EXPECT_EQ(post("/api/assets/upload?app_id=a&file=x%5c..%5c..%5cy", "out"), kOpenFailed);
  for (const char* query :
       {"app_id=..&file=x", "app_id=.&file=x", "app_id=a/b&file=x", "app_id=a%5cb&file=x", "app_id=&file=x", "file=x",
        "app_id=a", "app_id=0123456789012345678901234567890123&file=x"}) {
    EXPECT_EQ(post(std::string("/api/assets/upload?") + query, "x"), kBad) << query;
  }
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/assets/a"),
            api_reply("200 OK",
                      "{\"list\":[{\"type\":\"file\",\"name\":\"b.png\",\"size\":300000},"
                      "{\"type\":\"file\",\"name\":\"c.txt\",\"size\":4},{\"type\":\"dir\",\"name\":\"sub\"}]}\n"));
  EXPECT_EQ(curl("DELETE", "/api/assets/upload?app_id=.."), kBad);
  EXPECT_EQ(curl("DELETE", "/api/assets/upload"), kBad);
  EXPECT_EQ(curl("DELETE", "/api/assets/upload/x?app_id=a"), kBad);
  stop();
  EXPECT_EQ(ext_read("/assets/a/b.png"), big);
  EXPECT_FALSE(ext_exists("/x"));
  EXPECT_FALSE(ext_exists("/assets/x"));
  EXPECT_FALSE(ext_exists("/assets/fresh"));
  start();
  EXPECT_EQ(curl("DELETE", "/api/assets/upload?app_id=a"), kOk);
  stop();
  EXPECT_FALSE(ext_exists("/assets/a"));
  EXPECT_TRUE(ext_exists("/assets"));
  EXPECT_EQ(ext_fsck(), "");
}

TEST_F(WebStorage, ListedNamesAreJsonThatAClientParses) {
  start();
  const char* const names[] = {"it%27s%20%26%20100%25.txt", "caf%C3%A9.txt", "semi;colon,comma", "braces%7B%7D%5B%5D",
                               "sp%20ace"};
  for (const char* name : names)
    EXPECT_EQ(post(std::string("/api/storage/write?path=/ext/n/") + name, "x"), kOk) << name;
  const CommandResult r = python(R"(
body = urllib.request.urlopen("http://127.0.0.1:%d/api/storage/list?path=/ext/n" % port).read().decode()
print(sorted(e["name"] for e in json.loads(body)["list"]))
)");
  EXPECT_EQ(r.output, "['braces{}[]', 'café.txt', \"it's & 100%.txt\", 'semi;colon,comma', 'sp ace']\n") << r.output;
}

// A card of 1 MiB that an upload can fill (the simulated radio link carries
// some hundred kilobytes a second, fewer under the sanitizers).
class WebStorageSmallCard : public WebStorage {
 protected:
  void after_first_start() override {
    format_ext_fat(1024);
    ASSERT_EQ(console("--run-for 2000", "").status, 0);
  }
};

TEST_F(WebStorageSmallCard, AnUploadThatFillsTheCardLeavesTheOldFile) {
  start();
  const std::string old(64 << 10, 'o');
  EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", old), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", std::string(1536 << 10, 'n')), kNoRoom);
  // The card has its room back, and the old file is whole.
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server/uploads"),
            api_reply("200 OK", "{\"list\":[]}\n"));
  EXPECT_EQ(post("/api/storage/write?path=/ext/small.txt", "fits"), kOk);
  stop();
  EXPECT_EQ(ext_read("/big.bin"), old);
  EXPECT_EQ(ext_read("/small.txt"), "fits");
  EXPECT_NE(log().find(log_line('W', "HttpStorage", "Refused: /ext/big.bin needs 1572864 bytes")), std::string::npos);
  EXPECT_EQ(ext_fsck(), "");
}

// The free bytes the status route tells.
uint64_t free_bytes(const std::string& status) {
  const size_t at = status.find("\"free_bytes\":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 13));
}

// On a nearly full card the new file needs only its own room: the old one
// gives its room back once the new one has taken its place. A body the card
// cannot hold is refused at once with 507, and the old file stays.
TEST_F(WebStorageSmallCard, AReplaceOnANearlyFullCardNeedsRoomForTheNewFileOnly) {
  start();
  const std::string old(10 << 10, 'o');
  EXPECT_EQ(post("/api/storage/write?path=/ext/settings.bin", old), kOk);
  const uint64_t free = free_bytes(curl("GET", "/api/storage/status"));
  ASSERT_GT(free, 800u << 10);
  EXPECT_EQ(post("/api/storage/write?path=/ext/filler.bin", std::string(free - (760 << 10), 'f')), kOk);
  const std::string upload(717 << 10, 'n');
  EXPECT_EQ(post("/api/storage/write?path=/ext/settings.bin", upload), kOk);
  EXPECT_EQ(post("/api/storage/write?path=/ext/settings.bin", std::string(200 << 10, 'x')), kNoRoom);
  EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server/uploads"),
            api_reply("200 OK", "{\"list\":[]}\n"));
  stop();
  EXPECT_EQ(ext_read("/settings.bin"), upload);
  EXPECT_EQ(ext_fsck(), "");
}

// The simulator killed at moments spread over a replace (the body on its
// way, written, taking the old file's place, answered), as shares of the
// time an untouched replace takes: the card always holds the old file or
// the new one whole, and the next start keeps it. A moment a test: each
// kill is a start of the simulator in real time.
class WebStorageKill : public WebStorage, public ::testing::WithParamInterface<double> {};

TEST_P(WebStorageKill, AKillAtThisMomentOfAReplaceLeavesTheOldOrTheNewFile) {
  const double share = GetParam();
  const std::string old(256 << 10, 'o'), fresh(512 << 10, 'n');
  const std::string body = dir_ + "-body";
  std::ofstream(body, std::ios::binary) << fresh;
  // One upload untouched tells how long a replace takes here.
  start();
  EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", old), kOk);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", fresh), kOk);
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", old), kOk);
  {
    SCOPED_TRACE("killed at " + std::to_string(share) + " of " + std::to_string(whole) + " s");
    const CommandResult r = python(R"(
import os, signal
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("POST /api/storage/write?path=/ext/big.bin HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % )" +
                                   std::to_string(fresh.size()) + R"().encode())
begin = time.time()
s.sendall(open(")" + body + R"(", "rb").read())
time.sleep(max(0.0, )" + std::to_string(share * whole) +
                                   R"( - (time.time() - begin)))
os.kill()" + std::to_string(pid_) + R"(, signal.SIGKILL)
)");
    ASSERT_EQ(r.status, 0) << r.output;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Its firmware process follows it; the data folder's lock tells when.
    const int lock = open((dir_ + "/tavobar-sim.lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(wait_until([lock] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }))
        << "the killed run's firmware stayed";
    close(lock);
    const std::string after_kill = ext_read("/big.bin");
    EXPECT_TRUE(after_kill == old || after_kill == fresh) << after_kill.size() << " bytes";
    start();
    const std::string read = curl("GET", "/api/storage/read?path=/ext/big.bin");
    EXPECT_TRUE(read == download("big.bin", after_kill)) << read.substr(0, 200);
    EXPECT_EQ(post("/api/storage/write?path=/ext/big.bin", old), kOk);  // a write after it
    // The start took away what the killed run left of its temporary file.
    EXPECT_EQ(curl("GET", "/api/storage/list?path=/ext/apps_data/web_server/uploads"),
              api_reply("200 OK", "{\"list\":[]}\n"));
  }
  stop();
  EXPECT_EQ(ext_read("/big.bin"), old);
}

// Named by the share in hundredths: At050 is half the replace's time.
INSTANTIATE_TEST_SUITE_P(Moments, WebStorageKill, ::testing::Values(0.5, 0.9, 0.97, 1.0, 1.03, 1.1),
                         [](const ::testing::TestParamInfo<double>& moment) {
                           char name[16];
                           std::snprintf(name, sizeof name, "At%03d", static_cast<int>(moment.param * 100 + 0.5));
                           return std::string(name);
                         });

}  // namespace
