// The web library against real peers: curl and python3-websockets reach a
// server on the device's stack over the TUN link of a network namespace of
// the test's own (tun_link.h), in real time.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "host_guard.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/dns.h"
#include "lwip/tcpip.h"
#include "mongoose.h"
#include "mongoose_glue.h"
#include "network/network.h"
#include "run_command.h"
#include "tun_link.h"

namespace {

// Set by the server's thread once it is listening; SetUp holds the test back until then, so no
// peer connects to a closed port.
std::atomic<bool> ready{false};
// Ends both device threads. It stays true after a TearDown, which is why SetUp clears it before
// the next boot.
std::atomic<bool> stop{false};
// Id of the WebSocket connection opened last, 0 for none. The server's thread writes it and the
// waker thread reads it, hence the atomic.
std::atomic<unsigned long> ws_id{0};
std::atomic<int> wake_wanted{0};
// Belongs to the server's thread, which polls it. Other threads reach it through in_server() or
// mg_wakeup(), so connections are touched from one thread without a lock.
mg_mgr manager;
// Work for the server's thread: set by the test, run at its next poll.
void (*job)() = nullptr;
// Hands `job` over: the test stores the pointer before raising this flag, and the server's thread
// lowers it after the call, so a false value also means that the job's effects are in place.
std::atomic<bool> job_pending{false};

// Events of the device's own server, in the server's thread. The paths here are what the peers ask
// for: a query variable, a checksum of the body, a printed base64 value, an upgrade to WebSocket,
// and an error for the rest.
void handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    if (mg_match(hm->uri, mg_str("/hello"), nullptr)) {
      char name[16];
      mg_http_get_var(&hm->query, "name", name, sizeof(name));
      mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "hello %s\n", name);
    } else if (mg_match(hm->uri, mg_str("/echo"), nullptr)) {
      unsigned sum = 0;
      // The same hash that LargeBodyArrivesWhole computes on the host. It depends on order and
      // wraps in unsigned arithmetic: "ab" gives 97 * 31 + 98 = 3105. The cast keeps bytes from
      // 0x80 up from being sign-extended.
      for (size_t i = 0; i < hm->body.len; i++) sum = sum * 31 + static_cast<unsigned char>(hm->body.buf[i]);
      mg_http_reply(c, 200, "", "%lu %u\n", static_cast<unsigned long>(hm->body.len), sum);
    } else if (mg_match(hm->uri, mg_str("/b64"), nullptr)) {
      // %M takes a printing function followed by that function's own arguments, here the length 3
      // and the bytes. Three bytes make exactly four base64 characters, "aGkh", with no padding.
      mg_http_reply(c, 200, "Content-Type: image/bmp\r\n", "%M\r\n", mg_print_base64, 3, "hi!");
    } else if (mg_match(hm->uri, mg_str("/ws"), nullptr)) {
      // From here on the connection reports MG_EV_WS_OPEN and MG_EV_WS_MSG, handled below, instead
      // of HTTP messages.
      mg_ws_upgrade(c, hm, nullptr);
    } else {
      mg_http_reply(c, 400, "", "{\"error\":\"%s\"}\n", "Bad Request");
    }
  } else if (ev == MG_EV_WS_OPEN) {
    ws_id = c->id;
  } else if (ev == MG_EV_WS_MSG) {
    auto* m = static_cast<mg_ws_message*>(ev_data);
    if (mg_strcmp(m->data, mg_str("flood")) == 0) {
      static const char block[1000] = {};
      // Queues 200 * 1000 = 200,000 bytes of payload within one event, before the poll loop gets a
      // chance to send them, so the output buffer must run into its limit.
      for (int i = 0; i < 200; i++) mg_ws_send(c, block, sizeof(block), WEBSOCKET_OP_BINARY);
      return;
    }
    // The low four bits of the flags are the frame's opcode, so a text message (1) goes back as
    // text and a binary one (2) as binary, without the final-fragment bit.
    mg_ws_send(c, m->data.buf, m->data.len, m->flags & 15);
  } else if (ev == MG_EV_WAKEUP) {
    // What the waker thread gave to mg_wakeup arrives here as an event in the server's thread,
    // where sending on the connection is allowed.
    auto* data = static_cast<struct mg_str*>(ev_data);
    mg_ws_send(c, data->buf, data->len, WEBSOCKET_OP_TEXT);
  } else if (ev == MG_EV_CLOSE && c->is_websocket) {
    // The test for is_websocket above keeps the close of a plain HTTP connection from clearing the
    // id while a WebSocket is still waiting for its wake-up.
    ws_id = 0;
  }
}

// Boots a device for each test with two threads: a server that polls the library and runs jobs for
// the test, and a waker that sends one message from outside the server's thread. SetUp returns
// once the server listens and the link runs; TearDown stops both threads before it frees them.
// Tests then act as the remote side with host programs.
class MongoosePeersTest : public CoreTest {
 protected:
  // Runs before the suite's tests. The host programs are started later as child processes and
  // inherit the namespace, which is how they see the TUN link.
  static void SetUpTestSuite() { in_namespace_ = tun_link_enter_namespace(); }
  KernelConfig kernel_config() override { return KernelConfig{getenv("VT") != nullptr, false}; }

  // SetUp boots by itself, because it has its own function to pass for starting the threads.
  bool boot_in_setup() override { return false; }

