// `fetch` on the simulator's console: a new card carries the computer's CA
// bundle; with the test CA fetched in its place, a file fetched over HTTPS from this
// computer (10.0.2.2 through the simulated Wi-Fi) lands on the card as the
// server has it, and a body cut short leaves no file. The card is read back
// with the tests' own exFAT reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "exfat_peer.h"
#include "fetch_peers.h"
#include "run_command.h"
#include "update_bundle.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A card joined to the simulated Wi-Fi at boot.
CommandResult sim_join_wifi(const std::string& sim, const std::string& dir) {
  CommandResult first = run_command(sim + " --run-for 2000 </dev/null >/dev/null");
  if (first.status != 0) return first;
  const std::string json =
      "{\"version\":0,\"credentials\":{\"ssid\":\"Tavobar Sim\",\"psk\":\"tavobar-sim\",\"security\":\"wpa2\"},"
      "\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}";
  std::ofstream(dir + ".script") << "storage stat /ext/apps_assets/ca/cacert.pem\n"
                                 << "storage remove /ext/apps_data/wifi/settings.json\n"
                                 << "storage write_chunk /ext/apps_data/wifi/settings.json " << json.size() << "\n"
                                 << json << "\n";
  return run_command(sim + " --console stdio <" + dir + ".script 2>/dev/null");
}

TEST(FetchSim, AFileFetchedOverHttpsIsTheServersAndACutOneIsNone) {
  const std::string dir = ::testing::TempDir() + "tavobar-fetch-sim-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  FetchPeerFiles files(dir + "-peer");
  ASSERT_EQ(files.make_error, "");
  const std::string blob = files.add_file("blob", 150'000);
  FetchPeer https, http;
  ASSERT_TRUE(https.start(files.python("https"), "ready", files.dir)) << https.output();
  ASSERT_TRUE(http.start(files.python("http"), "ready", files.dir)) << http.output();
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";

  // The new card's bundle is the computer's.
  const std::string bundle = slurp("/etc/ssl/certs/ca-certificates.crt");
  CommandResult saved = sim_join_wifi(sim, dir);
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_NE(saved.output.find("File, size: " + std::to_string(bundle.size()) + "b"), std::string::npos) << saved.output;

  // Joined at boot; once the address is there, the test CA takes the
  // bundle's place (fetched over plain HTTP), then the fetches over HTTPS.
  std::ofstream(dir + ".fetch") << "@3000 fetch " << http.url("http", "/ca.pem") << " /ext/apps_assets/ca/cacert.pem\n"
                                << "fetch " << https.url("https", "/blob") << " /ext/blob.bin\n"
                                << "fetch " << https.url("https", "/short") << " /ext/short.bin\n";
  CommandResult fetched = run_command(sim + " --console stdio <" + dir + ".fetch 2>" + dir + ".log", false);
  EXPECT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_NE(fetched.output.find("\033[32mFile successfully saved to /ext/blob.bin\r\n"), std::string::npos)
      << fetched.output;
  EXPECT_NE(fetched.output.find("Connection closed after 4000 of 10000 bytes\r\n"), std::string::npos)
      << fetched.output;
  EXPECT_NE(fetched.output.find("Error: Failed to save file to /ext/short.bin"), std::string::npos);

  const std::string card = dir + "/card.img";
  ExfatPeer ext(card, mbr_partition(card, 1).first);
  ASSERT_TRUE(ext.valid());
  std::string got;
  ASSERT_TRUE(ext.read("/blob.bin", &got));
  EXPECT_TRUE(got == blob) << "the card's file differs from the server's (" << got.size() << " bytes)";
  EXPECT_FALSE(ext.read("/short.bin", &got));
  https.stop();
  http.stop();
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext_name : {".script", ".fetch", ".log"}) std::filesystem::remove(dir + ext_name);
  }
}

