// The console command "fetch" and fetch_download_file against peers on this
// computer: what the console shows (the response, the progress in B, kB or
// without a total, errors in red) and what is left on the card. Virtual time.
#include <gtest/gtest.h>

#include <string>

#include "fetch/fetch.h"
#include "fetch_fixture.h"
#include "kova/core/thread.h"

namespace {

// Runs the command on a firmware thread, collects what that thread prints, and compares it with
// the bytes a local peer served and with what the card holds. A test places files through the
// fixture, starts peers for them, then passes one line of arguments and checks the returned text.
// The last test calls the download function directly, so it sees only the bool result and the
// card.
class FetchCommandTest : public FetchTest {
 protected:
  // The command's output for the argument text `line`.
  std::string fetch(const std::string& line) {
    // Static storage lets the inner lambda reach the buffer without a capture, which it needs to
    // convert to a plain function pointer. The text of the previous call stays in it, hence the
    // clear.
    static std::string out;
    out.clear();
    run_thread(
        [&] {
          kova_thread_set_stdout_callback([](const char* data, size_t size, void*) { out.append(data, size); },
                                          nullptr);
          KovaStringPtr args(kova_string_alloc_set_str(line.c_str()));
          fetch_command(nullptr, args.get(), nullptr);
          // Flushed before the thread's body ends, so that text still buffered reaches `out`
          // before it is returned.
          kova_thread_stdout_flush();
        },
        300'000);
    // Returned by value, so a caller's result survives the next call's clear.
    return out;
  }
};

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST_F(FetchCommandTest, WithoutAnAddressItShowsTheUsage) {
  const std::string out = fetch("");
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the usage.
  EXPECT_EQ(out.rfind("Usage:\r\nfetch <url> [path]", 0), 0u) << out;
}

TEST_F(FetchCommandTest, SavesWithProgressAndPrintsWithoutAPath) {
  const std::string small = files_->add_file("small", 1000);
  const std::string blob = files_->add_file("blob", 200'000);
  FetchPeer& http = peer(files_->python("http"));
  FetchPeer& https = peer(files_->python("https"));
  FetchPeer& www = peer(files_->s_server(), "ACCEPT");

  // No "://": http is meant. 1000 bytes are shown in B.
  std::string out = fetch(std::string(kFetchHost) + ":" + std::to_string(http.port()) + "/small  /ext/s.bin ");
  EXPECT_TRUE(has(out, "\033[42m\033[30m\rDownloaded: [100%]\033[0m [====================]")) << out;
  EXPECT_TRUE(has(out, " kB/s, 1000B/1000B        ")) << out;
  EXPECT_TRUE(has(out, "\033[32mFile successfully saved to /ext/s.bin\r\n\033[0m")) << out;
  // Compared as a bool, so a mismatch does not print the whole content.
  EXPECT_TRUE(card_file("/ext/s.bin") == small);

  out = fetch(https.url("https", "/blob") + " /ext/b.bin");
  EXPECT_TRUE(has(out, "Downloaded: [100%]")) << out;
  // 200000 / 1024 is 195.3, shown as 195kB; the 1000 bytes above stay below one kB of 1024.
  EXPECT_TRUE(has(out, " kB/s, 195kB/195kB        ")) << out;
  EXPECT_TRUE(card_file("/ext/b.bin") == blob);

  // No Content-Length: the running total.
  out = fetch(www.url("https", "/blob") + " /ext/w.bin");
  EXPECT_TRUE(has(out, "\033[42m\033[30m\rDownloaded: \033[0m")) << out;
  EXPECT_TRUE(has(out, "kB/s, Total: 195kB        ")) << out;
  EXPECT_TRUE(card_file("/ext/w.bin") == blob);

  // Without a path the head and body are printed (control bytes in hex).
  out = fetch(http.url("http", "/missing"));
  EXPECT_TRUE(has(out, "HTTP/1.0 404 Not Found\r\nContent-Length: 25\r\n\r\n<html>no such page</html>")) << out;
  // The body of an error response is still printed, and the error line comes in addition to it.
  EXPECT_TRUE(has(out, "\033[31mError: \033[0mHTTP error 404 Not Found\r\n")) << out;
  files_->add_file("binary", 64);
  out = fetch(http.url("http", "/binary"));
  EXPECT_TRUE(has(out, "] ")) << out;
}

TEST_F(FetchCommandTest, AFailedDownloadSaysSoAndLeavesNoFile) {
  FetchPeer& https = peer(files_->python("https"));
  // Three ways to fail: an error status, a body shorter than announced, and a redirect, which is
  // reported as an error and not followed.
  struct {
    std::string line;
    const char* error;
    // clang-format off
  } cases[] = {
      {https.url("https", "/missing") + " /ext/f.bin", "\033[31mError: \033[0mHTTP error 404 Not Found\r\n"},
      {https.url("https", "/short") + " /ext/f.bin", "\033[31mError: \033[0mConnection closed after 4000 of 10000 bytes\r\n"},
      {https.url("https", "/moved") + " /ext/f.bin", "\033[31mError: \033[0mHTTP error 302 Found\r\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // With an older file already at the path, the absence checked below shows that a failed
    // download also removes what stood there before.
    put_file("/ext/f.bin", "older");
    const std::string out = fetch(c.line);
    EXPECT_TRUE(has(out, c.error)) << out;
    EXPECT_TRUE(has(out, "\33[31mError: Failed to save file to /ext/f.bin\r\n\33[0m")) << out;
    EXPECT_FALSE(has(out, "successfully"));
    EXPECT_FALSE(card_has("/ext/f.bin"));
  }
  const std::string out = fetch(https.url("https", "/missing") + " /int/x.bin");
  // Equality, not a search: /missing would add an HTTP error line if the request's outcome were
  // reported, so the path must be turned down before that.
  EXPECT_EQ(out, "\033[31mError: Failed to open file /int/x.bin\r\n\033[0m");
  EXPECT_TRUE(has(log(), "File path must be within /ext or /bkp: /int")) << log();
}

TEST_F(FetchCommandTest, DownloadFileWithoutAConsoleReportsTheOutcome) {
  const std::string blob = files_->add_file("blob", 50'000);
  FetchPeer& https = peer(files_->python("https"));
  // Both start as false, so the first check fails as well if the thread never gets as far as
  // storing a result.
  static bool ok_whole, ok_short;
  const std::string whole = https.url("https", "/blob"), cut = https.url("https", "/short");
  run_thread(
      [&] {
        ok_whole = fetch_download_file(whole.c_str(), "/ext/update/upload.tar");
        // Runs after a successful download on the same thread, so the failure must be reported on
        // its own account and not carry over the earlier result.
        ok_short = fetch_download_file(cut.c_str(), "/ext/update/cut.tar");
      },
      300'000);
  EXPECT_TRUE(ok_whole);
  EXPECT_TRUE(card_file("/ext/update/upload.tar") == blob);
  EXPECT_FALSE(ok_short);
  EXPECT_FALSE(card_has("/ext/update/cut.tar"));
}

}  // namespace
