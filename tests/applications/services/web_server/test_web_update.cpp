// POST /api/update through the simulator's forwarded port: curl sends
// bundles packed by GNU tar and signed with the data folder's key; a refused
// one (another target, unsigned, signed by another key, changed after
// signing, no program in its stage) leaves nothing behind, a second upload
// while one is in progress is refused without spoiling it, an accepted one
// resets the device into its stage, the same bundle is staged into the same
// folder again after a power cycle, and what a cut upload leaves goes at the
// next start.
#include <algorithm>
#include <thread>

#include "log_line.h"
#include "update_bundle.h"
#include "web_sim_fixture.h"

namespace {

const std::string kBad = api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n");

class WebUpdate : public WebServer {
 protected:
  void SetUp() override {
    WebServer::SetUp();
    if (HasFatalFailure()) return;
    set_access(R"({"access_mode":1,"access_key":"abcd"})");
  }
  // A bundle for `target`; the stage's CRC32 in `crc`.
  std::string bundle(long long target, uint32_t* crc = nullptr) {
    const std::string folder = dir_ + "-bundle" + std::to_string(target);
    EXPECT_TRUE(update_bundle_folder(folder, update_data_key(dir_), 4096, target));
    EXPECT_EQ(update_pack("tar", folder, folder + ".tar"), 0);
    if (crc != nullptr) *crc = update_zlib_crc32(folder + "/stage.bin");
    return folder + ".tar";
  }
  std::string post(const std::string& path, const std::string& file) {
    return curl("POST", path, "-H 'Expect:' --data-binary @" + file, 60);
  }
  bool ext_has(const std::string& path) const {
    std::string out;
    return ExfatPeer(card(), mbr_partition(card(), 1).first).read(path.substr(1), &out);
  }
  std::string jump_line(uint32_t crc) const {
    char line[128];
    std::snprintf(line, sizeof line,
                  "host chip: jump to SRAM: update stage of 4096 bytes, CRC32 %08X, entry 0x20000009",
                  static_cast<unsigned>(crc));
    return line;
  }
};

TEST_F(WebUpdate, OnlyABundleSignedByTheDataFoldersKeyAndWholeIsTaken) {
  std::vector<std::pair<const UpdateRefusedBundle*, std::string>> refused;
  for (const UpdateRefusedBundle& b : update_refused_bundles()) {
    const std::string folder = dir_ + "-" + b.name;
    b.make(folder, update_data_key(dir_));
    ASSERT_EQ(update_pack("tar", folder, folder + ".tar"), 0) << b.name;
    refused.emplace_back(&b, folder + ".tar");
  }
  uint32_t crc = 0;
  const std::string good = bundle(52, &crc);
  start();
  for (const auto& [b, tar] : refused) {
    EXPECT_EQ(post("/api/update?name=beta", tar),
              api_reply("400 Bad Request",
                        std::string("{\"error\":\"Update package validation failed: ") + b->reason + "\"}\n"))
        << b->name;
  }
  EXPECT_EQ(log().find("jump to SRAM"), std::string::npos);
  // The good one after them reaches its stage; the card, written out by
  // that reset, holds nothing of the refused ones.
  EXPECT_EQ(post("/api/update", good),
            api_reply("200 OK", "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n"));
  EXPECT_TRUE(wait_until([&] {
    return log().find("Startup complete", log().find(jump_line(crc))) != std::string::npos;
  })) << log();
  stop();
  EXPECT_FALSE(ext_has("/update/beta/update.json"));
  EXPECT_FALSE(ext_has("/update/beta/stage.bin"));
  EXPECT_FALSE(ext_has("/update/upload.tar"));
  EXPECT_TRUE(ext_has("/update/firmware/update.json.sig"));
}

TEST_F(WebUpdate, ARefusedBundleLeavesNothingAndAGoodOneReachesItsStage) {
  uint32_t crc = 0;
  const std::string good = bundle(52, &crc);
  const std::string other = bundle(53);
  start();
  // Names that would leave the update folder, or unpack over the archive.
  for (const char* name : {"..", ".", "a%2Fb", "a%5Cb", "upload.tar"}) {
    EXPECT_EQ(post(std::string("/api/update?name=") + name, good), kBad) << name;
  }
  EXPECT_EQ(post("/api/update?name=beta", other),
            api_reply("400 Bad Request", "{\"error\":\"Update package validation failed: Target mismatch\"}\n"));
  EXPECT_EQ(log().find("jump to SRAM"), std::string::npos);
  EXPECT_EQ(post("/api/update", good),
            api_reply("200 OK", "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n"));
  // The next boot, however long a loaded machine takes.
  wait_until([&] { return log().find("Startup complete", log().find(jump_line(crc))) != std::string::npos; });
  const std::string text = log();
  size_t at =
      text.find(log_line('I', "HttpApiUpdate", "Rebooting device now after response sent and connection closed."));
  ASSERT_NE(at, std::string::npos) << text;
  at = text.find("tavobar-sim: reset (cause 1), booting again\n", at);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(jump_line(crc), at), std::string::npos) << text;
  stop();
  // The refused uploads' files are gone; the accepted one is staged.
  EXPECT_FALSE(ext_has("/update/beta/update.json"));
  EXPECT_FALSE(ext_has("/update/upload.tar"));
  EXPECT_TRUE(ext_has("/update/firmware/update.json"));
}

