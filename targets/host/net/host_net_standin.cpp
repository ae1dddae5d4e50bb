// The forwarded ports' answer while the device is off the network
// (host_net_standin.h).
#include "net/host_net_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A client that sends no request head, or keeps its side open after the
// answer, is let go after this long.
constexpr auto kClientTime = std::chrono::seconds(3);
constexpr uint16_t kHttpPort = 80;

struct Listener {
  int fd;
  bool http;
};

struct Client {
  int fd;
  bool http;
  bool answered;  // the answer is out, the client's side is being drained
  std::string head;
  Clock::time_point until;
};

// The thread is detached and says when it has ended: a process forked
// from this one (a test's firmware child) has no such thread to wait for.
struct Standin {
  std::mutex m;
  std::condition_variable cv;
  pid_t started = 0;  // the process whose thread it is, 0: none
  bool running = false;
  int wake[2] = {-1, -1};
  std::vector<Listener> listeners;
};
Standin standin;

std::string http_answer(const std::string& note) {
  const std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tavobar simulator</title></head>\n"
      "<body><h1>The device has not joined Wi-Fi</h1>\n<p>" +
      note + "</p></body></html>\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" + body;
}

int listen_on(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As slirp's own forwards: the port may be bound again at once after a hand-over.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The answer, then our side closed: the client reads it to its end.
void answer(Client& c, const std::string& text) {
  if (send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    // The client has gone: nothing to tell it.
  }
  shutdown(c.fd, SHUT_WR);
  c.answered = true;
  c.until = Clock::now() + kClientTime;
}

// What the client sent: an HTTP client is answered once its request's head
// is in. False once the client is done with.
bool take(Client& c, const std::string& http) {
  char buffer[4096];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
  if (c.answered) return true;  // drained
  if (host_net_standin_head_take(c.head, std::string_view(buffer, static_cast<size_t>(n)))) answer(c, http);
  return true;
}

void serve(int wake, std::vector<Listener> listeners, std::string http, std::string line) {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake, POLLIN, 0});
    for (const Listener& l : listeners) fds.push_back(pollfd{l.fd, POLLIN, 0});
    for (const Client& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (const Client& c : clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.until - now).count();
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // stopped
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (fds[1 + i].revents == 0) continue;
      const int fd = accept4(listeners[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      Client c{fd, listeners[i].http, false, {}, Clock::now() + kClientTime};
      // A console client is told at once: it may send nothing first.
      if (!c.http) answer(c, line);
      clients.push_back(std::move(c));
    }
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const size_t at = 1 + listeners.size() + i;
      bool open = at >= fds.size() || fds[at].revents == 0 || take(c, http);
      if (open && Clock::now() >= c.until) {
        if (!c.answered) answer(c, http);  // no head in time: answered all the same
        open = Clock::now() < c.until;
      }
      if (open) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients = std::move(kept);
  }
  for (const Client& c : clients) close(c.fd);
  std::lock_guard lock(standin.m);
  standin.running = false;
  standin.cv.notify_all();
}

}  // namespace

bool host_net_standin_head_take(std::string& head, std::string_view bytes) {
  // An end may straddle the pieces: look again from the last three bytes before.
  const size_t from = head.size() < 3 ? 0 : head.size() - 3;
  head.append(bytes);
  return head.find("\r\n\r\n", from) != std::string::npos || head.find("\n\n", from) != std::string::npos ||
         head.size() > kHostNetStandinHeadMax;
}

std::vector<std::string> host_net_standin_start(const std::vector<HostNetApForward>& forwards,
                                                const std::string& note) {
  std::vector<std::string> failed;
  std::vector<Listener> listeners;
  for (const HostNetApForward& f : forwards) {
    const int fd = listen_on(f.host_port);
    if (fd < 0) {
      failed.push_back("127.0.0.1:" + std::to_string(f.host_port));
      continue;
    }
    listeners.push_back({fd, f.device_port == kHttpPort});
  }
  if (listeners.empty()) return failed;
  std::lock_guard lock(standin.m);
  if (pipe2(standin.wake, O_NONBLOCK | O_CLOEXEC) != 0) std::perror("tavobar-sim: stand-in pipe");
  standin.listeners = listeners;
  standin.started = getpid();
  standin.running = true;
  std::thread(serve, standin.wake[0], std::move(listeners), http_answer(note), "tavobar-sim: " + note + "\r\n")
      .detach();
  return failed;
}

void host_net_standin_stop() {
  std::unique_lock lock(standin.m);
  if (standin.started == 0) return;
  if (standin.started == getpid()) {
    const char c = 0;
    if (write(standin.wake[1], &c, 1) < 0) std::perror("tavobar-sim: stand-in pipe");
    standin.cv.wait(lock, [] { return !standin.running; });
  }
  for (const Listener& l : standin.listeners) close(l.fd);
  standin.listeners.clear();
  close(standin.wake[0]);
  close(standin.wake[1]);
  standin.wake[0] = standin.wake[1] = -1;
  standin.started = 0;
  standin.running = false;
}
