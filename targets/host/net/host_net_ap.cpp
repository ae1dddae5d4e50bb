// The access point's thread, on which slirp plays the network behind the
// access point, slirp's callbacks, and the way of the device's frames in
// (host_net_ap.h).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/host_net_ap_i.h"
#include "net/host_net_gate.h"
#include "net/host_net_inet.h"
#include "net/host_net_standin.h"
#include "net/host_net_time_server.h"
#include "net/host_net_udp_sink.h"

namespace host_net_ap_detail {

Network net;
const HostNetApOps* ops = nullptr;

namespace {

void warn(const char* text) { ops->warn(text); }

// Whether the device is on the air is the radio's to say.
void deliver(const std::vector<std::vector<uint8_t>>& frames) {
  for (const auto& frame : frames) ops->to_device(frame);
}

}  // namespace

// ---- The access point's thread ---------------------------------------------
//
// Slirp needs more stack than a clock entry runs on (the interrupted task's
// stack), so slirp lives in this host thread. In virtual time every call into
// it runs there while the caller (the model, locked) waits for it: timing
// stays the caller's. Slirp's callbacks there never touch the model: frames
// for the device wait in the outbox, which the caller sends once the call
// has returned.
//
// In real time device time is the host's, so nothing needs to wait: the
// thread runs slirp's own loop (live), waiting on its sockets, its timers
// and the frames the model hands over; what slirp sends the device goes in
// by one clock entry for each batch.

struct AccessPoint {
  std::mutex m;
  std::condition_variable cv;
  std::function<void()> job;
  pid_t started = 0;  // the process whose thread it is (a fork has none)
  std::vector<std::vector<uint8_t>> outbox;
  // Real time: slirp's loop runs here.
  bool live = false;
  int wake[2] = {-1, -1};
  std::vector<std::vector<uint8_t>> inbox;      // frames from the device
  std::vector<std::vector<uint8_t>> to_device;  // for the next delivery
  Slirp* live_slirp = nullptr;
  bool delivery_due = false;  // a delivery entry is in the clock's queue
};
AccessPoint& access_point() {
  static AccessPoint* ap = new AccessPoint;  // its thread outlives every run
  return *ap;
}

void poke(int fd) {
  const char c = 0;
  if (fd >= 0 && write(fd, &c, 1) < 0) {
    // Full pipe: the reader wakes anyway.
  }
}

void drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
  }
}

void live_turn(AccessPoint& ap, std::unique_lock<std::mutex>& lock);

void run_on_ap(std::function<void()> job) {
  AccessPoint& ap = access_point();
  std::unique_lock lock(ap.m);
  if (ap.started != getpid()) {
    ap.started = getpid();
    ap.live = false;
    ap.live_slirp = nullptr;
    ap.inbox.clear();
    ap.to_device.clear();
    ap.delivery_due = false;
    if (ap.wake[0] >= 0) close(ap.wake[0]);
    if (ap.wake[1] >= 0) close(ap.wake[1]);
    // Neither end may block: others only poke, the thread only drains.
    if (pipe2(ap.wake, O_NONBLOCK | O_CLOEXEC) != 0) std::perror("coprocessor: pipe");
    std::thread([&ap] {
      std::unique_lock l(ap.m);
      for (;;) {
        if (!ap.live) ap.cv.wait(l, [&] { return static_cast<bool>(ap.job) || ap.live; });
        if (ap.job) {
          std::function<void()> work = std::move(ap.job);
          l.unlock();
          work();
          l.lock();
          ap.job = nullptr;
          ap.cv.notify_all();
        }
        if (ap.live) live_turn(ap, l);
      }
    }).detach();
  }
  ap.job = [&job] { job(); };
  ap.cv.notify_all();
  if (ap.live) poke(ap.wake[1]);
  ap.cv.wait(lock, [&] { return !ap.job; });
  std::vector<std::vector<uint8_t>> out = std::move(ap.outbox);
  ap.outbox.clear();
  lock.unlock();
  deliver(out);
}

// Clock entry: what slirp sent in real time goes to the device.
void deliver_to_device(void*) {
  Lock lock(host_chip_model_mutex());
  AccessPoint& ap = access_point();
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard l(ap.m);
    out = std::move(ap.to_device);
    ap.to_device.clear();
    ap.delivery_due = false;
  }
  deliver(out);
}

