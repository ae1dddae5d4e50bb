// The web library's file table over the storage service, and the library's
// file and folder serving through it, asked over the stack's loopback
// interface by a client thread of the test. Virtual time throughout.
#include <atomic>
#include <string>

#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/thread.h"
#include "log_line.h"
#include "loop_client.h"
#include "mongoose_glue.h"
#include "network/network.h"
#include "storage_fixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MongooseGlueStorageTest : public StorageTest {};

void put(Storage* s, const char* path, const std::string& text) {
  File* f = storage_file_alloc(s);
  ASSERT_TRUE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
  EXPECT_EQ(storage_file_write(f, text.data(), text.size()), text.size()) << path;
  storage_file_free(f);
}

std::string read_all(mg_fs* fs, const char* path) {
  void* fd = fs->op(path, MG_FS_READ);
  if (fd == nullptr) return "<none>";
  std::string out;
  char buf[100];
  for (size_t n; (n = fs->rd(fd, buf, sizeof(buf))) > 0;) out.append(buf, n);
  fs->cl(fd);
  return out;
}

// The library's own level decides which of its lines are said, whatever
// the log's level; a log set to none at the start silences the library.
TEST_F(MongooseGlueStorageTest, TheLibrarysLevelReplacesTheLogsAndNoneSilencesIt) {
  int after_none = -1;
  with_storage([&](Storage*) {
    // Both levels are global, so they are saved here and put back at the end for the tests that
    // follow.
    const int saved = mg_log_level;
    const KovaLogLevel before = kova_log_get_level();
    mg_log_set(MG_LL_INFO);
    // The log is now stricter than the library, so the info line below can appear only if
    // mongoose_glue_init lets the library's level win.
    kova_log_set_level(KovaLogLevelError);
    mongoose_glue_init();
    MG_INFO(("info past the log's level %d", 1));
    MG_DEBUG(("quiet debug %d", 2));
    kova_log_set_level(KovaLogLevelNone);
    // Called again because the log's level is taken into account at init, not when it changes.
    mongoose_glue_init();
    // Read here, since the saved level is restored before the checks outside the callback run.
    after_none = mg_log_level;
    MG_ERROR(("quiet error %d", 3));
    kova_log_set_level(before);
    mg_log_set(saved);
  });
  EXPECT_EQ(after_none, MG_LL_NONE);
  // Both messages that must not appear contain this word: the debug line below the library's level
  // and the error line after silencing.
  EXPECT_EQ(log().find("quiet"), std::string::npos) << log();
  // The message is searched for from the line's prefix onwards, so the two must appear in that
  // order.
  const size_t at = log().find(log_line('I', "Mongoose"));
  ASSERT_NE(at, std::string::npos) << log();
  EXPECT_NE(log().find("info past the log's level 1\r\n", at), std::string::npos) << log();
}