// `update install_web`: a bundle cut short is no install and leaves no file;
// a whole one is installed and the device boots into its stage.
TEST(FetchSim, AnUpdateBundleFromTheWebReachesItsStage) {
  const std::string dir = ::testing::TempDir() + "tavobar-install-web-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  FetchPeerFiles files(dir + "-peer");
  ASSERT_EQ(files.make_error, "");
  FetchPeer https, http;
  ASSERT_TRUE(https.start(files.python("https"), "ready", files.dir)) << https.output();
  ASSERT_TRUE(http.start(files.python("http"), "ready", files.dir)) << http.output();
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";
  CommandResult joined = sim_join_wifi(sim, dir);
  ASSERT_EQ(joined.status, 0) << joined.output;
  // Signed with the new data folder's key; the other one not at all.
  EXPECT_TRUE(update_bundle_folder(files.dir + "/bundle", update_data_key(dir)));
  ASSERT_EQ(update_pack("tar", files.dir + "/bundle", files.dir + "/bundle.tar"), 0);
  const uint32_t crc = update_zlib_crc32(files.dir + "/bundle/stage.bin");
  EXPECT_TRUE(update_bundle_folder(files.dir + "/unsigned", {}));
  ASSERT_EQ(update_pack("tar", files.dir + "/unsigned", files.dir + "/unsigned.tar"), 0);

  std::ofstream(dir + ".fetch") << "@3000 fetch " << http.url("http", "/ca.pem") << " /ext/apps_assets/ca/cacert.pem\n"
                                << "update install_web " << https.url("https", "/short") << "\n"
                                << "storage stat /ext/update/upload.tar\n"
                                << "update install_web " << https.url("https", "/unsigned.tar") << "\n"
                                << "storage stat /ext/update/upload.tar\n"
                                << "storage stat /ext/update/update\n"
                                << "update install_web " << https.url("https", "/bundle.tar") << "\n";
  CommandResult r = run_command(sim + " --console stdio --run-for 20000 <" + dir + ".fetch 2>" + dir + ".log", false);
  const std::string log = slurp(dir + ".log");
  EXPECT_EQ(r.status, 0) << r.output << log;
  const size_t failed = r.output.find("Installing update bundle from web: " + https.url("https", "/short") + "\r\n");
  ASSERT_NE(failed, std::string::npos) << r.output;
  const size_t stat = r.output.find("Storage error: ", failed);
  EXPECT_NE(r.output.find("Update failed\r\n", failed), std::string::npos) << r.output;
  EXPECT_NE(stat, std::string::npos) << r.output;
  // Only a whole bundle gets to the install; an unsigned one is refused
  // and leaves neither the download nor its files.
  const size_t install = r.output.find("Installing update bundle from: /ext/update/upload.tar\r\n");
  EXPECT_NE(install, std::string::npos) << r.output;
  EXPECT_GT(install, stat) << r.output;
  const size_t refused = r.output.find("Bundle refused: Bundle not signed\r\nUpdate failed\r\n", install);
  EXPECT_NE(refused, std::string::npos) << r.output;
  const size_t gone = r.output.find("Storage error: ", refused);
  EXPECT_NE(gone, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Storage error: ", gone + 1), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Installing update bundle from: /ext/update/upload.tar\r\n", refused), std::string::npos)
      << r.output;
  char line[128];
  std::snprintf(line, sizeof line, "host chip: jump to SRAM: update stage of 4096 bytes, CRC32 %08X, entry 0x20000009",
                static_cast<unsigned>(crc));
  const size_t reset = log.find("tavobar-sim: reset (cause 1), booting again\n");
  ASSERT_NE(reset, std::string::npos) << log;
  EXPECT_NE(log.find(line, reset), std::string::npos) << log;
  https.stop();
  http.stop();
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    for (const char* ext_name : {".script", ".fetch", ".log"}) std::filesystem::remove(dir + ext_name);
  }
}

}  // namespace
