// Channels 1 and 2: the co-processor's Wi-Fi side (host_coprocessor_wifi.h).
#include "coprocessor/host_coprocessor_wifi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <slirp/libslirp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "chip/host_chip.h"
#include "coprocessor/host_coprocessor_channels.h"
#include "coprocessor/host_coprocessor_gate.h"
#include "coprocessor/host_coprocessor_pacer.h"
#include "coprocessor/host_coprocessor_time_server.h"
#include "coprocessor/host_coprocessor_udp_sink.h"
#include "kernel/kernel_controller.h"

namespace {

constexpr uint8_t kControlChannel = 1;
constexpr uint8_t kDataChannel = 2;
constexpr size_t kRequestSize = 168;
constexpr size_t kResponseSize = 1016;
constexpr size_t kSsidField = 34;
constexpr size_t kPassphraseField = 64;
constexpr size_t kScanMax = 28;
constexpr size_t kScanEntry = 36;
constexpr size_t kFrameMin = 14;
constexpr size_t kFrameMax = 1019;
constexpr size_t kMtu = kFrameMax - 14;
constexpr uint64_t kMs = 1'000'000;
// How long the radio takes, in device time.
constexpr uint64_t kAnswerNs = 5 * kMs;
constexpr uint64_t kScanNs = 50 * kMs;
constexpr uint64_t kJoinNs = 100 * kMs;

enum : uint8_t { kScan = 0, kConnect = 1, kDisconnect = 2, kGetInfo = 3, kGetHwAddress = 4 };
enum : uint8_t { kOk = 0, kError = 1, kNotFound = 6, kNotValid = 7 };

struct Response {
  uint64_t at_ns;
  std::array<uint8_t, kResponseSize> bytes;
};

struct Wifi {
  HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
  int joined = -1;  // index into config.networks
  uint32_t joins = 0;
  uint32_t failed_joins = 0;
  uint32_t to_device = 0;
  uint32_t from_device = 0;
  uint32_t peer_to_host = 0;
  uint32_t refused = 0;
  uint32_t names_answered = 0;
  bool silent = false;
  std::deque<Response> answers;
  std::vector<std::string> failed_forwards;
  Slirp* slirp = nullptr;
  KernelInputSource source{};  // held while host data that has arrived goes in
  KernelInputSource pace{};    // held between the pacer's steps
  // Held while slirp waits to write to a host socket (a connect under way):
  // on this computer's loopback the answer, a refusal included, comes at
  // once in host time, so it lands at the same device time in every run.
  KernelInputSource connect{};
  size_t listeners = 0;      // forwards bound: sockets that are always there
  uint64_t timer_at_ns = 0;  // the pending slirp poll entry, 0: none
  bool live = false;         // real time: slirp's loop runs on the access point's thread
};
Wifi wifi;
HostCoprocessorWifiConfig next_config = host_coprocessor_wifi_default_config();

using Lock = std::lock_guard<HostChipMutex>;

void warn(const char* text) {
  if (host_coprocessor_config().verbose) std::fprintf(stderr, "coprocessor: Wi-Fi: %s\n", text);
}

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
  for (const auto& frame : out) {
    if (wifi.joined < 0) continue;  // off the air
    ++wifi.to_device;
    host_coprocessor_send(kDataChannel, frame);
  }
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
  for (const auto& frame : out) {
    if (wifi.joined < 0) continue;  // off the air
    ++wifi.to_device;
    host_coprocessor_send(kDataChannel, frame);
  }
}

int add_poll(int fd, int events, void* opaque);
int get_revents(int idx, void* opaque);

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
      kernel_input_deliver(&wifi.source, kernel_clock_now_ns(), deliver_to_device, nullptr);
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
  HostCoprocessorPacer pacer;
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
  if (wifi.timer_at_ns != 0 && wifi.timer_at_ns <= at) return;
  wifi.timer_at_ns = at;
  host_coprocessor_post(at, service, 0);
}

// Model locked: the descriptors and the next poll after any call into slirp.
void refresh() {
  if (wifi.slirp == nullptr || wifi.live) return;
  std::vector<pollfd> fds;
  uint32_t timeout = UINT32_MAX;
  run_on_ap([&] { slirp_pollfds_fill(wifi.slirp, &timeout, add_poll, &fds); });
  schedule_poll(timeout);
  bool writing = false;
  for (const pollfd& fd : fds) writing |= (fd.events & POLLOUT) != 0;
  kernel_input_hold(&wifi.connect, writing);
  Watcher& w = watcher();
  {
    std::lock_guard lock(w.m);
    w.connections = fds.size() > wifi.listeners;
    w.fds = std::move(fds);
  }
  wake_watcher();
}