  void SetUp() override {
    // The skip returns before anything is booted. TearDown still runs after a skip, and finds
    // server_ null.
    if (!in_namespace_) GTEST_SKIP() << "needs a network namespace (root)";
    CoreTest::SetUp();
    // These flags outlive a test, so they are put back before the boot; a leftover `stop` would
    // end the new server's loop at once.
    ready = false;
    stop = false;
    ws_id = 0;
    // The threads start from Init, as services do.
    boot(nullptr, [] {
      kova_hal_random_init();  // the library's random source; no other module is needed
      // The return values 1 to 3 tell which step of the start failed. In each of those cases
      // `ready` stays false and SetUp fails on its wait.
      server_ = kova_thread_alloc_ex(
          "WebSrv", 16384,
          [](void*) -> int32_t {
            network_on_system_start();
            network_init_current_thread();
            if (!tun_link_attach()) return 1;
            mongoose_glue_init();
            mg_mgr_init(&manager);
            mg_log_set(MG_LL_ERROR);
            // Must come before the first mg_wakeup(); the waker can't get that far earlier, as it
            // needs the id of a connection accepted by the loop below.
            if (!mg_wakeup_init(&manager)) return 2;
            if (mg_http_listen(&manager, "http://0.0.0.0:80", handler, nullptr) == nullptr) return 3;
            // Last step of the start: the listener exists, so a connection made from now on is
            // accepted by the loop.
            ready = true;
            while (!stop) {
              // Waits at most 100 ms for network events, which also bounds how long a job or a
              // stop request goes unnoticed on an idle server.
              mg_mgr_poll(&manager, 100);
              if (job_pending) {
                job();
                // Cleared after the call and not before it, since in_server() takes the cleared
                // flag as the sign that the job has finished.
                job_pending = false;
              }
            }
            // Closes what is still open, and the handlers get their MG_EV_CLOSE from here. It
            // needs the thread's network state, so it goes before the deinit.
            mg_mgr_free(&manager);
            network_deinit_current_thread();
            return 0;
          },
          nullptr);
      kova_thread_start(server_);
      // Hands "tick" to the WebSocket connection once there is one.
      waker_ = kova_thread_alloc_ex(
          "Waker", 4096,
          [](void*) -> int32_t {
            while (!stop && (wake_wanted == 0 || ws_id == 0)) kova_delay_ms(10);
            if (stop) return 0;
            return mg_wakeup(&manager, ws_id, "tick", 4) ? 0 : 1;
          },
          nullptr);
      kova_thread_start(waker_);
    });
    // A failed start of the server's thread shows up here as a timeout after 10 seconds, with the
    // device's log in the message.
    ASSERT_TRUE(kernel_run_until([](void*) { return ready.load(); }, nullptr, 10'000)) << log();
    // The link starts only now, after the server's thread has attached to it and is listening.
    ASSERT_TRUE(tun_link_start());
  }

  // Condition for kernel_run_until: the thread has stopped and its stop has been reported.
  // TearDown waits for both before it frees the thread.
  static bool ended(void* t) {
    auto* th = static_cast<KovaThread*>(t);
    return th->state == KovaThreadStateStopped && th->stop_reported;
  }

  void TearDown() override {
    // Null when SetUp skipped the test, so there is neither a thread nor a link to stop.
    if (server_ != nullptr) {
      // The server sees this after its current poll, at most about 100 ms later, the waker after
      // its 10 ms delay.
      stop = true;
      EXPECT_TRUE(kernel_run_until(ended, server_, 10'000));
      EXPECT_TRUE(kernel_run_until(ended, waker_, 10'000));
      kova_thread_free(server_);
      kova_thread_free(waker_);
      // The pointers are static and outlive the fixture object; cleared, they can't lead a later
      // skipped test to free the threads again.
      server_ = waker_ = nullptr;
      tun_link_stop();
    }
    CoreTest::TearDown();
  }

  // A script of the distribution's python3 (its websockets module) run with the device's address as its argument.
  static CommandResult python(const std::string& script) {
    // The process id in the name keeps test programs that run side by side from overwriting each
    // other's script.
    std::string path = "/tmp/tavo-web-" + std::to_string(getpid()) + ".py";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python opens it.
    std::ofstream(path) << script;
    CommandResult r = run_command(host_guard_timeout() + "/usr/bin/python3 " + path + " " + kTunDeviceAddress);
    std::remove(path.c_str());
    return r;
  }

  // Runs `work` in the server's thread and waits until it ran.
  static void in_server(void (*work)()) {
    // Stored before the flag is raised: the server's thread calls whatever is here as soon as it
    // sees the flag.
    job = work;
    job_pending = true;
    ASSERT_TRUE(kernel_run_until([](void*) { return !job_pending.load(); }, nullptr, 10'000));
  }

  // A peer program in the background: its first line says it is ready.
  static FILE* start_peer(const std::string& script, const std::string& args, std::string* path) {
    *path = "/tmp/tavo-web-peer-" + std::to_string(getpid()) + ".py";
    // The file's name goes back through `path`, and the caller removes the file once the program
    // has ended.
    std::ofstream(*path) << script;
    return start_program(host_guard_timeout() + "/usr/bin/python3 " + *path + " " + args);
  }

  // Starts a program and reads its output until a line shows that it is serving, so the caller can
  // connect without a delay or a retry. The returned pipe belongs to the caller, who must pclose()
  // it; null means that the program did not start, ended early or printed no such line.
  static FILE* start_program(const std::string& command) {
    FILE* peer = popen(command.c_str(), "r");
    // Python peers say "ready", openssl's server "ACCEPT", mosquitto "running".
    char line[256];
    // Up to 20 lines may come before the ready line, for programs that print their settings or a
    // log first.
    for (int i = 0; peer != nullptr && i < 20; i++) {
      if (std::fgets(line, sizeof(line), peer) == nullptr) break;
      if (std::strstr(line, "ready") != nullptr || std::strstr(line, "ACCEPT") != nullptr ||
          std::strstr(line, " running") != nullptr)
        return peer;
    }
    // Closing the pipe also waits for the process, so a failed start leaves no zombie.
    if (peer != nullptr) pclose(peer);
    return nullptr;
  }

  static std::string url(const std::string& path) { return std::string("http://") + kTunDeviceAddress + path; }

  static inline bool in_namespace_ = false;
  // Static, like waker_, so that the captureless lambdas in SetUp can store the threads they
  // create.
  static inline KovaThread* server_ = nullptr;
  static inline KovaThread* waker_ = nullptr;
};

TEST_F(MongoosePeersTest, CurlGetsRepliesOnOneKeptAliveConnection) {
  // Both addresses go into one curl command, since curl can reuse a connection only within a
  // single run. With -v it also prints the headers and its connection notes, which the checks
  // below search.
  CommandResult r =
      run_command(host_guard_timeout() + "curl -sv '" + url("/hello?name=a%20b") + "' '" + url("/b64") + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // The variable was sent as "a%20b", so the space shows that the library decoded it.
  EXPECT_NE(r.output.find("hello a b\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("aGkh\r\n"), std::string::npos) << r.output;
  // curl prints this only if the server kept the first connection open after its reply.
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Content-Type: image/bmp"), std::string::npos);
}

TEST_F(MongoosePeersTest, LargeBodyArrivesWhole) {
  std::string file = "/tmp/tavo-web-body-" + std::to_string(getpid());
  std::string body(50'000, '\0');
  unsigned sum = 0;
  for (size_t i = 0; i < body.size(); i++) {
    // Letters repeating every 26 bytes, "a" again at index 26. Since the hash depends on order, a
    // lost, doubled or swapped piece of the body would change the sum.
    body[i] = static_cast<char>('a' + i % 26);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  std::ofstream(file, std::ios::binary) << body;
  // --data-binary sends the file unchanged, so length and hash can be compared with the values
  // computed here.
  CommandResult r = run_command(host_guard_timeout() + "curl -s --data-binary @" + file + " " + url("/echo"));
  std::remove(file.c_str());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "50000 " + std::to_string(sum) + "\n");
}

TEST_F(MongoosePeersTest, BadRequestsGetErrorRepliesAndTheServerGoesOn) {
  // Each request uses its own connection, and ask() reads until the server closes it, keeping just
  // the status line. An error reply that left its connection open would therefore end in the 10
  // second timeout and fail the script. The last request is well formed and asks for the close
  // itself, as its 400 comes from the handler's branch for unknown paths.
  CommandResult r = python(R"(
import socket, sys
def ask(data):
    s = socket.create_connection((sys.argv[1], 80), timeout=10)
    s.sendall(data)
    got = b""
    while True:
        b = s.recv(4096)
        if not b: break
        got += b
    s.close()
    return got.split(b"\r\n")[0].decode()
print(ask(b"NOT A REQUEST\r\n\r\n"))
print(ask(b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n"))
print(ask(b"POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"))
print(ask(b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"))
print(ask(b"GET /x\x00 HTTP/1.1\r\n\r\n"))
print(ask(b"GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n"))
)");
  ASSERT_EQ(r.status, 0) << r.output;
  // In the order of the requests: not HTTP, a header of 9000 bytes, a declared body of 100,000
  // bytes, a chunked body without a length, a zero byte in the path, an unknown path. The 413 must
  // come from the declared length alone, because no body is sent.
  EXPECT_EQ(r.output,
            "HTTP/1.1 400 Bad Request\nHTTP/1.1 431 Request Header Fields Too Large\n"
            "HTTP/1.1 413 Payload Too Large\nHTTP/1.1 411 Length Required\n"
            "HTTP/1.1 400 Bad Request\nHTTP/1.1 400 Bad Request\n");
  // A normal request afterwards shows that none of the refused ones stopped the server.
  CommandResult after = run_command(host_guard_timeout() + "curl -s '" + url("/hello?name=x") + "'");
  EXPECT_EQ(after.output, "hello x\n");
}

// Clients past the limit wait in the stack's backlog and are answered once
// the first ones close: none is closed without a word.
TEST_F(MongoosePeersTest, ConnectionsPastTheLimitWaitTheirTurn) {
  // All 16 clients connect and send before any reply is read. The first ones stay open after their
  // answer and so keep their places; closing them lets the rest in. A refused or reset client
  // counts as not answered and lowers one of the two sums.
  CommandResult r = python("limit = " + std::to_string(MG_MAX_CONNECTIONS) + R"(
import socket, sys
socks = [socket.create_connection((sys.argv[1], 80), timeout=10) for _ in range(16)]
for i, s in enumerate(socks):
    s.sendall(b"GET /hello?name=%d HTTP/1.1\r\n\r\n" % i)
def answered(i):
    try:
        got = socks[i].recv(4096)
    except OSError:
        got = b""
    return got.startswith(b"HTTP/1.1 200") and (b"hello %d\n" % i) in got
first = sum(answered(i) for i in range(limit))
for s in socks[:limit]:
    s.close()
later = sum(answered(i) for i in range(limit, 16))
print(first, later)
)");
  ASSERT_EQ(r.status, 0) << r.output;
  // With a limit of 10, for example, the output would be "10 6". The limit has to be below 16 for
  // anyone to wait.
  EXPECT_EQ(r.output, std::to_string(MG_MAX_CONNECTIONS) + " " + std::to_string(16 - MG_MAX_CONNECTIONS) + "\n");
}

// With WebSockets on every connection none will give way, so clients past
// the limit are told the device is busy, one after another, each answer
// read whole by curl before the close; once the WebSockets go, clients are
// served again.
TEST_F(MongoosePeersTest, ClientsPastHeldWebSocketsAreToldTheDeviceIsBusy) {
  // Fills every connection with a WebSocket, then sends three curls at once. Putting their answers
  // in a set gives size 1 only if all three agree in both exit code and text. The long POST must
  // get the same answer, and after the WebSockets close a last curl must be served normally.
  CommandResult r = python("limit = " + std::to_string(MG_MAX_CONNECTIONS) + R"(
import asyncio, socket, subprocess, sys, time, websockets
def curl():
    r = subprocess.run(["curl", "-s", "-i", "http://%s/hello?name=x" % sys.argv[1]], capture_output=True, timeout=20)
    return r.returncode, r.stdout.decode()
# A long body sent with the head is read and dropped: no reset for unread
# bytes takes the answer away before the client has read it.
def long_body():
    s = socket.create_connection((sys.argv[1], 80), timeout=10)
    try:
        s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + b"x" * 300000)
    except OSError as e:
        return type(e).__name__
    data = b""
    try:
        while chunk := s.recv(4096):
            data += chunk
    except OSError as e:
        return type(e).__name__
    s.close()
    return data.decode()
async def main():
    held = [await websockets.connect("ws://%s/ws" % sys.argv[1]) for _ in range(limit)]
    answers = await asyncio.gather(*[asyncio.to_thread(curl) for _ in range(3)])
    print(len(set(answers)), answers[0][0])
    print(answers[0][1])
    got = await asyncio.to_thread(long_body)
    print("the same" if got == answers[0][1] else got)
    for w in held:
        await w.close()
    print(curl()[1].split("\r\n\r\n")[1], end="")
asyncio.run(main())
)");
  ASSERT_EQ(r.status, 0) << r.output;
  // "1 0" is one distinct answer with curl's exit code 0. The body counts 27 bytes: 26 for the
  // JSON text and one for its newline; the second newline after it comes from python's print.
  EXPECT_EQ(r.output,
            "1 0\n"
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: 27\r\n\r\n{\"error\":\"Device is busy\"}\n\n"
            "the same\n"
            "hello x\n")
      << r.output;
}

TEST_F(MongoosePeersTest, WebSocketEchoFragmentsPingAndClose) {
  // The list given to send() goes out as two fragments of one message, and the single reply
  // "fragmented" shows that the library joins them before the handler's echo. The 3000 byte
  // message is too long for the short length form of a frame, which ends at 125. Awaiting the pong
  // checks the answer to a ping with a payload.
  CommandResult r = python(R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://%s/ws" % sys.argv[1]) as ws:
        await ws.send("hello")
        print(await ws.recv())
        await ws.send(["frag", "mented"])
        print(await ws.recv())
        await ws.send(b"\x00\x01\x02" * 1000)
        print(len(await ws.recv()))
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 5)
        print("pong")
        await ws.close(code=1000)
        print(ws.close_code)
asyncio.run(main())
)");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "hello\nfragmented\n3000\npong\n1000\n");
}

TEST_F(MongoosePeersTest, OutputPastTheSendLimitClosesTheConnection) {
  // The handler answers "flood" with 200 messages. If the connection stayed open, the 5 second
  // wait would run out with an exception that the script does not catch, and the status check
  // below would fail.
  CommandResult r = python(R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://%s/ws" % sys.argv[1]) as ws:
        await ws.send("flood")
        n = 0
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 5)
                n += 1
        except websockets.ConnectionClosed:
            print("closed after", "all" if n == 200 else "some")
asyncio.run(main())
)");
  ASSERT_EQ(r.status, 0) << r.output;
  // "some" means that fewer than 200 messages came before the close; "all" would mean that the
  // output limit had no effect.
  EXPECT_EQ(r.output, "closed after some\n");
}

TEST_F(MongoosePeersTest, OversizedFrameClosesWith1009) {
  // max_size=None removes the client's own limit on messages, so the close is the server's doing.
  // The code is taken from the close frame received; "none" would mean that the connection ended
  // without one.
  CommandResult r = python(R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://%s/ws" % sys.argv[1], max_size=None) as ws:
        await ws.send(b"x" * 40000)
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.rcvd.code if e.rcvd else "none")
asyncio.run(main())
)");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "1009\n");
}

TEST_F(MongoosePeersTest, WakeUpFromAnotherThreadReachesOneConnection) {
  std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://%s/ws" % sys.argv[1]) as ws:
        print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main())
)";
  std::string path = "/tmp/tavo-web-wake-" + std::to_string(getpid()) + ".py";
  std::ofstream(path) << script;
  // Started with popen and not with python(), which returns only when the script has ended: this
  // script can't end before the wake-up that is requested below.
  FILE* peer = popen((host_guard_timeout() + "/usr/bin/python3 " + path + " " + kTunDeviceAddress).c_str(), "r");
  ASSERT_NE(peer, nullptr);
  wake_wanted = 1;  // the waker thread sends once the connection is open
  char buf[64] = {};
  // Reads until the script closes its output, that is, until it has received the message and
  // exited or has failed. One byte of the buffer is left over.
  size_t n = fread(buf, 1, sizeof(buf) - 1, peer);
  EXPECT_EQ(pclose(peer), 0);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(buf, n), "tick\n");
}

// An SNTP server on the host side that answers each request as told.
constexpr const char* kSntpServer = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 123))
print("ready", flush=True)
secs = 1767322800 + 2208988800  # 2026-01-02 03:00:00 UTC
for mode in sys.argv[2:]:
    req, peer = s.recvfrom(512)
    origin = req[40:48]
    li_vn_mode, stratum = 0x24, 2
    if mode == "client": li_vn_mode = 0x23
    if mode == "stratum0": stratum = 0
    if mode == "origin": origin = b"12345678"
    reply = struct.pack("!BBbb11I", li_vn_mode, stratum, 6, -20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    reply = reply[:24] + origin + reply[32:40] + struct.pack("!II", secs, 1 << 30)
    if mode == "short": reply = reply[:40]
    s.sendto(reply, peer)
print("done", flush=True)
)";

// The time received in milliseconds since 1970; 0 stands for no time received, which the cases
// with bad replies check for.
std::atomic<int64_t> sntp_ms{0};
std::atomic<bool> sntp_closed{false};
// Written before the close event and read by the test after sntp_closed is seen, so the two
// threads do not use it at once.
std::string sntp_error;

// Keeps the outcome of one SNTP request. The close is the last event whether the reply was taken
// or refused, so the tests wait for that one flag.
void sntp_handler(mg_connection*, int ev, void* ev_data) {
  if (ev == MG_EV_SNTP_TIME) sntp_ms = *static_cast<int64_t*>(ev_data);
  if (ev == MG_EV_ERROR) sntp_error = static_cast<const char*>(ev_data);
  if (ev == MG_EV_CLOSE) sntp_closed = true;
}

TEST_F(MongoosePeersTest, SntpClientTakesTheServersTimeAndRefusesBadReplies) {
  // The server script spoils one property of the reply for each mode: "short" cuts it from 48 to
  // 40 bytes, "client" sets the mode bits to 3 instead of the server's 4, "stratum0" marks the
  // server as unsynchronised and "origin" returns a timestamp that the request did not carry.
  struct {
    const char* mode;
    const char* error;  // null: the time arrives
  } cases[] = {
      {"good", nullptr},
      {"short", "SNTP reply too short (40 bytes)"},
      {"client", "not an SNTP server reply"},
      {"stratum0", "SNTP server unsynchronised (stratum 0)"},
      {"origin", "SNTP reply to another request"},
  };
  for (const auto& c : cases) {
    std::string path;
    // A new server for each case: with one mode as its argument it answers one request, prints
    // "done" and exits.
    FILE* peer = start_peer(kSntpServer, std::string(kTunHostAddress) + " " + c.mode, &path);
    ASSERT_NE(peer, nullptr);
    // Cleared before the request goes out, or the wait below would end at once on the previous
    // case's close.
    sntp_ms = 0;
    sntp_closed = false;
    sntp_error.clear();
    in_server([] {
      std::string url = std::string("udp://") + kTunHostAddress + ":123";
      mg_sntp_connect(&manager, url.c_str(), sntp_handler, nullptr);
    });
    ASSERT_TRUE(kernel_run_until([](void*) { return sntp_closed.load(); }, nullptr, 10'000)) << c.mode;
    char line[64] = {};
    // Reads the "done" line. End of file here would mean that the server failed before it had
    // answered.
    EXPECT_NE(std::fgets(line, sizeof(line), peer), nullptr);
    EXPECT_EQ(pclose(peer), 0) << c.mode;
    std::remove(path.c_str());
    if (c.error == nullptr) {
      // 03:00:00.250 UTC, plus half a round trip on the link.
      EXPECT_GE(sntp_ms.load(), 1767322800250);
      EXPECT_LT(sntp_ms.load(), 1767322800250 + 500);
      EXPECT_EQ(sntp_error, "");
    } else {
      EXPECT_EQ(sntp_ms.load(), 0) << c.mode;
      EXPECT_EQ(sntp_error, c.error);
    }
  }
}

// A name server and the SNTP server of kSntpServer in one: "time.test" is
// the host side, every other name is unknown.
constexpr const char* kNameAndTimeServer = R"(
import socket, struct, sys, select
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind((sys.argv[1], 53))
ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ntp.bind((sys.argv[1], 123))
print("ready", flush=True)
answered = 0
while answered < int(sys.argv[2]):
    ready, _, _ = select.select([dns, ntp], [], [])
    for s in ready:
        req, peer = s.recvfrom(512)
        if s is dns:
            qid, flags = struct.unpack("!HH", req[:4])
            end = 12
            labels = []
            while req[end]:
                labels.append(req[end + 1:end + 1 + req[end]].decode())
                end += 1 + req[end]
            question = req[12:end + 5]
            if ".".join(labels) == "time.test":
                answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(sys.argv[1])
                s.sendto(struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + question + answer, peer)
            else:
                s.sendto(struct.pack("!HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question, peer)
                answered += 1
        else:
            reply = bytearray(48)
            reply[0], reply[1] = 0x24, 2
            reply[24:32] = req[40:48]
            reply[40:48] = struct.pack("!II", 1767322800 + 2208988800, 0)
            s.sendto(bytes(reply), peer)
            answered += 1
print("done", flush=True)
)";

TEST_F(MongoosePeersTest, NamesAreLookedUpThroughTheStacksResolver) {
  std::string path;
  // The 2 is how many answers the server counts before it exits: one time reply and one unknown
  // name. The successful lookup of "time.test" is not counted, so the server stays up for the time
  // request that follows it.
  FILE* peer = start_peer(kNameAndTimeServer, std::string(kTunHostAddress) + " 2", &path);
  ASSERT_NE(peer, nullptr);
  sntp_ms = 0;
  sntp_closed = false;
  sntp_error.clear();
  in_server([] {
    ip_addr_t server;
    ipaddr_aton(kTunHostAddress, &server);
    // dns_setserver changes state owned by lwIP's own thread, so a call from this thread has to
    // hold the core lock.
    LOCK_TCPIP_CORE();
    dns_setserver(0, &server);
    UNLOCK_TCPIP_CORE();
    mg_sntp_connect(&manager, "udp://time.test:123", sntp_handler, nullptr);
  });
  ASSERT_TRUE(kernel_run_until([](void*) { return sntp_closed.load(); }, nullptr, 10'000));
  // The server sends whole seconds here, so dividing by 1000 drops the few milliseconds added for
  // the trip.
  EXPECT_EQ(sntp_ms.load() / 1000, 1767322800);
  // The first request left this true; without the reset the next wait would end before the second
  // lookup had finished.
  sntp_closed = false;
  in_server([] { mg_sntp_connect(&manager, "udp://nowhere.test:123", sntp_handler, nullptr); });
  ASSERT_TRUE(kernel_run_until([](void*) { return sntp_closed.load(); }, nullptr, 10'000));
  // The server answers this name with response code 3, no such name, and the failure arrives as an
  // error that contains the whole address.
  EXPECT_EQ(sntp_error, "cannot resolve udp://nowhere.test:123");
  char line[64] = {};
  EXPECT_NE(std::fgets(line, sizeof(line), peer), nullptr);
  EXPECT_EQ(pclose(peer), 0);
  std::remove(path.c_str());
}

// An HTTP server on the host side giving one reply a connection, as told.
constexpr const char* kReplies = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080))
s.listen(4)
print("ready", flush=True)
for mode in sys.argv[2:]:
    c, _ = s.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        req += c.recv(1024)
    line = req.split(b"\r\n")[0].decode()
    if mode == "length":
        body = ("you asked " + line).encode()
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "noclen":
        c.sendall(b"HTTP/1.0 404 Not Found\r\nServer: t\r\n\r\nmissing page")
    elif mode == "bad":
        c.sendall(b"SMTP ready\r\n\r\n")
    elif mode == "big":
        try:  # the client gives up part way
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000)
        except OSError:
            pass
    elif mode == "stream":
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + b"y" * 300000)
    c.close()
print("done", flush=True)
)";

// What a client connection has delivered so far. Tests replace it as a whole before each
// connection, so nothing carries over from the case before.
struct ClientResult {
  int status = 0;
  std::string body, error;
  // Bytes of body counted but not kept, used when client_streams is set.
  size_t streamed = 0;
  bool closed = false;
};
ClientResult client;
bool client_streams = false;

// Client side of the HTTP tests. By default it waits for the whole message and copies status and
// body. With client_streams set it leaves the HTTP parser after the headers and counts the body as
// it arrives.
void client_handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_CONNECT) {
    // As HTTP/1.0, so the end of the connection can mark the end of a reply that has no
    // Content-Length.
    mg_printf(c, "GET /page?x=1 HTTP/1.0\r\nHost: %s\r\n\r\n", kTunHostAddress);
  } else if (ev == MG_EV_HTTP_HDRS && client_streams) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    client.status = mg_http_status(hm);
    // The message points into the receive buffer, so the status and the length of the head are
    // read before the delete shifts that buffer.
    size_t head = hm->head.len;
    mg_iobuf_del(&c->recv, 0, head);
    c->pfn = nullptr;  // the body as raw bytes from here on
    // Part of the body may have come with the headers; it is counted here, because no further read
    // event reports it.
    client.streamed += c->recv.len;
    c->recv.len = 0;
  } else if (ev == MG_EV_READ && c->pfn == nullptr) {
    client.streamed += c->recv.len;
    // Emptying the buffer at each read keeps it from growing. That is how the 300,000 byte stream
    // gets through, while the 100,000 byte reply collected as one message is refused as too large.
    // While the parser is still attached this branch must not run, since it would take the
    // parser's input away.
    c->recv.len = 0;
  } else if (ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    client.status = mg_http_status(hm);
    // Copied, because the body points into the receive buffer, which does not outlive the
    // connection.
    client.body.assign(hm->body.buf, hm->body.len);
    // Ends the connection from this side once pending output is sent, which leads to the close
    // event that the tests wait for.
    c->is_draining = 1;
  } else if (ev == MG_EV_ERROR) {
    client.error = static_cast<const char*>(ev_data);
  } else if (ev == MG_EV_CLOSE) {
    client.closed = true;
  }
}

TEST_F(MongoosePeersTest, HttpClientReadsRepliesWithAndWithoutLength) {
  std::string path;
  // The server gives one reply for each connection, in the order of these words. The cases below
  // must stay in the same order.
  FILE* peer = start_peer(kReplies, std::string(kTunHostAddress) + " length noclen bad big stream", &path);
  ASSERT_NE(peer, nullptr);
  struct {
    bool stream;
    int status;
    const char* body;
    const char* error;
    size_t streamed;
  } cases[] = {
      {false, 200, "you asked GET /page?x=1 HTTP/1.0", "", 0},
      {false, 404, "missing page", "", 0},
      {false, 0, "", "bad HTTP response", 0},
      {false, 0, "", "HTTP response too large", 0},
      {true, 200, "", "", 300000},
  };
  for (const auto& c : cases) {
    client = ClientResult{};
    client_streams = c.stream;
    in_server([] {
      std::string url = std::string("http://") + kTunHostAddress + ":8080/page?x=1";
      // The result points into the address and runs to its end, so its buffer can be compared as a
      // C string.
      EXPECT_EQ(std::string(mg_url_uri(url.c_str()).buf), "/page?x=1");
      mg_http_connect(&manager, url.c_str(), client_handler, nullptr);
    });
    // The close comes after a reply as well as after an error, so every case has the same thing to
    // wait for.
    ASSERT_TRUE(kernel_run_until([](void*) { return client.closed; }, nullptr, 10'000)) << c.body;
    EXPECT_EQ(client.status, c.status) << c.body;
    EXPECT_EQ(client.body, c.body);
    EXPECT_EQ(client.error, c.error);
    EXPECT_EQ(client.streamed, c.streamed);
  }
  char line[64] = {};
  EXPECT_NE(std::fgets(line, sizeof(line), peer), nullptr);
  EXPECT_EQ(pclose(peer), 0);
  std::remove(path.c_str());
}

// ---- TLS ---------------------------------------------------------------------------

std::string tls_dir;
// Held in memory because the client gets its certificates as text, not as file names, and globals
// because the handlers capture nothing.
std::string ca_pem, client_ca_pem, client_pem, client_key;
// Settings for one TLS connection, read by tls_handler when TCP is connected: a null `ca` leaves
// the CA out, and `name` is the host name the client passes to the TLS setup.
struct TlsCase {
  const std::string* ca;
  bool with_cert;
  const char* name;
};
TlsCase tls_case;

// Puts TLS in front of client_handler: the handshake starts when TCP is connected, and the request
// waits until the handshake is complete.
void tls_handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_CONNECT) {
    mg_tls_opts opts{};
    if (tls_case.ca != nullptr) opts.ca = mg_str_n(tls_case.ca->data(), tls_case.ca->size());
    if (tls_case.with_cert) {
      opts.cert = mg_str(client_pem.c_str());
      opts.key = mg_str(client_key.c_str());
    }
    opts.name = mg_str(tls_case.name);
    mg_tls_init(c, &opts);
  } else if (ev == MG_EV_TLS_HS) {
    mg_printf(c, "GET / HTTP/1.0\r\n\r\n");
  }
  // client_handler sends its own request on MG_EV_CONNECT. Passing MG_EV_USER instead, which it
  // ignores, leaves the request above as the only one; other events go through unchanged.
  client_handler(c, ev == MG_EV_CONNECT ? MG_EV_USER : ev, ev_data);
}

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A test CA with a server certificate for "tavo.test", and a client CA with
// a client certificate, in `dir`; the client's side is loaded into memory.
void make_test_certificates(const std::string& dir) {
  // Keys on the P-256 curve; -nodes leaves them without a passphrase, so the programs that load
  // them do not stop to ask for one.
  std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // "set -e" stops at the first openssl command that fails, so the one status checked below covers
  // them all. The two CAs are unrelated, which lets a test offer the wrong one on purpose.
  CommandResult made = run_command(
      "set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir + "; " + "openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA; " + "openssl req " + key +
      " -keyout srv.key -out srv.csr -subj /CN=tavo.test; " + "printf 'subjectAltName=DNS:tavo.test\\n' > ext; " +
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext; " +
      "openssl req -x509 " + key + " -keyout cca.key -out cca.pem -days 2 -subj /CN=ClientCA; " + "openssl req " + key +
      " -keyout cli.key -out cli.csr -subj /CN=device; " +
      "openssl x509 -req -in cli.csr -CA cca.pem -CAkey cca.key -CAcreateserial -out cli.pem -days 2");
  ASSERT_EQ(made.status, 0) << made.output;
  ca_pem = slurp(dir + "/ca.pem");
  client_ca_pem = slurp(dir + "/cca.pem");
  client_pem = slurp(dir + "/cli.pem");
  client_key = slurp(dir + "/cli.key");
}

TEST_F(MongoosePeersTest, TlsClientChecksTheServerAndShowsItsOwnCertificate) {
  tls_dir = ::testing::TempDir() + "tavo-tls-" + std::to_string(getpid());
  make_test_certificates(tls_dir);
  // A failed ASSERT inside make_test_certificates leaves only that function, so the test has to
  // look for it and return.
  if (HasFatalFailure()) return;
  // The server wants a client certificate from the client CA and the name
  // "tavo.test" in the SNI (a mismatch is fatal).
  // Its pid, so that it ends with the cases rather than at its guard.
  FILE* server =
      start_program("cd " + tls_dir + " && echo $$ >pid && exec " + host_guard_timeout() + "openssl s_server -accept " +
                    kTunHostAddress + ":8443 -naccept 5 -www -cert srv.pem -key srv.key " +
                    "-cert2 srv.pem -key2 srv.key -servername tavo.test -servername_fatal " +
                    "-Verify 1 -verify_return_error -CAfile cca.pem 2>&1");
  // The server takes five connections, as many as there are cases below. With -www it answers a
  // GET with a page about the session, where the first case looks for "s_server".
  ASSERT_NE(server, nullptr);
  // In order: all correct; a name that the server refuses; a CA that did not sign the server's
  // certificate, so the client refuses; no client certificate, so the server refuses; no CA, which
  // stops the client before any handshake.
  struct {
    TlsCase tls;
    int status;
    const char* error_start;
  } cases[] = {
      {{&ca_pem, true, "tavo.test"}, 200, ""},
      {{&ca_pem, true, "other.test"}, 0, "TLS handshake: "},
      {{&client_ca_pem, true, "tavo.test"}, 0, "TLS handshake: certificate not accepted: "},
      {{&ca_pem, false, "tavo.test"}, 0, "TLS handshake: "},
      {{nullptr, true, "tavo.test"}, 0, "TLS needs the CA certificates"},
  };
  for (const auto& c : cases) {
    client = ClientResult{};
    client_streams = false;
    // Set before the connection is made, since tls_handler reads it in the server's thread at the
    // TCP connect.
    tls_case = c.tls;
    in_server([] {
      std::string url = std::string("https://") + kTunHostAddress + ":8443/";
      mg_http_connect(&manager, url.c_str(), tls_handler, nullptr);
    });
    ASSERT_TRUE(kernel_run_until([](void*) { return client.closed; }, nullptr, 10'000)) << c.error_start;
    EXPECT_EQ(client.status, c.status) << client.error;
    // Only the start is compared, as the rest of the message may carry details of the handshake
    // failure. For the first case the expected start is empty and matches anything, so that case
    // rests on its status and page.
    EXPECT_EQ(client.error.substr(0, strlen(c.error_start)), c.error_start) << client.error;
    if (c.status == 200) {
      EXPECT_NE(client.body.find("s_server"), std::string::npos) << client.body;
    }
  }
  // The shell wrote its own pid and then used exec, so the program that took its place has that
  // same pid.
  run_command("kill $(cat " + tls_dir + "/pid) 2>/dev/null");  // gone already once it took its five
  pclose(server);
  std::filesystem::remove_all(tls_dir);
}

// ---- MQTT against mosquitto ------------------------------------------------------

struct MqttSeen {
  // -1 until the broker has answered the CONNECT; 0 then means accepted. This lets a test tell a
  // refusal from no answer.
  int open_code = -1;
  int suback = -1;
  bool closed = false;
  int pings = 0;
  // Packet ids in the order of arrival. A PUBACK ends a publish at QoS 1, a PUBCOMP one at QoS 2.
  std::vector<uint16_t> pubacks, pubcomps;
  struct Msg {
    std::string topic, data, response_topic, correlation, user_key, user_value;
    int qos;
  };
  std::vector<Msg> msgs;
};
MqttSeen mqtt;
// The current connection, used by jobs in the server's thread. It is null after the close, so the
// jobs check it before they subscribe or publish.
mg_connection* mqtt_conn = nullptr;

void mqtt_handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_MQTT_OPEN) {
    mqtt.open_code = *static_cast<int*>(ev_data);
  } else if (ev == MG_EV_MQTT_CMD) {
    auto* m = static_cast<mg_mqtt_message*>(ev_data);
    // The last byte of a SUBACK is the result for the last topic asked for: the granted QoS, or
    // 0x80 and above for a failure. The cast keeps a failure positive, so it can't be mistaken for
    // the -1 that means no answer yet.
    if (m->cmd == MQTT_CMD_SUBACK) mqtt.suback = static_cast<unsigned char>(m->dgram.buf[m->dgram.len - 1]);
    if (m->cmd == MQTT_CMD_PUBACK) mqtt.pubacks.push_back(m->id);
    if (m->cmd == MQTT_CMD_PUBCOMP) mqtt.pubcomps.push_back(m->id);
    if (m->cmd == MQTT_CMD_PINGRESP) mqtt.pings++;
  } else if (ev == MG_EV_MQTT_MSG) {
    auto* m = static_cast<mg_mqtt_message*>(ev_data);
    MqttSeen::Msg msg{
        std::string(m->topic.buf, m->topic.len), std::string(m->data.buf, m->data.len), "", "", "", "", m->qos};
    mg_mqtt_prop prop;
    // Each call returns the offset of the next property, and 0 after the last one, which ends the
    // loop.
    for (size_t ofs = 0; (ofs = mg_mqtt_next_prop(m, &prop, ofs)) > 0;) {
      // A std::string must not be built from a null pointer, so a property without a value becomes
      // an empty string.
      std::string val(prop.val.buf != nullptr ? prop.val.buf : "", prop.val.len);
      if (prop.id == MQTT_PROP_RESPONSE_TOPIC) msg.response_topic = val;
      if (prop.id == MQTT_PROP_CORRELATION_DATA) msg.correlation = val;
      if (prop.id == MQTT_PROP_USER_PROPERTY)
        msg.user_key = std::string(prop.key.buf, prop.key.len), msg.user_value = val;
    }
    mqtt.msgs.push_back(msg);
  } else if (ev == MG_EV_CLOSE) {
    mqtt.closed = true;
    // Compared first, so that a late close of an earlier connection does not clear the pointer to
    // a newer one.
    if (mqtt_conn == c) mqtt_conn = nullptr;
  }
}

// Seconds, read by mqtt_connect(); 0 turns the keep-alive off. A global, since a job takes no
// arguments.
uint16_t mqtt_keepalive = 0;

// Runs as a job in the server's thread. Version 5 is needed for the properties that the tests
// send, and the clean start keeps a session from an earlier connection out of the results.
void mqtt_connect() {
  mg_mqtt_opts opts{};
  opts.version = 5;
  opts.clean = true;
  opts.keepalive = mqtt_keepalive;
  opts.client_id = mg_str("tavo-test");
  opts.user = mg_str("TavoBar device 0011");
  std::string url = std::string("mqtt://") + kTunHostAddress + ":1883";
  mqtt_conn = mg_mqtt_connect(&manager, url.c_str(), &opts, mqtt_handler, nullptr);
}

// Adds a mosquitto broker on the host side. SetUp only writes its configuration; a test starts the
// broker itself, so it can change the configuration first or stop and restart the broker.
class MongooseMqttTest : public MongoosePeersTest {
 protected:
  void SetUp() override {
    MongoosePeersTest::SetUp();
    // A skip or failure in the base SetUp returns from that function alone. Leaving here keeps
    // dir_ empty, which tells TearDown that there is nothing to remove.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = ::testing::TempDir() + "tavo-mqtt-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/conf") << "listener 1883 " << kTunHostAddress << "\nallow_anonymous true\n"
                                  << "persistence false\npid_file " << dir_ << "/pid\n"
                                  << "user root\n";  // the pid file is ours; the namespace keeps it apart
    mqtt = MqttSeen{};
    mqtt_keepalive = 0;
  }
  void TearDown() override {
    // Before the directory is removed, because the broker's pid is read from a file in it.
    stop_broker();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    MongoosePeersTest::TearDown();
  }
  void start_broker() {
    broker_ = start_program("exec " + host_guard_timeout() + "mosquitto -v -c " + dir_ + "/conf 2>&1");
    ASSERT_NE(broker_, nullptr);
  }
  void stop_broker() {
    // Makes a second call harmless: BrokerGoneAndBack stops the broker itself, and TearDown calls
    // this again.
    if (broker_ == nullptr) return;
    run_command("kill $(cat " + dir_ + "/pid)");
    // Waits until the broker has exited, so its port is no longer served when this returns.
    pclose(broker_);
    broker_ = nullptr;
  }
  // The condition is kept in a static because kernel_run_until takes a plain function, and a
  // lambda that captured it could not be passed.
  static void wait_for(bool (*condition)(), const char* what) {
    static bool (*saved)();
    saved = condition;
    ASSERT_TRUE(kernel_run_until([](void*) { return saved(); }, nullptr, 10'000)) << what;
  }
  std::string dir_;
  FILE* broker_ = nullptr;
};

TEST_F(MongooseMqttTest, PublishesAndReceivesAtEachQosWithProperties) {
  start_broker();
  in_server(mqtt_connect);
  wait_for([] { return mqtt.open_code >= 0; }, "CONNACK");
  EXPECT_EQ(mqtt.open_code, 0);
  in_server([] {
    mg_mqtt_opts sub{};
    sub.topic = mg_str("t/#");
    // The highest QoS, so the broker does not lower any of the three messages when it sends them
    // back.
    sub.qos = 2;
    if (mqtt_conn != nullptr) mg_mqtt_sub(mqtt_conn, &sub);
  });
  wait_for([] { return mqtt.suback >= 0; }, "SUBACK");
  EXPECT_EQ(mqtt.suback, 2);  // granted QoS 2
  // Static, so that the job, which captures nothing, can store the ids for the checks after the
  // wait.
  static uint16_t ids[3];
  in_server([] {
    static mg_mqtt_prop props[3];
    props[0] = mg_mqtt_prop{MQTT_PROP_RESPONSE_TOPIC, 0, {}, mg_str("r/1")};
    props[1] = mg_mqtt_prop{MQTT_PROP_CORRELATION_DATA, 0, {}, mg_str("abc")};
    props[2] = mg_mqtt_prop{MQTT_PROP_USER_PROPERTY, 0, mg_str("k"), mg_str("v")};
    const char* texts[] = {"zero", "one", "two"};
    for (uint8_t qos = 0; qos < 3; qos++) {
      mg_mqtt_opts pub{};
      std::string topic = "t/" + std::to_string(qos);
      pub.topic = mg_str(topic.c_str());
      pub.message = mg_str(texts[qos]);
      pub.qos = qos;
      // Just one message carries properties; the others are checked to come back without a
      // response topic.
      if (qos == 2) pub.props = props, pub.num_props = 3;
      if (mqtt_conn != nullptr) ids[qos] = mg_mqtt_pub(mqtt_conn, &pub);
    }
  });
  // The acknowledgements and the returned messages are separate packets, so the wait covers all of
  // them before anything is compared.
  wait_for([] { return mqtt.msgs.size() == 3 && mqtt.pubcomps.size() == 1 && mqtt.pubacks.size() == 1; },
           "three messages back");
  // A message at QoS 0 is not acknowledged and has no packet id, so 0 is returned for it.
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(mqtt.pubacks, std::vector<uint16_t>{ids[1]});
  EXPECT_EQ(mqtt.pubcomps, std::vector<uint16_t>{ids[2]});
  std::string seen;
  for (const auto& m : mqtt.msgs) {
    seen += m.topic + "=" + m.data + "@" + std::to_string(m.qos) + " ";
    if (m.topic == "t/2") {
      EXPECT_EQ(m.response_topic, "r/1");
      EXPECT_EQ(m.correlation, "abc");
      EXPECT_EQ(m.user_key + "=" + m.user_value, "k=v");
    } else {
      EXPECT_EQ(m.response_topic, "");
    }
  }
  // One string checks topics, texts, granted QoS and order together.
  EXPECT_EQ(seen, "t/0=zero@0 t/1=one@1 t/2=two@2 ");
}

TEST_F(MongooseMqttTest, BrokerGoneAndBack) {
  start_broker();
  in_server(mqtt_connect);
  wait_for([] { return mqtt.open_code == 0; }, "first CONNACK");
  stop_broker();
  // The device has to notice the loss by itself; no job closes the connection.
  wait_for([] { return mqtt.closed; }, "the close when the broker goes");
  // Without the reset, the `closed` of the first connection would satisfy the next wait at once.
  mqtt = MqttSeen{};
  in_server(mqtt_connect);  // nobody listens: refused
  wait_for([] { return mqtt.closed; }, "a refused connection");
  // Still -1: the connection ended without a CONNACK, so the refusal does not look like a
  // successful open.
  EXPECT_EQ(mqtt.open_code, -1);
  mqtt = MqttSeen{};
  start_broker();
  in_server(mqtt_connect);
  wait_for([] { return mqtt.open_code >= 0; }, "CONNACK after the broker is back");
  EXPECT_EQ(mqtt.open_code, 0);
}

// As the cloud client connects: TLS started at the TCP connect with the CA,
// the device's certificate and key from memory and the broker's name, then
// MQTT 5 over it.
void mqtts_handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_CONNECT) {
    mg_tls_opts opts{};
    opts.ca = mg_str(ca_pem.c_str());
    opts.cert = mg_str(client_pem.c_str());
    opts.key = mg_str(client_key.c_str());
    opts.name = mg_str("tavo.test");
    mg_tls_init(c, &opts);
  } else if (ev == MG_EV_ERROR) {
    client.error = static_cast<const char*>(ev_data);
  }
  // Every event goes on unchanged, as mqtt_handler does nothing at the TCP connect that would have
  // to be held back until TLS is up.
  mqtt_handler(c, ev, ev_data);
}

TEST_F(MongooseMqttTest, ConnectsOverTlsWithTheDevicesCertificate) {
  tls_dir = dir_ + "/tls";
  make_test_certificates(tls_dir);
  if (HasFatalFailure()) return;
  // Replaces the plain configuration from SetUp before the broker starts. The broker checks
  // clients against the client CA, while the device checks the broker against the other CA.
  std::ofstream(dir_ + "/conf") << "listener 8883 " << kTunHostAddress << "\nallow_anonymous true\n"
                                << "cafile " << tls_dir << "/cca.pem\ncertfile " << tls_dir << "/srv.pem\n"
                                << "keyfile " << tls_dir << "/srv.key\nrequire_certificate true\n"
                                << "persistence false\npid_file " << dir_ << "/pid\nuser root\n";
  start_broker();
  client = ClientResult{};
  in_server([] {
    mg_mqtt_opts opts{};
    opts.version = 5;
    opts.clean = true;
    opts.client_id = mg_str("tavo-tls");
    std::string url = std::string("mqtts://") + kTunHostAddress + ":8883";
    mqtt_conn = mg_mqtt_connect(&manager, url.c_str(), &opts, mqtts_handler, nullptr);
  });
  // The wait also ends on a close, so a failed handshake shows its error in the next check rather
  // than a timeout.
  wait_for([] { return mqtt.open_code >= 0 || mqtt.closed; }, "CONNACK over TLS");
  EXPECT_EQ(mqtt.open_code, 0) << client.error;
  // Subscribe and publish are queued in one job in this order, so the broker knows the
  // subscription when the message arrives and sends it back.
  in_server([] {
    mg_mqtt_opts sub{};
    sub.topic = mg_str("s/#");
    sub.qos = 2;
    if (mqtt_conn != nullptr) mg_mqtt_sub(mqtt_conn, &sub);
    mg_mqtt_opts pub{};
    pub.topic = mg_str("s/1");
    pub.message = mg_str("{}");
    pub.qos = 2;
    if (mqtt_conn != nullptr) mg_mqtt_pub(mqtt_conn, &pub);
  });
  wait_for([] { return mqtt.msgs.size() == 1 || mqtt.closed; }, "the message back over TLS");
  // Fatal, because the next line reads the first element, which does not exist if the connection
  // closed early.
  ASSERT_EQ(mqtt.msgs.size(), 1u);
  EXPECT_EQ(mqtt.msgs[0].data, "{}");
}

TEST_F(MongooseMqttTest, KeepAlivePings) {
  start_broker();
  // Must be set before the connect, which copies it into the options. SetUp puts it back to 0 for
  // the next test.
  mqtt_keepalive = 1;
  in_server(mqtt_connect);
  // At an interval of one second, two replies fit well within the 10 second limit, and the second
  // shows that the pings repeat.
  wait_for([] { return mqtt.pings >= 2; }, "two PINGRESP");
  EXPECT_FALSE(mqtt.closed);
}

}  // namespace
