// The web server's connections as clients that misbehave meet them: upgrades
// it refuses, clients that stall (a head never ended, an upload never
// finished, a keep-alive connection never used again) and more clients than
// it has room for, through the simulator's forwarded port.
#include "log_line.h"
#include "text_count.h"
#include "web_sim_fixture.h"

namespace {

const std::string kOpenAccess = R"({"access_mode":1,"access_key":"abcd"})";

// What the peers below share: a connection, how it ends, and one request.
const std::string kPeer = R"(
def connect():
    return socket.create_connection(("127.0.0.1", port))

def reply(s, timeout=60):
    # The status line of what comes back until the close, or how it ended.
    s.settimeout(timeout)
    data = b""
    try:
        while chunk := s.recv(4096):
            data += chunk
    except ConnectionResetError:
        pass
    except TimeoutError:
        return "no answer"
    return data.split(b"\r\n")[0].decode() or "closed"

def get(timeout=10):
    # 200, "timeout" when neither an answer nor a close came, else the error.
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/version" % port, timeout=timeout) as r:
            return r.status
    except OSError as e:
        reason = getattr(e, "reason", e)
        return "timeout" if isinstance(reason, TimeoutError) else type(reason).__name__

def upgrade(path, key="dGhlIHNhbXBsZSBub25jZQ==", after=b""):
    # The socket and its answer's status line.
    s = connect()
    s.sendall(("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode() + after)
    s.settimeout(10)
    data = b""
    try:
        while b"\r\n\r\n" not in data and (chunk := s.recv(4096)):
            data += chunk
    except ConnectionResetError:
        pass  # closed with bytes of ours unread
    return s, data.split(b"\r\n")[0].decode() or "closed"
)";

// A refused upgrade (a key past the library's bound) leaves no handler
// behind: the bytes that follow it install no client, so the routes'
// client caps stay free for real clients.
TEST_F(WebServer, ARefusedUpgradeTakesNoClientPlace) {
  set_access(kOpenAccess);
  start();
  const CommandResult r = python(kPeer + R"(
def refused(path):
    s, status = upgrade(path, "k" * 65, b"x" * 12000)
    s.close()
    return status

for path in ["/ws_test", "/api/screen/ws"]:
    print(path, set(refused(path) for _ in range(6)) - {"closed"})
    opened = [upgrade(path) for _ in range(4)]
    print(path, [status for _, status in opened])
    for s, _ in opened:
        s.close()
    time.sleep(0.5)
)");
  EXPECT_EQ(r.output,
            "/ws_test {'HTTP/1.1 400 Bad Request'}\n"
            "/ws_test ['HTTP/1.1 101 Switching Protocols', 'HTTP/1.1 101 Switching Protocols', "
            "'HTTP/1.1 101 Switching Protocols', 'HTTP/1.1 101 Switching Protocols']\n"
            "/api/screen/ws {'HTTP/1.1 400 Bad Request'}\n"
            "/api/screen/ws ['HTTP/1.1 101 Switching Protocols', 'HTTP/1.1 101 Switching Protocols', "
            "'HTTP/1.1 101 Switching Protocols', 'HTTP/1.1 101 Switching Protocols']\n")
      << r.output;
  EXPECT_EQ(curl("GET", "/api/version"), api_reply("200 OK", "{\"api_semver\":\"0.3.0\"}\n"));
  // The echo test opened the four real clients only.
  const std::string text = log();
  size_t opens = 0;
  for (size_t at = 0; (at = text.find(log_line("WsTest", "Open\r\n"), at)) != std::string::npos; at++) opens++;
  EXPECT_EQ(opens, 4u) << text;
  EXPECT_EQ(text.find("CRASH"), std::string::npos);
}

// Twelve clients that stall (each after a first request answered) take
// every connection; a thirteenth is answered all the same (the one idle
// longest makes room), and each stalled one ends by its time-out: a head
// never ended gets 408 after 10 s, a connection never used again is closed
// after 10 s, an upload that stops is closed after 30 s without a byte.
TEST_F(WebServer, StalledClientsTimeOutAndLeaveRoomForANewOne) {
  set_access(kOpenAccess);
  virtual_time_ = true;
  start();
  const CommandResult r = python(kPeer + "log_path = '" + log_ + "'\n" + R"(
def logged(text, count):
    # Until the device's log holds `text` `count` times (the host's guard bounds it).
    end = time.time() + 120
    while time.time() < end:
        with open(log_path, errors="replace") as f:
            if f.read().count(text) >= count:
                return True
        time.sleep(0.05)
    return False

def used_once():
    # One whole request first: the server has taken the connection.
    s = connect()
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while not data.endswith(b"}\n"):
        data += s.recv(4096)
    return s

def head():
    s = used_once()
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    return s

def upload():
    s = used_once()
    s.sendall(b"POST /api/storage/write?path=/ext/slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10)
    return s

t0 = time.time()
heads = [head() for _ in range(4)]
time.sleep(0.2)
used = [used_once() for _ in range(4)]
time.sleep(0.2)
uploads = [upload() for _ in range(4)]
# The server took every upload's head and first bytes.
print("uploads", logged("Write len = 100000 path = /ext/slow.bin", 4))
# Device time may lag behind the host's: again until they have been idle long enough.
for _ in range(40):
    if (status := get()) == 200:
        break
    time.sleep(0.25)
print("thirteenth", status)
ends = {}
# Each end is a bound in device time, which runs at most at the host's
# pace while the clients are connected: the host waits up to its guard.
def watch(name, s):
    ends[name] = (reply(s, )" + std::to_string(kHostGuardSeconds) +
                                     R"(), time.time() - t0)
threads = [threading.Thread(target=watch, args=(kind + str(i), s))
           for kind, group in (("head", heads), ("used", used), ("upload", uploads)) for i, s in enumerate(group)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for kind in ("head", "used", "upload"):
    print(kind, sorted(ends[n][0] for n in ends if n.startswith(kind)))
print("after", get())
)",
                                 kHostGuardSeconds + 60);
  // A head that was cut short is the one idle longest: it made room.
  EXPECT_EQ(r.output,
            "uploads True\n"
            "thirteenth 200\n"
            "head ['HTTP/1.1 408 Request Timeout', 'HTTP/1.1 408 Request Timeout', 'HTTP/1.1 408 Request Timeout', "
            "'closed']\n"
            "used ['closed', 'closed', 'closed', 'closed']\n"
            "upload ['closed', 'closed', 'closed', 'closed']\n"
            "after 200\n")
      << r.output << log();
  // Which bound ended each, in device time: host time says nothing of it
  // here, as device time catches up after lagging behind on a loaded host.
  const std::string text = log();
  EXPECT_EQ(count(text, "closed for a new client"), 1u) << text;
  EXPECT_EQ(count(text, "no request head in 10000 ms"), 7u) << text;  // three heads, four used once
  EXPECT_EQ(count(text, "idle for 30000 ms"), 4u) << text;            // the uploads
}

// With every connection held by WebSockets (which never make room), each
// further client is told that the device is busy and the connection closes
// cleanly after the answer (a reset would fail the read): raw clients one
// after another, then curl clients at once, which take their turns. Once
// the WebSockets go, clients are answered again.
TEST_F(WebServer, ClientsPastHeldWebSocketsAreToldTheDeviceIsBusy) {
  set_access(kOpenAccess);
  start();
  const CommandResult r = python(kPeer + R"(
import subprocess
expected = ("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: 27\r\n\r\n{\"error\":\"Device is busy\"}\n")
def show(answers):
    return "busy" if set(answers) == {expected} else repr(set(answers))
held = [upgrade(path) for path in ["/ws_test", "/api/screen/ws", "/api/input"] for _ in range(4)]
print("held", set(status for _, status in held))
def busy():
    s = connect()
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(10)
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    s.close()
    return data.decode()
print("raw", show([busy() for _ in range(4)]))
curled = []
def curl():
    r = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:%d/api/version" % port], capture_output=True, timeout=20)
    curled.append(r.stdout.decode() if r.returncode == 0 else "exit %d" % r.returncode)
threads = [threading.Thread(target=curl) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("curl", show(curled))
for s, _ in held:
    s.close()
# Answered again once the server has seen the held ones go.
end = time.time() + 100
while (status := get()) != 200 and time.time() < end:
    time.sleep(0.25)
print("after", status)
)",
                                 150);
  EXPECT_EQ(r.output,
            "held {'HTTP/1.1 101 Switching Protocols'}\n"
            "raw busy\n"
            "curl busy\n"
            "after 200\n")
      << r.output;
  EXPECT_NE(log().find("the client is told the device is busy"), std::string::npos) << log();
  EXPECT_EQ(log().find("CRASH"), std::string::npos) << log();
}

// A 1 MiB read, then 250 requests each on a new connection that the server
// closes first (Connection: close), five times over: every reply within
// five seconds. The client ports come from a pool of ten, as a host that
// reuses its ports soon does, so most requests come from a port whose last
// connection the device still holds in TIME-WAIT (two minutes). A SYN the
// device leaves unanswered there is sent again only after several seconds
// (12 s were seen), so five tell it from a loaded machine's slow reply.
// Sixteen clients at once through the forwarded port, more than the server
// holds: each is answered in turn within seconds of device time. The
// computer's side must take them all at once, or those past its queue wait
// on its retransmissions while the device's clock runs on (two minutes).
TEST_F(WebServer, SixteenClientsAtOnceAreAllAnsweredWithinSecondsOfDeviceTime) {
  virtual_time_ = true;
  set_access(kOpenAccess);
  start();
  const CommandResult r = python(kPeer + R"py(
import re, threading

def uptime():
    with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % port, timeout=60) as r:
        d, h, m, s = map(int, re.search(rb'"uptime":"(\d+)d (\d+)h (\d+)m (\d+)s"', r.read()).groups())
        return ((d * 24 + h) * 60 + m) * 60 + s

def client(results, i):
    s = connect()
    s.settimeout(60)
    answered = 0
    for _ in range(5):
        s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(4096)
        answered += head.startswith(b"HTTP/1.1 200")
    s.close()
    results[i] = answered

before = uptime()
results = [0] * 16
threads = [threading.Thread(target=client, args=(results, i)) for i in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
took = uptime() - before
print("answered", results)
print("within 10 s of device time", took <= 10, took)
)py");
  EXPECT_NE(r.output.find("answered [5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("within 10 s of device time True"), std::string::npos) << r.output;
}

TEST_F(WebServer, NewConnectionsFromAReusedPortAreAnsweredAtOnceAfterALargeRead) {
  set_access(kOpenAccess);
  start();
  const CommandResult r = python(R"(
def request(path, body=b"", method="GET", source=0, close=False, timeout=5):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", source))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + str(len(body)) + "\r\n"
    s.sendall((head + ("Connection: close\r\n" if close else "") + "\r\n").encode() + body)
    data = b""
    try:
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + length(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except TimeoutError:
        pass
    used = s.getsockname()[1]
    s.close()
    status = data.split(b"\r\n")[0].decode() or "no answer"
    return status, data[data.find(b"\r\n\r\n") + 4:], used

def length(data):
    for line in data[:data.index(b"\r\n\r\n")].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":")[1])
    return 0

big = bytes(range(256)) * 4096
# The large transfers' bound is only a guard; the small requests' is 5 s.
print("write", request("/api/storage/write?path=/ext/big.bin", big, "POST", timeout=120)[0])
ports = [request("/api/version", close=True)[2] for _ in range(10)]
for loop in range(5):
    status, body, _ = request("/api/storage/read?path=/ext/big.bin", timeout=120)
    print("read", status, body == big)
    late = []
    for i in range(250):
        start = time.monotonic()
        status, _, _ = request("/api/version", source=ports[i % len(ports)], close=True)
        took = time.monotonic() - start
        if status != "HTTP/1.1 200 OK" or took >= 5:
            late.append((i, status, round(took, 1)))
            break
    print("late", late)
)",
                                 300);
  std::string expected = "write HTTP/1.1 200 OK\n";
  for (int loop = 0; loop < 5; loop++) expected += "read HTTP/1.1 200 OK True\nlate []\n";
  EXPECT_EQ(r.output, expected) << r.output;
  EXPECT_EQ(log().find("CRASH"), std::string::npos) << log();
}

}  // namespace