// Model locked: slirp looks at its sockets and timers.
void service(uint64_t) {
  if (wifi.timer_at_ns != 0 && wifi.timer_at_ns <= kernel_clock_now_ns()) wifi.timer_at_ns = 0;
  if (wifi.slirp == nullptr) return;
  run_on_ap([] {
    std::vector<pollfd> fds;
    uint32_t timeout = UINT32_MAX;
    slirp_pollfds_fill(wifi.slirp, &timeout, add_poll, &fds);
    const int ready = fds.empty() ? 0 : poll(fds.data(), fds.size(), 0);
    slirp_pollfds_poll(wifi.slirp, ready < 0 ? 1 : 0, get_revents, &fds);
  });
  refresh();
}

void serviced_from_watcher(void*) {
  {
    Lock lock(host_chip_model_mutex());
    service(0);
    kernel_input_hold(&wifi.source, false);  // a reset rewrites the source under this lock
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
  if (host_coprocessor_pacer_step(w.pacer, reinterpret_cast<uintptr_t>(step))) kernel_input_hold(&wifi.pace, true);
}

// While host peers are connected, device time may not run ahead of host
// time (in virtual time it would otherwise race through the peers' time-outs
// while they are still on their way): it is released in steps, each as
// long as the host time since the last (host_coprocessor_pacer.h), a turn
// every millisecond. In real time the clock is the host's already: no
// steps, and the watcher sleeps until a socket has something. Watcher's
// lock held.
void pace(Watcher& w) {
  const bool wanted = w.active && w.connections && kernel_clock_is_virtual();
  const auto host_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const HostCoprocessorPaceTurn turn = host_coprocessor_pacer_turn(w.pacer, wanted, host_ns);
  if (turn.hold) kernel_input_hold(&wifi.pace, true);
  if (turn.schedule) {
    // Held again by the step's entry before the clock passes it.
    kernel_input_deliver(&wifi.pace, kernel_clock_now_ns() + turn.length_ns, pace_step,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(turn.step)));
  }
  if (turn.release) kernel_input_hold(&wifi.pace, false);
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
    if (poll(fds.data(), fds.size(), paced ? static_cast<int>(kHostCoprocessorPaceMinNs / kMs) : -1) <= 0) continue;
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
    kernel_input_hold(&wifi.source, true);
    kernel_input_deliver(&wifi.source, kernel_clock_now_ns(), serviced_from_watcher, nullptr);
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

// ---- Slirp's callbacks -------------------------------------------------------

// On the access point's thread, the model maybe not locked: whether the
// device is on the air is seen when the frame goes to it.
ssize_t send_packet(const void* buf, size_t len, void*) {
  if (len < kFrameMin || len > kFrameMax) {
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
    if (wifi.slirp != nullptr) slirp_handle_timer(wifi.slirp, timer->id, timer->cb_opaque);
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
  if (!wifi.live) return;
  wifi.live = false;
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
  wifi.live = true;
  ap.live_slirp = wifi.slirp;
  ap.live = true;
  ap.cv.notify_all();
}

void stop_network() {
  stop_live();
  stop_watcher();
  kernel_input_close(&wifi.source);
  kernel_input_close(&wifi.pace);
  kernel_input_close(&wifi.connect);
  if (wifi.slirp != nullptr) run_on_ap([] { slirp_cleanup(wifi.slirp); });
  wifi.slirp = nullptr;
}

void start_network() {
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.restricted = 0;
  cfg.in_enabled = true;
  inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
  inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
  inet_pton(AF_INET, kHostCoprocessorWifiHostAddress, &cfg.vhost);
  in_addr device{};
  if (inet_pton(AF_INET, wifi.config.device_address.c_str(), &device) != 1) {
    std::fprintf(stderr, "coprocessor: Wi-Fi: device address %s is no IPv4 address\n",
                 wifi.config.device_address.c_str());
    return;
  }
  cfg.vdhcp_start = device;
  const auto* leased = reinterpret_cast<const uint8_t*>(&device.s_addr);
  host_coprocessor_udp_sink_reset(!std::equal(kHostUdpSinkAddress.begin(), kHostUdpSinkAddress.end(), leased));
  inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
  cfg.in6_enabled = false;
  cfg.vhostname = "tavobar-ap";
  cfg.if_mtu = kMtu;
  cfg.if_mru = kMtu;
  cfg.disable_dhcp = !wifi.config.dhcp;
  // libslirp writes to the forwarded host sockets without MSG_NOSIGNAL: a
  // host client that has closed (a console client still being answered)
  // must give EPIPE, not end the whole run.
  struct sigaction pipe_action {};
  if (sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  run_on_ap([&cfg] { wifi.slirp = slirp_new(&cfg, &kCallbacks, nullptr); });
  if (wifi.slirp == nullptr) {
    std::fprintf(stderr, "coprocessor: Wi-Fi: slirp_new failed, no network behind the access point\n");
    return;
  }
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  for (const HostCoprocessorWifiForward& f : wifi.config.forwards) {
    int failed = 0;
    run_on_ap([&] { failed = slirp_add_hostfwd(wifi.slirp, 0, loopback, f.host_port, device, f.device_port); });
    if (failed != 0) {
      wifi.failed_forwards.push_back("127.0.0.1:" + std::to_string(f.host_port));
      std::fprintf(stderr, "coprocessor: Wi-Fi: cannot forward 127.0.0.1:%u to the device's port %u (in use?)\n",
                   f.host_port, f.device_port);
    }
  }
  wifi.listeners = wifi.config.forwards.size() - wifi.failed_forwards.size();
  kernel_input_open(&wifi.source, "wifi network");
  kernel_input_open(&wifi.pace, "wifi network pace");
  kernel_input_open(&wifi.connect, "wifi host connect");
  if (!kernel_clock_is_virtual()) {
    start_live();
    return;
  }
  start_watcher();
  refresh();
}

// ---- Channel 1 -------------------------------------------------------------

std::string field_text(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), 0);
  return std::string(field.begin(), end);
}

void put_text(std::array<uint8_t, kResponseSize>& r, size_t at, const std::string& text, size_t field) {
  std::copy_n(text.begin(), std::min(text.size(), field - 1), r.begin() + at);
}

void put_bssid(std::array<uint8_t, kResponseSize>& r, size_t at, int index) {
  const uint8_t bssid[6] = {0x0E, 0x7A, 0x0B, 0x00, 0x00, static_cast<uint8_t>(index + 1)};
  std::copy_n(bssid, 6, r.begin() + at);
}

uint8_t join(std::span<const uint8_t> request) {
  const std::string ssid = field_text(request.subspan(4, kSsidField));
  const std::string passphrase = field_text(request.subspan(38, kPassphraseField));
  const uint8_t security = request[102];
  const auto& networks = wifi.config.networks;
  const auto it = std::find_if(networks.begin(), networks.end(), [&](const auto& n) { return n.ssid == ssid; });
  if (it == networks.end()) {
    ++wifi.failed_joins;
    return kNotFound;
  }
  // The radio's own check of the four-way handshake: the passphrase and
  // the security it goes with.
  if (security != it->security || (it->security != 0 && passphrase != it->passphrase)) {
    ++wifi.failed_joins;
    return kError;
  }
  wifi.joined = static_cast<int>(it - networks.begin());
  ++wifi.joins;
  return kOk;
}

void answer_next(uint64_t) {
  if (wifi.answers.empty()) return;
  const Response r = wifi.answers.front();
  wifi.answers.pop_front();
  host_coprocessor_send(kControlChannel, r.bytes);
}

void receive_request(std::span<const uint8_t> data) {
  if (data.size() != kRequestSize) {
    warn("request of another size than 168 bytes dropped");
    return;
  }
  if (wifi.silent) return;
  Response r{};
  auto& b = r.bytes;
  b[0] = data[0];
  b[1] = kOk;
  uint64_t delay = kAnswerNs;
  switch (data[0]) {
    case kScan: {
      const size_t n = std::min(wifi.config.networks.size(), kScanMax);
      for (size_t i = 0; i < n; ++i) {
        const auto& net = wifi.config.networks[i];
        const size_t at = 4 + i * kScanEntry;
        put_text(b, at, net.ssid, kSsidField);
        b[at + 34] = net.security;
        b[at + 35] = static_cast<uint8_t>(net.rssi);
      }
      // The radio reports all it heard; the record holds 28.
      b[1012] = static_cast<uint8_t>(std::min<size_t>(wifi.config.networks.size(), 255));
      delay = kScanNs;
      break;
    }
    case kConnect:
      b[1] = join(data);
      delay = kJoinNs;
      break;
    case kDisconnect: wifi.joined = -1; break;
    case kGetInfo:
      if (wifi.joined >= 0) {
        const auto& net = wifi.config.networks[wifi.joined];
        put_text(b, 4, net.ssid, kSsidField);
        put_bssid(b, 38, wifi.joined);
        const int32_t rssi = net.rssi;
        std::memcpy(&b[44], &rssi, 4);
        std::memcpy(&b[48], &net.channel, 2);
        b[50] = net.security;
        b[116] = 1;
      }
      break;
    case kGetHwAddress: {
      unsigned m[6] = {};
      if (std::sscanf(host_coprocessor_config().mac_address, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4],
                      &m[5]) != 6) {
        b[1] = kError;
        break;
      }
      for (int i = 0; i < 6; ++i) b[4 + i] = static_cast<uint8_t>(m[i]);
      break;
    }
    default: b[1] = kNotValid; break;
  }
  // One after the other, in the order asked.
  r.at_ns = std::max(kernel_clock_now_ns() + delay, wifi.answers.empty() ? 0 : wifi.answers.back().at_ns);
  wifi.answers.push_back(r);
  host_coprocessor_post(r.at_ns, answer_next, 0);
}