// One turn of slirp's loop in real time, on the access point's thread
// (locked on entry and on return): the device's frames in, then a wait on
// slirp's sockets until one is ready, slirp's next time-out or a poke.
void live_turn(AccessPoint& ap, std::unique_lock<std::mutex>& lock) {
  std::vector<std::vector<uint8_t>> frames = std::move(ap.inbox);
  ap.inbox.clear();
  Slirp* slirp = ap.live_slirp;
  lock.unlock();
  for (const auto& frame : frames) slirp_input(slirp, frame.data(), static_cast<int>(frame.size()));
  std::vector<pollfd> fds;
  uint32_t timeout = UINT32_MAX;
  slirp_pollfds_fill(slirp, &timeout, add_poll, &fds);
  fds.push_back(pollfd{ap.wake[0], POLLIN, 0});
  lock.lock();
  if (!ap.outbox.empty()) {
    for (auto& frame : ap.outbox) ap.to_device.push_back(std::move(frame));
    ap.outbox.clear();
    if (!ap.delivery_due) {
      ap.delivery_due = true;
      kernel_input_deliver(&net.source, kernel_clock_now_ns(), deliver_to_device, nullptr);
    }
  }
  const bool waiting = ap.inbox.empty() && !ap.job;
  lock.unlock();
  const int ready = poll(fds.data(), fds.size(), !waiting ? 0 : timeout == UINT32_MAX ? -1 : static_cast<int>(timeout));
  if (fds.back().revents != 0) drain(ap.wake[0]);
  fds.pop_back();
  slirp_pollfds_poll(slirp, ready < 0 ? 1 : 0, get_revents, &fds);
  lock.lock();
}

// ---- Slirp's callbacks -------------------------------------------------------

// On the access point's thread, the model maybe not locked: whether the
// device is on the air is seen when the frame goes to it.
ssize_t send_packet(const void* buf, size_t len, void*) {
  if (len < host_inet::kEthernet || len > net.config.frame_max) {
    warn("frame of the network's side too long for the link, dropped");
    return static_cast<ssize_t>(len);
  }
  const auto* bytes = static_cast<const uint8_t*>(buf);
  access_point().outbox.emplace_back(bytes, bytes + len);  // the caller of run_on_ap waits
  return static_cast<ssize_t>(len);
}

void guest_error(const char* msg, void*) { warn(msg); }

int64_t clock_get_ns(void*) { return static_cast<int64_t>(kernel_clock_now_ns()); }

struct SlirpTimer {
  SlirpTimerId id;
  void* cb_opaque;
  uint64_t entry;  // the clock entry, 0: none
};

void timer_fire(void* context) {
  Lock lock(host_chip_model_mutex());
  auto* timer = static_cast<SlirpTimer*>(context);
  // The entry is the access point thread's: slirp sets it there.
  run_on_ap([timer] {
    timer->entry = 0;
    if (net.slirp != nullptr) slirp_handle_timer(net.slirp, timer->id, timer->cb_opaque);
  });
  refresh();
}

void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void*) { return new SlirpTimer{id, cb_opaque, 0}; }

void timer_free(void* timer, void*) {
  auto* t = static_cast<SlirpTimer*>(timer);
  if (t->entry != 0) kernel_clock_cancel(t->entry);
  delete t;
}

void timer_mod(void* timer, int64_t expire_ms, void*) {
  auto* t = static_cast<SlirpTimer*>(timer);
  if (t->entry != 0) kernel_clock_cancel(t->entry);
  t->entry = kernel_clock_schedule(static_cast<uint64_t>(std::max<int64_t>(expire_ms, 0)) * kMs, timer_fire, t);
}

void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}
void notify(void*) { wake_watcher(); }

const SlirpCb kCallbacks = {
    .send_packet = send_packet,
    .guest_error = guest_error,
    .clock_get_ns = clock_get_ns,
    .timer_new = nullptr,
    .timer_free = timer_free,
    .timer_mod = timer_mod,
    .register_poll_fd = register_poll_fd,
    .unregister_poll_fd = unregister_poll_fd,
    .notify = notify,
    .init_completed = nullptr,
    .timer_new_opaque = timer_new_opaque,
};

void stop_live() {
  if (!net.live) return;
  net.live = false;
  // Between two turns: the loop stops before slirp goes.
  run_on_ap([] {
    AccessPoint& ap = access_point();
    std::lock_guard lock(ap.m);
    ap.live = false;
    ap.live_slirp = nullptr;
    ap.inbox.clear();
    ap.to_device.clear();
  });
}

void start_live() {
  AccessPoint& ap = access_point();
  std::lock_guard lock(ap.m);
  net.live = true;
  ap.live_slirp = net.slirp;
  ap.live = true;
  ap.cv.notify_all();
}

}  // namespace host_net_ap_detail

using namespace host_net_ap_detail;

namespace {

// slirp listens on a forwarded port with a backlog of one: clients that
// connect at once past it are left by this computer's kernel to its
// retransmission timers, seconds of host time in which a virtual clock
// runs far ahead. A listening socket takes a new backlog from a second
// listen(), so slirp's own socket for the port gets the system's.
void widen_backlog(uint16_t port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port) {
      continue;
    }
    listen(fd, SOMAXCONN);
  }
  closedir(fds);
}

}  // namespace

void host_net_ap_stop() {
  host_net_standin_stop();
  stop_live();
  stop_watcher();
  kernel_input_close(&net.source);
  kernel_input_close(&net.pace);
  kernel_input_close(&net.connect);
  if (net.slirp != nullptr) run_on_ap([] { slirp_cleanup(net.slirp); });
  net.slirp = nullptr;
}

