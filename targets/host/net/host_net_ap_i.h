// Shared by the access point's two parts: its thread with slirp
// (host_net_ap.cpp) and the watcher of slirp's host sockets
// (host_net_watcher.cpp). Not for use outside them.
#pragma once

#include <slirp/libslirp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "kernel/kernel_controller.h"
#include "net/host_net_ap.h"
#include "soc/host_chip.h"

namespace host_net_ap_detail {

constexpr uint64_t kMs = 1'000'000;

struct Network {
  HostNetApConfig config{};
  HostNetApCounters counters{};
  Slirp* slirp = nullptr;
  KernelInputSource source{};  // held while host data that has arrived goes in
  KernelInputSource pace{};    // held between the pacer's steps
  // Held while slirp waits to write to a host socket (a connect under way):
  // on this computer's loopback the answer, a refusal included, comes at
  // once in host time, so it lands at the same device time in every run.
  KernelInputSource connect{};
  size_t listeners = 0;      // forwards bound: sockets that are always there
  bool joined = false;       // the forwards are slirp's, not the stand-in's
  uint64_t timer_at_ns = 0;  // the pending slirp poll entry, 0: none
  bool live = false;         // real time: slirp's loop runs on the access point's thread
};
extern Network net;
extern const HostNetApOps* ops;  // kept from the last start: late entries still reach it

using Lock = std::lock_guard<HostChipMutex>;

// The access point (host_net_ap.cpp), model locked: a call into slirp on
// its thread.
void run_on_ap(std::function<void()> job);

// The watcher (host_net_watcher.cpp): slirp's descriptors and next poll
// brought up to date after a call into it (model locked), the watcher
// woken, started and stopped, and slirp's descriptors as poll's.
void refresh();
void wake_watcher();
void start_watcher();
void stop_watcher();
int add_poll(int fd, int events, void* opaque);
int get_revents(int idx, void* opaque);

}  // namespace host_net_ap_detail