// ---- Channel 2 -------------------------------------------------------------

void receive_frame(std::span<const uint8_t> data) {
  if (wifi.joined < 0 || wifi.slirp == nullptr) return;  // not associated: nobody hears it
  if (data.size() < kFrameMin) {
    warn("runt frame dropped");
    return;
  }
  ++wifi.from_device;
  // The router's own time server answers its requests, and the measurement
  // peer takes what is for it; slirp never sees them, nor what the gate
  // keeps on this computer.
  if (auto reply = host_coprocessor_time_server_answer(data, host_coprocessor_time_server_now_ns())) {
    ++wifi.to_device;
    host_coprocessor_send(kDataChannel, *reply);
    return;
  }
  const HostCoprocessorUdpSinkVerdict peer = host_coprocessor_udp_sink_receive(data);
  if (!peer.reply.empty()) {
    ++wifi.to_device;
    host_coprocessor_send(kDataChannel, peer.reply);
  }
  if (peer.taken) return;
  if (!wifi.config.internet) {
    const HostCoprocessorGateResult gate = host_coprocessor_gate_check(data);
    if (gate.verdict == HostCoprocessorGateVerdict::Refused) {
      ++wifi.refused;
      return;
    }
    if (gate.verdict == HostCoprocessorGateVerdict::Answered) {
      ++wifi.names_answered;
      ++wifi.to_device;
      host_coprocessor_send(kDataChannel, gate.reply);
      return;
    }
  }
  if (host_coprocessor_udp_sink_is_for_peer(data)) ++wifi.peer_to_host;
  if (wifi.live) {
    AccessPoint& ap = access_point();
    std::lock_guard lock(ap.m);
    ap.inbox.emplace_back(data.begin(), data.end());
    poke(ap.wake[1]);
    return;
  }
  run_on_ap([data] { slirp_input(wifi.slirp, data.data(), static_cast<int>(data.size())); });
  refresh();
}