// Goes through the entries of the file table one after another on real storage; later steps build
// on files made by earlier ones. Operations that are not supported must fail, leave the storage as
// it was and say so in the log.
TEST_F(MongooseGlueStorageTest, FileTableOverStorage) {
  with_storage([](Storage* s) {
    mg_fs* fs = http_fs_get();
    ASSERT_EQ(fs, &mg_fs_tessand);
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/web"));
    put(s, "/ext/web/a.txt", "hello");
    size_t size = 0;
    time_t mtime = -1;
    // The size and time pointers may be null when only the flags are wanted.
    EXPECT_EQ(fs->st("/ext/web", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
    EXPECT_EQ(fs->st("/ext/web/a.txt", &size, &mtime), MG_FS_READ | MG_FS_WRITE);
    EXPECT_EQ(size, 5u);
    EXPECT_GE(mtime, 0);
    EXPECT_EQ(fs->st("/ext/web/none", &size, nullptr), 0);
    // Writing appends to what is there; a missing file is made.
    void* fd = fs->op("/ext/web/a.txt", MG_FS_WRITE);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fs->wr(fd, " world", 6), 6u);
    fs->cl(fd);
    EXPECT_EQ(read_all(fs, "/ext/web/a.txt"), "hello world");
    fd = fs->op("/ext/web/new.txt", MG_FS_WRITE);
    ASSERT_NE(fd, nullptr);
    fs->cl(fd);
    EXPECT_EQ(read_all(fs, "/ext/web/new.txt"), "");
    EXPECT_EQ(read_all(fs, "/ext/web/none"), "<none>");
    fd = fs->op("/ext/web/a.txt", MG_FS_READ);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fs->sk(fd, 6), 1u);
    char buf[8] = {};
    // Offset 6 is just past "hello ", so five bytes remain although seven are asked for. The
    // eighth stays zero and ends the string for the next check.
    EXPECT_EQ(fs->rd(fd, buf, sizeof(buf) - 1), 5u);
    EXPECT_STREQ(buf, "world");
    fs->cl(fd);
    EXPECT_EQ(fs->op("/ext/web", MG_FS_DIR), nullptr);
    EXPECT_FALSE(fs->mv("/ext/web/a.txt", "/ext/web/b.txt"));
    // The refused rename must leave the source in place.
    EXPECT_TRUE(storage_file_exists(s, "/ext/web/a.txt"));
    EXPECT_TRUE(fs->mkd("/ext/web/sub"));
    EXPECT_FALSE(fs->mkd("/ext/web/sub"));  // already there
    std::string names;
    // Each name is followed by a semicolon, so the searches below match the end of a name and not
    // just a part of it.
    fs->ls(
        "/ext/web", [](const char* name, void* data) { *static_cast<std::string*>(data) += std::string(name) + ";"; },
        &names);
    EXPECT_NE(names.find("a.txt;"), std::string::npos) << names;
    EXPECT_NE(names.find("sub;"), std::string::npos) << names;
    fs->ls(
        "/ext/none", [](const char*, void* data) { *static_cast<std::string*>(data) += "x"; }, &names);
    EXPECT_TRUE(fs->rm("/ext/web/new.txt"));
    EXPECT_FALSE(fs->rm("/ext/web/new.txt"));
    EXPECT_TRUE(fs->rm("/ext/web/sub"));
  });
  EXPECT_NE(log().find(log_line('W', "MongooseGlue", "TODO: fs_rename")), std::string::npos) << log();
  EXPECT_NE(log().find("TODO: fs_open MG_FS_DIR"), std::string::npos);
  EXPECT_NE(log().find("fs_mkdir: result=0"), std::string::npos);
}

// ---- Serving files over the loopback interface ------------------------------------

std::atomic<bool> serving{false};
// Set by the test and read by the server thread, while `serving` goes the other way; both are
// atomic because the threads share them without a lock.
std::atomic<bool> stop_serving{false};
// Lives outside the test body because both threads need it: the server thread polls it and the
// test wakes it.
mg_mgr manager;

// Answers complete HTTP messages and ignores the other events. /file always yields one fixed file,
// whatever its name in the address; any other address is looked up below root_dir, so both ways of
// serving run with the same options.
void serve(mg_connection* c, int ev, void* ev_data) {
  if (ev != MG_EV_HTTP_MSG) return;
  auto* hm = static_cast<mg_http_message*>(ev_data);
  mg_http_serve_opts opts{};
  opts.root_dir = "/ext/www/";
  opts.extra_headers = "Access-Control-Allow-Origin: *\r\n";
  opts.mime_types = "dat=application/x-test";
  opts.fs = http_fs_get();
  if (mg_strcmp(hm->uri, mg_str("/file")) == 0) {
    mg_http_serve_file(c, hm, "/ext/www/a.txt", &opts);
  } else {
    mg_http_serve_dir(c, hm, &opts);
  }
}