void host_net_ap_start(const HostNetApConfig& config, const HostNetApOps* table) {
  ops = table;
  net = Network{};
  net.config = config;
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.restricted = 0;
  cfg.in_enabled = true;
  inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
  inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
  inet_pton(AF_INET, kHostNetApHostAddress, &cfg.vhost);
  in_addr device{};
  if (inet_pton(AF_INET, net.config.device_address.c_str(), &device) != 1) {
    std::fprintf(stderr, "coprocessor: Wi-Fi: device address %s is no IPv4 address\n",
                 net.config.device_address.c_str());
    return;
  }
  cfg.vdhcp_start = device;
  const auto* leased = reinterpret_cast<const uint8_t*>(&device.s_addr);
  host_net_udp_sink_reset(!std::equal(kHostUdpSinkAddress.begin(), kHostUdpSinkAddress.end(), leased));
  inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
  cfg.in6_enabled = false;
  cfg.vhostname = "tavobar-ap";
  const auto mtu = static_cast<int>(net.config.frame_max - host_inet::kEthernet);
  cfg.if_mtu = mtu;
  cfg.if_mru = mtu;
  cfg.disable_dhcp = !net.config.dhcp;
  // libslirp writes to the forwarded host sockets without MSG_NOSIGNAL: a
  // host client that has closed (a console client still being answered)
  // must give EPIPE, not end the whole run.
  struct sigaction pipe_action {};
  if (sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  run_on_ap([&cfg] { net.slirp = slirp_new(&cfg, &kCallbacks, nullptr); });
  if (net.slirp == nullptr) {
    std::fprintf(stderr, "coprocessor: Wi-Fi: slirp_new failed, no network behind the access point\n");
    return;
  }
  // Off the air until the device joins: the ports answer that it is not there.
  net.counters.failed_forwards = host_net_standin_start(net.config.forwards, net.config.off_network_note);
  kernel_input_open(&net.source, "wifi network");
  kernel_input_open(&net.pace, "wifi network pace");
  kernel_input_open(&net.connect, "wifi host connect");
  if (!kernel_clock_is_virtual()) {
    start_live();
    return;
  }
  start_watcher();
  refresh();
}

bool host_net_ap_up() { return net.slirp != nullptr; }

void host_net_ap_set_joined(bool joined) {
  if (net.slirp == nullptr || joined == net.joined) return;
  net.joined = joined;
  in_addr loopback{}, device{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  inet_pton(AF_INET, net.config.device_address.c_str(), &device);
  // The ports the stand-in could not bind were taken by another program: left out.
  std::vector<HostNetApForward> forwards;
  for (const HostNetApForward& f : net.config.forwards) {
    const std::string address = "127.0.0.1:" + std::to_string(f.host_port);
    const auto& failed = net.counters.failed_forwards;
    if (std::find(failed.begin(), failed.end(), address) == failed.end()) forwards.push_back(f);
  }
  if (!joined) {
    for (const HostNetApForward& f : forwards) {
      run_on_ap([&] { slirp_remove_hostfwd(net.slirp, 0, loopback, f.host_port); });
    }
    net.listeners = 0;
    refresh();
    for (const std::string& address : host_net_standin_start(forwards, net.config.off_network_note)) {
      std::fprintf(stderr, "coprocessor: Wi-Fi: %s cannot be bound again (in use?)\n", address.c_str());
    }
    return;
  }
  host_net_standin_stop();
  net.listeners = 0;
  for (const HostNetApForward& f : forwards) {
    int failed = 0;
    run_on_ap([&] { failed = slirp_add_hostfwd(net.slirp, 0, loopback, f.host_port, device, f.device_port); });
    if (failed != 0) {
      std::fprintf(stderr, "coprocessor: Wi-Fi: cannot forward 127.0.0.1:%u to the device's port %u (in use?)\n",
                   f.host_port, f.device_port);
    } else {
      widen_backlog(f.host_port);
      ++net.listeners;
    }
  }
  refresh();
}

void host_net_ap_input(std::span<const uint8_t> data) {
  // The router's own time server answers its requests, and the measurement
  // peer takes what is for it; slirp never sees them, nor what the gate
  // keeps on this computer.
  if (auto reply = host_net_time_server_answer(data, host_net_time_server_now_ns())) {
    ops->to_device(*reply);
    return;
  }
  const HostNetUdpSinkVerdict peer = host_net_udp_sink_receive(data);
  if (!peer.reply.empty()) ops->to_device(peer.reply);
  if (peer.taken) return;
  if (!net.config.internet) {
    const HostNetGateResult gate = host_net_gate_check(data);
    if (gate.verdict == HostNetGateVerdict::Refused) {
      ++net.counters.refused;
      return;
    }
    if (gate.verdict == HostNetGateVerdict::Answered) {
      ++net.counters.names_answered;
      ops->to_device(gate.reply);
      return;
    }
  }
  if (host_net_udp_sink_is_for_peer(data)) ++net.counters.peer_to_host;
  if (net.live) {
    AccessPoint& ap = access_point();
    std::lock_guard lock(ap.m);
    ap.inbox.emplace_back(data.begin(), data.end());
    poke(ap.wake[1]);
    return;
  }
  run_on_ap([data] { slirp_input(net.slirp, data.data(), static_cast<int>(data.size())); });
  refresh();
}

HostNetApCounters host_net_ap_counters() { return net.counters; }