void reset() {
  stop_network();
  wifi = Wifi{};
  wifi.config = next_config;
  start_network();
}

void reset_data() {}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_wifi_ops{reset, receive_request};
const HostCoprocessorChannelOps host_coprocessor_wifi_data_ops{reset_data, receive_frame};

HostCoprocessorWifiConfig host_coprocessor_wifi_default_config() {
  HostCoprocessorWifiConfig config;
  config.networks = {
      {"Tavobar Sim", "tavobar-sim", 2, -42, 6},
      {"Cafe", "", 0, -67, 11},
      {"Neighbours", "not-yours-2024", 5, -80, 1},
  };
  return config;
}

void host_coprocessor_wifi_configure(const HostCoprocessorWifiConfig& config) {
  Lock lock(host_chip_model_mutex());
  next_config = config;
}

HostCoprocessorWifiState host_coprocessor_wifi_state() {
  Lock lock(host_chip_model_mutex());
  HostCoprocessorWifiState s{};
  s.joined = wifi.joined >= 0;
  if (s.joined) s.ssid = wifi.config.networks[wifi.joined].ssid;
  s.joins = wifi.joins;
  s.failed_joins = wifi.failed_joins;
  s.frames_to_device = wifi.to_device;
  s.frames_from_device = wifi.from_device;
  s.peer_packets_to_host = wifi.peer_to_host;
  s.frames_refused = wifi.refused;
  s.names_not_found = wifi.names_answered;
  s.failed_forwards = wifi.failed_forwards;
  return s;
}

void host_coprocessor_wifi_send_raw(std::span<const uint8_t> data) {
  Lock lock(host_chip_model_mutex());
  host_coprocessor_send(kControlChannel, data);
}

void host_coprocessor_wifi_set_silent(bool silent) {
  Lock lock(host_chip_model_mutex());
  wifi.silent = silent;
}
