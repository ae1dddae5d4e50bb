// The Kermit sender against the distribution's receivers, gkermit and
// C-Kermit, over a pty in real time: what they store is what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core_fixture.h"
#include "kermit_peer.h"
#include "kova/core/kernel.h"
#include "toolbox/kermit/kermit.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Transfer {
  const KermitPeer* peer;
  const Bytes* file;
  size_t position;
};

size_t transfer_read(void* context, uint8_t* buffer, size_t length) {
  auto* t = static_cast<Transfer*>(context);
  size_t n = std::min(length, t->file->size() - t->position);
  std::copy_n(t->file->begin() + static_cast<long>(t->position), n, buffer);
  t->position += n;
  return n;
}

void pause() { kova_delay_ms(1); }

size_t transfer_send(void* context, const uint8_t* data, size_t length) {
  return kermit_peer_write(*static_cast<Transfer*>(context)->peer, data, length, pause);
}

const kermit_io_t kIo = {transfer_read, transfer_send};

struct Receiver {
  const char* name;
  std::vector<std::string> argv;
};

const Receiver kReceivers[] = {
    {"gkermit", {"gkermit", "-r", "-i"}},
    {"ckermit", {"kermit", "-i", "-r"}},
};

// The files: every byte value (each also beside a quote), several packets
// of random bytes, nothing, bytes that all need a quote (the longest
// packets the receiver allows) and bytes that need none.
Bytes make_file(const std::string& kind) {
  Bytes file;
  if (kind == "AllByteValues") {
    for (int i = 0; i < 256; i++) file.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 512; i++) file.push_back(static_cast<uint8_t>(i % 2 ? i / 2 : '#'));
  } else if (kind == "SeveralPackets") {
    std::mt19937 random(51);
    file.resize(60'000);
    for (uint8_t& b : file) b = static_cast<uint8_t>(random());
  } else if (kind == "AllQuoted") {
    for (size_t i = 0; i < 20'000; i++) file.push_back(static_cast<uint8_t>(i % 32 + (i / 32 % 2) * 128));
  } else if (kind == "NoneQuoted") {
    file.assign(20'000, 'a');
  }
  return file;
}

const char* const kFiles[] = {"AllByteValues", "SeveralPackets", "ZeroLength", "AllQuoted", "NoneQuoted"};

// One transfer a test: each boots its own runtime.
class KermitPeersTest : public CoreTest, public ::testing::WithParamInterface<std::tuple<Receiver, const char*>> {
 protected:
  KernelConfig kernel_config() override { return KernelConfig{false, false}; }
};

TEST_P(KermitPeersTest, FileArrivesIdentical) {
  const Receiver& receiver = std::get<0>(GetParam());
  const Bytes file = make_file(std::get<1>(GetParam()));
  KermitPeer peer;
  ASSERT_TRUE(kermit_peer_start(&peer, receiver.argv));
  ASSERT_TRUE(kermit_peer_wait_ready(peer));
  static Transfer transfer;
  transfer = {&peer, &file, 0};
  static bool done;
  done = false;
  run_thread(
      [] {
        kermit_t* kermit = kermit_alloc(&kIo, &transfer);
        // The receiver's time-out: the device asks for 2 s; a busy test machine
        // can hold either side longer than that, and the sender never retries.
        kermit_start(kermit, 60);
        uint8_t buffer[512];
        bool ok = true;
        while (ok && kermit_is_active(kermit)) {
          size_t n = kermit_peer_read(*transfer.peer, buffer, sizeof buffer, pause);
          ok = n > 0 && kermit_feed_serial_data(kermit, buffer, n);
        }
        done = ok;
        kermit_free(kermit);
      },
      300'000);
  EXPECT_TRUE(done) << log();
  EXPECT_EQ(kermit_peer_wait(&peer), 0);
  Bytes received;
  EXPECT_TRUE(kermit_peer_received(peer, &received));
  kermit_peer_stop(&peer);
  EXPECT_EQ(received.size(), file.size());
  EXPECT_TRUE(received == file);
}

INSTANTIATE_TEST_SUITE_P(Receivers, KermitPeersTest,
                         ::testing::Combine(::testing::ValuesIn(kReceivers), ::testing::ValuesIn(kFiles)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param);
                         });

}  // namespace
