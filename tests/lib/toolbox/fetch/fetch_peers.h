// Servers on this computer's loopback that the device reaches through the
// simulated Wi-Fi as 10.0.2.2: a Python HTTP(S) server (files with a
// Content-Length, a 404 page, a redirect, a body without end and without a
// length, a body cut short, a trickle, a hang-up, a
// file held at its half until the test lets it go), `openssl
// s_server -WWW` (no Content-Length) and a listener that accepts and never
// answers. A test CA made with openssl signs the servers' certificate, for
// the name 10.0.2.2 both as DNS (Mbed TLS) and as IP (curl). Each peer ends
// by itself after a bound; the test ends it earlier.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_peer.h"
#include "run_command.h"

constexpr const char* kFetchHost = "10.0.2.2";

inline const char* fetch_peer_script() {
  return R"(import os, socket, ssl, sys, threading, time
mode, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(8)
ctx = None
if mode == "https":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(root, "srv.pem"), os.path.join(root, "srv.key"))
held = []
def serve(c):
    try:
        if ctx:
            c = ctx.wrap_socket(c, server_side=True)
        req = b""
        while b"\r\n\r\n" not in req:
            got = c.recv(4096)
            if not got:
                return
            req += got
        path = req.split(b" ")[1].decode()
        if path == "/hangup":
            return  # the request read, no answer: the connection closes
        if path == "/missing":
            body = b"<html>no such page</html>"
            c.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        elif path == "/moved":
            body = b"<html>moved to /blob</html>"
            c.sendall(b"HTTP/1.0 302 Found\r\nLocation: /blob\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        elif path == "/endless":
            # No length: the body goes on until the client closes.
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n")
            for _ in range(100000):
                c.sendall(b"[" * 1024)
        elif path == "/short":
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"s" * 4000)
        elif path == "/trickle":
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n")
            for _ in range(600):
                c.sendall(b"t")
                time.sleep(0.05)
        elif path.startswith("/held/"):
            # Half of the file, then the rest once the test makes "go".
            with open(os.path.join(root, path[len("/held/"):]), "rb") as f:
                body = f.read()
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
            open(os.path.join(root, "held-sent"), "w").close()
            for _ in range(2400):
                if os.path.exists(os.path.join(root, "go")):
                    break
                time.sleep(0.05)
            c.sendall(body[len(body) // 2:])
        else:
            with open(os.path.join(root, path.lstrip("/")), "rb") as f:
                body = f.read()
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
        if ctx:
            c.unwrap()
    except (OSError, ValueError):
        pass
    finally:
        c.close()
print("ready", flush=True)
while True:
    c, _ = srv.accept()
    if mode == "silent":
        held.append(c)  # accepted, never read, never answered
    else:
        threading.Thread(target=serve, args=(c,), daemon=True).start()
)";
}

// One peer program, started in the background with its pid on the first
// line; ended (and waited for) when the object goes.
class FetchPeer {
 public:
  FetchPeer() = default;
  FetchPeer(const FetchPeer&) = delete;
  FetchPeer& operator=(const FetchPeer&) = delete;
  ~FetchPeer() { stop(); }

  // `ready` is the text the peer prints once it listens; it runs in `cwd`.
  bool start(const std::string& command, const std::string& ready, const std::string& cwd = "/") {
    port_ = host_peer_free_port();
    std::string line = "echo $$; cd " + cwd + " && exec " + replace_port(command) + " 2>&1";
    pipe_ = popen(line.c_str(), "r");
    if (pipe_ == nullptr) return false;
    char buf[512];
    if (std::fgets(buf, sizeof buf, pipe_) == nullptr) return false;
    pid_ = std::atoi(buf);
    while (std::fgets(buf, sizeof buf, pipe_) != nullptr) {
      output_ += buf;
      if (output_.find(ready) != std::string::npos) return true;
    }
    return false;
  }
  void stop() {
    if (pipe_ == nullptr) return;
    if (pid_ > 0) kill(pid_, SIGTERM);
    pclose(pipe_);
    pipe_ = nullptr;
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://" + kFetchHost + ":" + std::to_string(port_) + path;
  }
  const std::string& output() const { return output_; }

 private:
  std::string replace_port(std::string command) const {
    for (size_t at; (at = command.find("PORT")) != std::string::npos;) command.replace(at, 4, std::to_string(port_));
    return command;
  }
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  uint16_t port_ = 0;
  std::string output_;
};

// A folder with the test CA, the servers' certificate and key, the peer
// script and the files it serves.
struct FetchPeerFiles {
  std::string dir;
  std::string ca_pem;
  std::string make_error;

  explicit FetchPeerFiles(const std::string& folder) : dir(folder) {
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    CommandResult made = run_command(
        "exec 2>&1; set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir + "; " + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=FetchTestCA; " + "openssl req " + key +
        " -keyout srv.key -out srv.csr -subj /CN=10.0.2.2; " +
        "printf 'subjectAltName=DNS:10.0.2.2,IP:10.0.2.2\\n' > ext; " +
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext");
    if (made.status != 0) {
      make_error = made.output;
      return;
    }
    std::ifstream in(dir + "/ca.pem");
    ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ofstream(dir + "/peer.py") << fetch_peer_script();
  }
  ~FetchPeerFiles() { std::filesystem::remove_all(dir); }

  // A file of `size` bytes of a fixed pattern that no short cycle repeats.
  std::string add_file(const std::string& name, size_t size) const {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& b : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<char>(x);
    }
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return bytes;
  }
  std::string python(const std::string& mode) const {
    return "timeout 300 python3 " + dir + "/peer.py " + mode + " PORT " + dir;
  }
  std::string s_server() const {
    return "timeout 300 openssl s_server -accept 127.0.0.1:PORT -WWW -cert " + dir + "/srv.pem -key " + dir +
           "/srv.key -naccept 20";
  }
};
