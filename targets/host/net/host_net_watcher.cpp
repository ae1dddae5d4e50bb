// The watcher of slirp's host sockets in virtual time, and the pacer of
// device time while host peers are connected (host_net_ap.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "net/host_net_ap_i.h"
#include "net/host_net_pacer.h"

namespace host_net_ap_detail {

// ---- The watcher of slirp's host sockets ----------------------------------
//
// Its own mutex guards only what it shares with the model: the descriptors
// to watch and the count of service runs. The model never waits for it.

struct Watcher {
  std::mutex m;
  std::condition_variable cv;
  std::vector<pollfd> fds;  // from the last fill
  bool active = false;
  bool connections = false;  // slirp has host sockets besides its listeners
  HostNetPacer pacer;
  uint64_t serviced = 0;
  int wake[2] = {-1, -1};
  pid_t started = 0;  // the process whose thread it is (a fork has none)
};
Watcher& watcher() {
  static Watcher* w = new Watcher;  // its thread outlives every run
  return *w;
}

void wake_watcher() {
  Watcher& w = watcher();
  const char c = 0;
  if (w.wake[1] >= 0 && write(w.wake[1], &c, 1) < 0) {
    // Full pipe: the watcher wakes anyway.
  }
}

short to_poll(int events) {
  short e = 0;
  if (events & SLIRP_POLL_IN) e |= POLLIN;
  if (events & SLIRP_POLL_OUT) e |= POLLOUT;
  if (events & SLIRP_POLL_PRI) e |= POLLPRI;
  return e;
}

int from_poll(short revents) {
  int e = 0;
  if (revents & POLLIN) e |= SLIRP_POLL_IN;
  if (revents & POLLOUT) e |= SLIRP_POLL_OUT;
  if (revents & POLLPRI) e |= SLIRP_POLL_PRI;
  if (revents & POLLERR) e |= SLIRP_POLL_ERR;
  if (revents & POLLHUP) e |= SLIRP_POLL_HUP;
  return e;
}

int add_poll(int fd, int events, void* opaque) {
  auto* fds = static_cast<std::vector<pollfd>*>(opaque);
  fds->push_back(pollfd{fd, to_poll(events), 0});
  return static_cast<int>(fds->size() - 1);
}

int get_revents(int idx, void* opaque) {
  auto* fds = static_cast<std::vector<pollfd>*>(opaque);
  return idx >= 0 && static_cast<size_t>(idx) < fds->size() ? from_poll((*fds)[idx].revents) : 0;
}

void service(uint64_t);

void schedule_poll(uint32_t timeout_ms) {
  if (timeout_ms == UINT32_MAX) return;
  const uint64_t at = kernel_clock_now_ns() + uint64_t{timeout_ms} * kMs;
  // One entry is enough: an earlier one runs everything that is due.
  if (net.timer_at_ns != 0 && net.timer_at_ns <= at) return;
  net.timer_at_ns = at;
  ops->post(at, service, 0);
}

// Model locked: the descriptors and the next poll after any call into slirp.
void refresh() {
  if (net.slirp == nullptr || net.live) return;
  std::vector<pollfd> fds;
  uint32_t timeout = UINT32_MAX;
  run_on_ap([&] { slirp_pollfds_fill(net.slirp, &timeout, add_poll, &fds); });
  schedule_poll(timeout);
  bool writing = false;
  for (const pollfd& fd : fds) writing |= (fd.events & POLLOUT) != 0;
  kernel_input_hold(&net.connect, writing);
  Watcher& w = watcher();
  {
    std::lock_guard lock(w.m);
    w.connections = fds.size() > net.listeners;
    w.fds = std::move(fds);
  }
  wake_watcher();
}

// Model locked: slirp looks at its sockets and timers.
void service(uint64_t) {
  if (net.timer_at_ns != 0 && net.timer_at_ns <= kernel_clock_now_ns()) net.timer_at_ns = 0;
  if (net.slirp == nullptr) return;
  run_on_ap([] {
    std::vector<pollfd> fds;
    uint32_t timeout = UINT32_MAX;
    slirp_pollfds_fill(net.slirp, &timeout, add_poll, &fds);
    const int ready = fds.empty() ? 0 : poll(fds.data(), fds.size(), 0);
    slirp_pollfds_poll(net.slirp, ready < 0 ? 1 : 0, get_revents, &fds);
  });
  refresh();
}

void serviced_from_watcher(void*) {
  {
    Lock lock(host_chip_model_mutex());
    service(0);
    kernel_input_hold(&net.source, false);  // a reset rewrites the source under this lock
  }
  Watcher& w = watcher();
  std::lock_guard lock(w.m);
  ++w.serviced;
  w.cv.notify_all();
}

// A step of the pacer: device time has reached the step's end, and waits
// there for the next one. The hold is taken under the watcher's lock, so a
// turn that ends pacing meanwhile cannot miss it and leave it held.
void pace_step(void* step) {
  Watcher& w = watcher();
  std::lock_guard lock(w.m);
  if (host_net_pacer_step(w.pacer, reinterpret_cast<uintptr_t>(step))) kernel_input_hold(&net.pace, true);
}

// While host peers are connected, device time may not run ahead of host
// time (in virtual time it would otherwise race through the peers' time-outs
// while they are still on their way): it is released in steps, each as
// long as the host time since the last (host_net_pacer.h), a turn
// every millisecond. In real time the clock is the host's already: no
// steps, and the watcher sleeps until a socket has something. Watcher's
// lock held.
void pace(Watcher& w) {
  const bool wanted = w.active && w.connections && kernel_clock_is_virtual();
  const auto host_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const HostNetPaceTurn turn = host_net_pacer_turn(w.pacer, wanted, host_ns);
  if (turn.hold) kernel_input_hold(&net.pace, true);
  if (turn.schedule) {
    // Held again by the step's entry before the clock passes it.
    kernel_input_deliver(&net.pace, kernel_clock_now_ns() + turn.length_ns, pace_step,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(turn.step)));
  }
  if (turn.release) kernel_input_hold(&net.pace, false);
}

