/*
 * Gives the bench a peer and a command runner on the host. The sink's detached thread discards
 * what one connection sends; a command's async thread collects its output into a future and leaves
 * the exit status and the finished flag in Impl. output() takes the future's value, so it works
 * once per command.
 */
#include "bench_net_host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "free_port.h"

uint16_t bench_net_free_port() { return free_port(); }

uint16_t bench_net_sink_start() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so bind picks a free one and getsockname writes it back for the
  // return.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    return 0;
  }
  std::thread([listener] {
    const int peer = accept(listener, nullptr, nullptr);
    close(listener);
    if (peer < 0) return;
    char buf[65536];
    while (read(peer, buf, sizeof buf) > 0) {
    }
    close(peer);
  }).detach();
  return ntohs(addr.sin_port);
}

struct BenchCommand::Impl {
  std::atomic<bool> finished{false};
  int status = -1;
  std::future<std::string> output;
};

BenchCommand::BenchCommand(std::string command) : impl_(new Impl) {
  Impl* impl = impl_;
  impl_->output = std::async(std::launch::async, [impl, command] {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return std::string("popen failed");
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int raw = pclose(p);
    impl->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    impl->finished = true;
    return out;
  });
}

// The thread writes through impl, so the delete must wait for it. After output() the future is no
// longer valid and the thread's work is over.
BenchCommand::~BenchCommand() {
  if (impl_->output.valid()) impl_->output.wait();
  delete impl_;
}

bool BenchCommand::finished() const { return impl_->finished; }

int BenchCommand::status() {
  if (impl_->output.valid()) impl_->output.wait();
  return impl_->status;
}

std::string BenchCommand::output() { return impl_->output.get(); }
