// The fetch loader, its client and its file sink against real peers on this
// computer: whole files over HTTPS with and without a Content-Length, and
// every way a download fails (an error page, a body cut short, a server
// that never answers, no CA bundle, a path off the card's roots, a full
// card, a stop) ending as an error with no file left. Virtual time.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fetch_fixture.h"
#include "kova/core/kernel.h"
#include "toolbox/fetch/fetch_client_i.h"
#include "toolbox/fetch/fetch_file_save.h"
#include "toolbox/fetch/fetch_loader.h"

namespace {

struct LoaderRun {
  std::vector<FetchLoaderStatus> statuses;
  std::vector<std::string> states;
  bool done = false;
  uint32_t ticks = 0;  // device time the download took
};

class FetchLoaderTest : public FetchTest {
 protected:
  // Downloads `url` to `path` with a loader, as the firmware's users do;
  // `stop_after_ms` > 0 stops it that long after the start.
  // `max_size` > 0 bounds the download's bytes.
  LoaderRun load(const std::string& url, const std::string& path, uint32_t stop_after_ms = 0, size_t max_size = 0) {
    static LoaderRun run;
    run = LoaderRun{};
    run_thread(
        [&] {
          FetchLoader* loader = fetch_loader_alloc();
          fetch_loader_set_max_size(loader, max_size);
          fetch_loader_set_status_callback(
              loader, [](const FetchLoaderStatus* s, void* c) { static_cast<LoaderRun*>(c)->statuses.push_back(*s); },
              &run);
          fetch_loader_set_state_callback(
              loader, [](const char* text, void* c) { static_cast<LoaderRun*>(c)->states.push_back(text); }, &run);
          fetch_loader_set_done_callback(
              loader, [](void* c) { static_cast<LoaderRun*>(c)->done = true; }, &run);
          const uint32_t start = kova_get_tick();
          EXPECT_TRUE(fetch_loader_run(loader, url.c_str(), path.c_str()));
          EXPECT_FALSE(fetch_loader_run(loader, url.c_str(), path.c_str()));  // one at a time
          if (stop_after_ms > 0) {
            kova_delay_ms(stop_after_ms);
            fetch_loader_forced_done(loader);
          }
          while (!run.done) kova_delay_ms(100);
          run.ticks = kova_get_tick() - start;
          EXPECT_TRUE(fetch_loader_is_processing_done(loader));
          fetch_loader_free(loader);
        },
        600'000);
    return run;
  }
  std::string errors(const LoaderRun& run) {
    std::string all;
    for (size_t i = 1; i < run.states.size(); i++) all += run.states[i];
    return all;
  }
};

TEST_F(FetchLoaderTest, SavesFilesWholeWithAndWithoutALength) {
  const std::string blob = files_->add_file("blob", 300'000);
  const std::string small = files_->add_file("small", 1000);
  FetchPeer& https = peer(files_->python("https"));
  FetchPeer& www = peer(files_->s_server(), "ACCEPT");
  struct {
    std::string url, path;
    const std::string* bytes;
    size_t total;  // announced
  } cases[] = {
      {https.url("https", "/blob"), "/ext/dl/blob.bin", &blob, blob.size()},
      {www.url("https", "/blob"), "/ext/dl/deeper/www.bin", &blob, 0},
      // Done well under a second: the speed still has its figure.
      {https.url("https", "/small"), "/ext/small.bin", &small, small.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LoaderRun run = load(c.url, c.path);
    EXPECT_TRUE(run.done);
    EXPECT_EQ(run.states, std::vector<std::string>{"Connecting to server..."});
    bool exists = false;
    EXPECT_TRUE(card_file(c.path, &exists) == *c.bytes) << "the file differs from the server's";
    EXPECT_TRUE(exists);
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.back().received_download_size, c.bytes->size());
    EXPECT_EQ(run.statuses.back().total_download_size, c.total);
    EXPECT_GT(run.statuses.back().speed_bytes_per_sec, 0u);
    EXPECT_NE(log().find("File download complete to " + c.path), std::string::npos) << log();
  }
  EXPECT_EQ(count("Error occurred during download"), 0u) << log();
}

// Long (most of a minute): the silent server's case waits out the 30 s idle
// bound, at the host's pace while its connection is open.
TEST_F(FetchLoaderTest, EveryFailureIsAnErrorAndLeavesNoFile) {
  FetchPeer& https = peer(files_->python("https"));
  FetchPeer& http = peer(files_->python("http"));
  FetchPeer& silent = peer(files_->python("silent"));
  const uint16_t closed = host_peer_free_port();
  struct {
    std::string url;
    const char* error;
    uint32_t about_ms;  // how long it took, in device time (0: not checked)
  } cases[] = {
      {https.url("https", "/missing"), "Error: HTTP error 404 Not Found\r\n", 0},
      {http.url("http", "/short"), "Error: Connection closed after 4000 of 10000 bytes\r\n", 0},
      {https.url("https", "/short"), "Error: Connection closed after 4000 of 10000 bytes\r\n", 0},
      {http.url("http", "/hangup"), "Error: Connection closed before a response\r\n", 0},
      // No redirect is followed: its page is not the file.
      {https.url("https", "/moved"), "Error: HTTP error 302 Found\r\n", 0},
      // Connected, the request sent, no answer: the idle bound.
      {silent.url("http", "/x"), "Error: No data from the server for 30 s\r\n", 30'000},
      {std::string("http://") + kFetchHost + ":" + std::to_string(closed) + "/x", "Error: connect failed", 0},
      {"ftp://10.0.2.2/x", "Error: Only http and https addresses are fetched: ftp://10.0.2.2/x\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    put_file("/ext/dl/old.bin", "an older download");
    const size_t failures = count("Error occurred during download");
    LoaderRun run = load(c.url, "/ext/dl/old.bin");
    EXPECT_TRUE(run.done);
    EXPECT_EQ(errors(run).rfind(c.error, 0), 0u) << errors(run);
    EXPECT_FALSE(card_has("/ext/dl/old.bin"));
    EXPECT_EQ(count("Error occurred during download"), failures + 1) << log();
    if (c.about_ms > 0) {
      EXPECT_GE(run.ticks, c.about_ms);
      EXPECT_LE(run.ticks, c.about_ms + 3000);
    }
  }
}

// The card's bundle decides whom HTTPS trusts: none is an error, and so is
// one that does not vouch for the server; the computer's whole bundle (what
// a new simulator card gets) is read, and with the test CA added the same
// server is trusted.
TEST_F(FetchLoaderTest, TheCaBundleDecidesWhomToTrust) {
  const std::string blob = files_->add_file("blob", 1000);
  FetchPeer& https = peer(files_->python("https"));
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  const std::string computers((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(computers.empty());
  struct {
    const char* what;
    std::string bundle;       // empty: no file
    const char* error_start;  // empty: the download succeeds
  } cases[] = {
      {"none", "", "Error: Failed to read CA certificate bundle\r\n"},
      {"broken", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n", "Error: TLS CA certificates: "},
      {"the computer's", computers, "Error: TLS handshake: certificate not accepted: "},
      {"the computer's and the test CA", computers + files_->ca_pem, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bundle.empty()) {
      with_storage([](Storage* storage) { EXPECT_TRUE(storage_simply_remove(storage, FETCH_CLIENT_CA_PATH)); });
    } else {
      put_file(FETCH_CLIENT_CA_PATH, c.bundle);
    }
    LoaderRun run = load(https.url("https", "/blob"), "/ext/blob.bin");
    EXPECT_TRUE(run.done);
    EXPECT_EQ(errors(run).rfind(c.error_start, 0), 0u) << errors(run);
    if (*c.error_start == '\0') {
      EXPECT_EQ(errors(run), "");
      EXPECT_TRUE(card_file("/ext/blob.bin") == blob);
    } else {
      EXPECT_FALSE(card_has("/ext/blob.bin"));
    }
  }
}

TEST_F(FetchLoaderTest, PathsOffTheCardsRootsAreRefused) {
  // clang-format off
  const char* refused[][2] = {
      {"/int/x.bin", "/int"}, {"/ext/../int/x.bin", "/ext/../int"}, {"/ext/a/../../x", "/ext/a/../.."},
      {"x.bin", "x.bin"}, {"/extra/x.bin", "/extra"}, {"/ext", ""},
  };
  // clang-format on
  for (const auto& r : refused) {
    SCOPED_TRACE(r[0]);
    LoaderRun run = load("http://10.0.2.2:1/x", r[0]);
    EXPECT_TRUE(run.done);
    EXPECT_NE(log().find(std::string("File path must be within /ext or /bkp: ") + r[1] + "\r"), std::string::npos)
        << log();
    EXPECT_NE(log().find(std::string("Failed to open file ") + r[0]), std::string::npos);
  }
  EXPECT_FALSE(card_has("/int/x.bin"));
}

TEST_F(FetchLoaderTest, AFullCardIsAFailedDownload) {
  files_->add_file("blob", 300'000);
  FetchPeer& https = peer(files_->python("https"));
  // Leave about 64 kB free on "/ext".
  with_storage([](Storage* storage) {
    uint64_t total = 0, free_space = 0;
    bool read_only = false;
    ASSERT_EQ(storage_common_fs_info(storage, "/ext", &total, &free_space, &read_only), FSE_OK);
    ASSERT_GT(free_space, 64u * 1024);
    StorageFilePtr file(storage_file_alloc(storage));
    ASSERT_TRUE(storage_file_open(file.get(), "/ext/filler", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    std::string chunk(32 * 1024, 'f');
    for (uint64_t left = free_space - 64 * 1024; left > 0;) {
      const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
      ASSERT_EQ(storage_file_write(file.get(), chunk.data(), n), n);
      left -= n;
    }
  });
  LoaderRun run = load(https.url("https", "/blob"), "/ext/blob.bin");
  EXPECT_EQ(errors(run), "Error: Failed to write all data to file\r\n");
  EXPECT_FALSE(card_has("/ext/blob.bin"));
  EXPECT_NE(log().find("Failed to write all data to file. Wrote "), std::string::npos);
}

TEST_F(FetchLoaderTest, AStopEndsTheDownloadAndRemovesTheFile) {
  FetchPeer& http = peer(files_->python("http"));
  LoaderRun run = load(http.url("http", "/trickle"), "/ext/trickle.bin", 2000);
  EXPECT_TRUE(run.done);
  EXPECT_FALSE(card_has("/ext/trickle.bin"));
  EXPECT_NE(log().find("Waiting for fetch client to stop..."), std::string::npos) << log();
  EXPECT_NE(log().find("Error occurred during download"), std::string::npos);
  EXPECT_EQ(log().find("Timeout waiting for fetch loader to stop"), std::string::npos);
}

// A bound on the bytes holds as they arrive, whatever the server announces
// or leaves out: a body without end and without a length fails once the
// bound is passed, the file never larger than the bound and gone at the end.
TEST_F(FetchLoaderTest, ABoundOnTheSizeEndsADownloadWithoutALength) {
  const std::string small = files_->add_file("small", 1000);
  FetchPeer& http = peer(files_->python("http"));
  LoaderRun run = load(http.url("http", "/endless"), "/ext/dl/endless.bin", 0, 65536);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(errors(run).rfind("Error: Download larger than 65536 bytes\r\n", 0), 0u) << errors(run);
  EXPECT_FALSE(card_has("/ext/dl/endless.bin"));
  EXPECT_NE(log().find("Error occurred during download"), std::string::npos) << log();
  // Within the bound a file is saved as ever.
  run = load(http.url("http", "/small"), "/ext/dl/small.bin", 0, 1000);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(errors(run), "");
  EXPECT_TRUE(card_file("/ext/dl/small.bin") == small);
}

// The bounds of connecting and of the whole transfer (shortened here; the
// idle bound keeps its default above): a TLS handshake that is never
// answered, and a server that keeps sending a byte now and then.
TEST_F(FetchLoaderTest, ConnectingAndTheWholeTransferHaveTheirBounds) {
  FetchPeer& http = peer(files_->python("http"));
  FetchPeer& silent = peer(files_->python("silent"));
  struct {
    std::string url;
    FetchClientLimits limits;
    const char* error;
  } cases[] = {
      {silent.url("https", "/x"), {3'000, 600'000, 600'000}, "Connection timed out after 3 s"},
      {http.url("http", "/trickle"), {30'000, 600'000, 5'000}, "Transfer not done after 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    static std::string error;
    static FetchClientLimits limits;
    error.clear();
    limits = c.limits;
    uint32_t ticks = 0;
    run_thread(
        [&] {
          FetchClient* client = fetch_client_alloc();
          fetch_client_set_limits(client, &limits);
          fetch_client_set_callback_error(client, [](const char* text, void*) { error = text; });
          const uint32_t start = kova_get_tick();
          fetch_client_run(client, c.url.c_str());
          while (!fetch_client_is_processing_done(client)) kova_delay_ms(100);
          ticks = kova_get_tick() - start;
          fetch_client_free(client);
        },
        120'000);
    EXPECT_EQ(error, c.error);
    const uint32_t bound = c.limits.connect_ms < c.limits.total_ms ? c.limits.connect_ms : c.limits.total_ms;
    EXPECT_GE(ticks, bound);
    EXPECT_LE(ticks, bound + 2'500);
  }
}

}  // namespace