// Asks the server to close the connection, because loop_client_ask returns only once it has been
// closed.
std::string get(const std::string& path, const char* method = "GET") {
  return loop_client_ask(std::string(method) + " " + path + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
}

// Everything after the first blank line, or an empty string if the headers never ended.
std::string body_of(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Runs a server on a thread of its own and asks it from the test's thread, so each request passes
// through the stack, the library and the storage service. The order matters: network up, server
// listening, requests, stop, then clean-up.
TEST_F(MongooseGlueStorageTest, ServesFilesAndFoldersThroughStorage) {
  run_thread_stack_ = 16384;
  with_storage([](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/www"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/www/sub"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/www/empty"));
    put(s, "/ext/www/index.html", "<p>home</p>");
    put(s, "/ext/www/a.txt", "alpha");
    put(s, "/ext/www/sub/x.dat", "data");
    std::string big;
    // The pattern repeats every 23 bytes, which no power of two is a multiple of, so a lost or
    // doubled block of such a size shifts the text and fails the comparison.
    for (int i = 0; i < 30000; i++) big += static_cast<char>('a' + i % 23);
    put(s, "/ext/www/sub/big.js", big);
    network_on_system_start();
    network_init_current_thread();
    serving = false;
    stop_serving = false;
    KovaThread* server = kova_thread_alloc_ex(
        "WebSrv", 16384,
        [](void*) -> int32_t {
          // The server thread attaches itself to the network as the test's thread did above, and
          // detaches before it ends.
          network_init_current_thread();
          mongoose_glue_init();
          mg_mgr_init(&manager);
          // Needed for the mg_wakeup call that the test makes from the other thread.
          mg_wakeup_init(&manager);
          if (mg_http_listen(&manager, "http://0.0.0.0:80", serve, nullptr) == nullptr) return 1;
          // Raised only after the listener exists, so the first request cannot arrive too early.
          serving = true;
          while (!stop_serving) mg_mgr_poll(&manager, 1000);
          mg_mgr_free(&manager);
          network_deinit_current_thread();
          return 0;
        },
        nullptr);
    kova_thread_start(server);
    while (!serving) kova_delay_ms(1);

    std::string home = get("/");
    EXPECT_EQ(home.substr(0, home.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(home.find("Content-Type: text/html"), std::string::npos) << home;
    EXPECT_NE(home.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_EQ(body_of(home), "<p>home</p>");
    EXPECT_EQ(body_of(get("/a.txt")), "alpha");
    EXPECT_EQ(body_of(get("/file")), "alpha");
    std::string dat = get("/sub/x.dat");
    EXPECT_NE(dat.find("Content-Type: application/x-test\r\n"), std::string::npos) << dat;
    std::string js = get("/sub/big.js");
    EXPECT_NE(js.find("Content-Length: 30000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(js), big);
    std::string head = get("/a.txt", "HEAD");
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
    // A HEAD reply states the file's length but carries no body.
    EXPECT_EQ(body_of(head), "");
    // Without the final slash a folder is redirected, so that relative links in its listing
    // resolve inside it.
    std::string moved = get("/sub");
    EXPECT_EQ(moved.substr(0, moved.find("\r\n")), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(moved.find("Location: /sub/\r\n"), std::string::npos);
    // This folder has no index file, so a listing is made instead, even with nothing to list.
    std::string listing = get("/empty/");
    EXPECT_EQ(listing.substr(0, listing.find("\r\n")), "HTTP/1.1 200 OK") << listing;
    std::string sub = get("/sub/");
    EXPECT_NE(sub.find("href=\"x.dat\""), std::string::npos) << sub;
    std::string missing = get("/none.txt");
    EXPECT_EQ(missing.substr(0, missing.find("\r\n")), "HTTP/1.1 404 Not Found");
    // %2e is an encoded dot, so this address climbs out of the root just as the plain one below
    // does; both get 400.
    std::string escape = get("/sub/%2e%2e/%2e%2e/bkp");
    EXPECT_EQ(escape.substr(0, escape.find("\r\n")), "HTTP/1.1 400 Bad Request") << escape;
    EXPECT_EQ(get("/../a.txt").substr(0, 24), "HTTP/1.1 400 Bad Request");
    // Two requests on one connection: both answered in order.
    std::string two =
        loop_client_ask("GET /a.txt HTTP/1.1\r\n\r\nGET /sub/x.dat HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("alpha"), std::string::npos);
    EXPECT_NE(two.find("data"), std::string::npos);
    // The first request leaves the connection open and the second closes it, which is what ends
    // the client's read.
    EXPECT_LT(two.find("alpha"), two.find("data"));

    stop_serving = true;
    // The flag is set before the wake-up. In the other order the server could check it too soon
    // and then wait in mg_mgr_poll for up to 1000 ms more.
    mg_wakeup(&manager, 0, "", 0);
    while (server->state != KovaThreadStateStopped || !server->stop_reported) kova_delay_ms(1);
    // The thread object is freed only after the wait above has seen it both stopped and reported
    // as such.
    kova_thread_free(server);
    network_deinit_current_thread();
  });
}

}  // namespace