void watch() {
  Watcher& w = watcher();
  for (;;) {
    std::vector<pollfd> fds;
    bool paced = false;
    {
      std::unique_lock lock(w.m);
      w.cv.wait(lock, [&] { return w.active || w.pacer.pacing; });
      pace(w);
      paced = w.pacer.pacing;
      fds = w.fds;
    }
    fds.push_back(pollfd{w.wake[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), paced ? static_cast<int>(kHostNetPaceMinNs / kMs) : -1) <= 0) continue;
    if (fds.back().revents != 0) {
      char drain[64];
      while (read(w.wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
      }
    }
    bool ready = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) ready |= fds[i].revents != 0;
    if (!ready) continue;
    std::unique_lock lock(w.m);
    if (!w.active) continue;
    const uint64_t before = w.serviced;
    // Held until the data is in: device time waits for what has arrived.
    // Under the lock: a network stopped meanwhile has closed the source.
    kernel_input_hold(&net.source, true);
    kernel_input_deliver(&net.source, kernel_clock_now_ns(), serviced_from_watcher, nullptr);
    // Bounded: a run shut down meanwhile never services.
    w.cv.wait_for(lock, std::chrono::seconds(1), [&] { return w.serviced != before || !w.active; });
  }
}

void start_watcher() {
  Watcher& w = watcher();
  std::lock_guard lock(w.m);
  if (w.started != getpid()) {
    w.started = getpid();
    if (w.wake[0] >= 0) close(w.wake[0]);
    if (w.wake[1] >= 0) close(w.wake[1]);
    // Neither end may block: the model only pokes, the watcher only drains.
    if (pipe2(w.wake, O_NONBLOCK | O_CLOEXEC) != 0) std::perror("coprocessor: pipe");
    std::thread(watch).detach();
  }
  w.active = true;
  w.cv.notify_all();
}

void stop_watcher() {
  Watcher& w = watcher();
  std::lock_guard lock(w.m);
  w.active = false;
  w.connections = false;
  pace(w);  // ends pacing: a step left in the queue is stale
  w.fds.clear();
  w.cv.notify_all();
}

}  // namespace host_net_ap_detail