// A second upload while one is in progress gets 409 and leaves the first
// one's archive alone: the first, finished afterwards, is accepted.
TEST_F(WebUpdate, OneUploadAtATime) {
  const std::string good = bundle(52);
  start();
  const CommandResult r = python("log_path = '" + log_ + "'\nbody = open('" + good + "', 'rb').read()\n" + R"(
a = socket.create_connection(('127.0.0.1', port))
a.sendall(b'POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n' % len(body) + body[:1000])
# Once the server has taken the first upload's head.
end = time.time() + 90
while 'Update package name not provided' not in open(log_path, errors='replace').read() and time.time() < end:
    time.sleep(0.05)
req = urllib.request.Request('http://127.0.0.1:%d/api/update' % port, data=body, method='POST')
try:
    urllib.request.urlopen(req, timeout=60)
    print('second: 200')
except urllib.error.HTTPError as e:
    print('second: %d %s' % (e.code, e.read().decode()))
a.sendall(body[1000:])
a.settimeout(60)
reply = b''
while b'}' not in reply:
    got = a.recv(4096)
    if not got: break
    reply += got
print('first: ' + reply.decode().split('\r\n')[0] + ' ' + reply.decode().split('\r\n\r\n')[-1])
)");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("second: 409 {\"error\":\"Another update is in progress\"}"), std::string::npos) << r.output;
  EXPECT_NE(
      r.output.find("first: HTTP/1.1 200 OK {\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}"),
      std::string::npos)
      << r.output << log();
}

// After a power cycle the folder of the earlier install is removed and
// made again on its own cluster: the second install of the same bundle into
// it is accepted and reaches its stage as the first did.
TEST_F(WebUpdate, TheSameFolderTakesABundleAgainAfterAPowerCycle) {
  uint32_t crc = 0;
  const std::string good = bundle(52, &crc);
  const std::string accepted =
      api_reply("200 OK", "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    start();
    ASSERT_EQ(post("/api/update?name=beta", good), accepted) << log();
    ASSERT_TRUE(wait_until([&] {
      const std::string text = log();
      const size_t jump = text.find(jump_line(crc));
      return jump != std::string::npos && text.find("Startup complete", jump) != std::string::npos;
    })) << log();
    stop();  // the power cycle
    EXPECT_TRUE(ext_has("/update/beta/update.json"));
    EXPECT_TRUE(ext_has("/update/beta/stage.bin"));
    EXPECT_FALSE(ext_has("/update/upload.tar"));
  }
  EXPECT_EQ(log().find("Failed to open manifest"), std::string::npos) << log();
}

// A power cut in the middle of an upload leaves its archive, and one during
// its unpacking a staging folder: both go at the next start.
TEST_F(WebUpdate, ACutUploadLeavesNothingAfterTheNextStart) {
  const std::string good = bundle(52);
  ASSERT_EQ(console("", "@2000 storage mkdir /ext/update\nstorage mkdir /ext/update/cut\n").status, 0);
  start({"--log-level", "debug"});
  EXPECT_TRUE(wait_until([&] {
    return log().find("Removing a cut staging folder: /ext/update/cut") != std::string::npos;
  })) << log();
  // Two pieces: once the second has arrived, the first is on the card.
  std::thread upload([&] {
    python("log_path = '" + log_ + "'\nbody = open('" + good + "', 'rb').read()\n" + R"(
def logged(text):
    end = time.time() + 90
    while text not in open(log_path, errors='replace').read() and time.time() < end:
        time.sleep(0.05)
a = socket.create_connection(('127.0.0.1', port))
a.sendall(b'POST /api/update?name=cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n' % len(body) + body[:2000])
logged('Total received: 2000 /')
a.sendall(body[2000:3000])
a.settimeout(120)
try:
    a.recv(4096)
except OSError:
    pass
)");
  });
  const bool receiving = wait_until([&] { return log().find("Total received: 3000 /") != std::string::npos; });
  stop();  // the power cut, the upload partly sent
  upload.join();
  ASSERT_TRUE(receiving) << log();
  ASSERT_TRUE(ext_has("/update/upload.tar"));
  start();
  ASSERT_TRUE(wait_until([&] { return log().find("Removing a cut upload") != std::string::npos; })) << log();
  stop();
  EXPECT_FALSE(ext_has("/update/upload.tar"));
  const std::vector<std::string> left = ExfatPeer(card(), mbr_partition(card(), 1).first).list("update");
  EXPECT_EQ(std::find(left.begin(), left.end(), "cut"), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), "upload.tar"), left.end());
  EXPECT_NE(log().find(log_line('I', "UpdateLeftovers", "Removing a cut upload: /ext/update/upload.tar")),
            std::string::npos)
      << log();
}

}  // namespace
