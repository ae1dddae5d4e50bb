// The link against a scripted co-processor over the paced USART1 wire and
// the request line: handshake, channels, sending and receiving, and the
// recovery from each error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intercom/intercom.h"
#include "link_peer.h"

namespace {

using Strings = std::vector<std::string>;

std::vector<std::vector<uint8_t>> g_received;  // per callback, on the Cli channel
// Copies the bytes, so the entries do not depend on the link's buffer after the callback returns.
// A zero-length frame adds an empty entry and so still counts as received.
void cli_rx(const void* data, size_t size, void*) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  g_received.emplace_back(bytes, bytes + size);
}

// Values run from 1 to 80, below both 0x55 (85) and 0xAA (170). Seed 1 starts 2, 5, 8; another
// seed shifts the start, which tells one message from the next.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> data(size);
  // Steers clear of the handshake bytes so that a peer caught mid-frame by
  // a resync does not take them for leaders.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(1 + (i * 3 + seed) % 80);
  return data;
}

// The helpers are static, like the fixture's peer and events, so the captureless lambdas given to
// run_thread can call them.
class IntercomLinkTest : public LinkTest {
 protected:
  // Starts the link, opens Cli on both sides; returns once the peer's Open arrived.
  static IntercomChannel* open_cli(Intercom** out = nullptr) {
    g_received.clear();
    Intercom* intercom = start_link();
    // Blocks until the first handshake is done and the transmit slot is open, so the peer has to
    // be attached by then, which start_link does.
    IntercomChannel* cli = intercom_channel_open(intercom, IntercomChannelIdCli, cli_rx, nullptr);
    EXPECT_TRUE(wait_for([] { return peer.frames_on(17).size() == 1; }));
    kova_delay_ms(5);
    // Until this Open arrives, intercom_tx on the channel waits. It is sent after this side's own
    // Open has crossed, and a full frame takes about 0.9 ms on the wire, so the 5 ms pause after
    // it is ample.
    peer.send_open(IntercomChannelIdCli);
    kova_delay_ms(5);
    if (out != nullptr) *out = intercom;
    return cli;
  }
  // The peer's data frames of a channel, as (size) list.
  static std::vector<size_t> sizes_on(uint8_t channel) {
    std::vector<size_t> sizes;
    for (const auto& f : peer.frames_on(channel)) sizes.push_back(f.size);
    return sizes;
  }
  // One round trip each way on Cli.
  static void expect_link_works(IntercomChannel* cli, uint8_t seed) {
    // Counts are taken relative to this point, so the helper can run several times in one test and
    // after earlier traffic. Callers vary the seed so that an old frame does not pass for the new
    // one.
    size_t frames_before = peer.frames_on(IntercomChannelIdCli).size();
    std::vector<uint8_t> out = pattern(100, seed);
    // The return value says that the link accepted the bytes, not that they arrived: it is the
    // full size even while the peer holds the line. Hence the separate wait for the peer's frame.
    EXPECT_EQ(intercom_tx(cli, out.data(), out.size(), 1000), out.size());
    EXPECT_TRUE(wait_for([&] { return peer.frames_on(IntercomChannelIdCli).size() == frames_before + 1; }));
    // A failed EXPECT does not stop the function, so this keeps back() away from an empty list or
    // an older frame.
    if (peer.frames_on(IntercomChannelIdCli).size() > frames_before) {
      EXPECT_EQ(peer.frames_on(IntercomChannelIdCli).back().data, out);
    }
    size_t received_before = g_received.size();
    std::vector<uint8_t> in = pattern(50, static_cast<uint8_t>(seed + 1));
    peer.send_frame(IntercomChannelIdCli, in.data(), in.size());
    EXPECT_TRUE(wait_for([&] { return g_received.size() == received_before + 1; }));
    if (g_received.size() > received_before) {
      EXPECT_EQ(g_received.back(), in);
    }
  }
};

TEST_F(IntercomLinkTest, OpenBlocksUntilTheFirstSyncThenTheOpenFrameCrossesTheWire) {
  run_thread([] {
    Intercom* intercom = start_link();
    uint64_t start = kernel_clock_now_ns();
    intercom_channel_open(intercom, IntercomChannelIdCli, cli_rx, nullptr);
    // The slot opens 100 ms after the handshake.
    ASSERT_EQ(peer.handshakes, 1);
    // Measured from the peer's 0xAA echo, so it covers the slot delay alone. The next line bounds
    // handshake and delay together: under 10 ms plus 100 ms.
    EXPECT_GE(kernel_clock_now_ns() - peer.handshake_ns[0], 100'000'000u);
    EXPECT_LT(kernel_clock_now_ns() - start, 150'000'000u);
    ASSERT_TRUE(wait_for([] { return peer.frames.size() == 1; }));
    const LinkPeer::Frame& open = peer.frames[0];
    // Status 17 (0x11) marks an Open frame, 01 00 is the data size with its low byte first, and 04
    // is the Cli channel.
    EXPECT_EQ(std::vector<uint8_t>(open.raw.begin(), open.raw.begin() + 4),
              (std::vector<uint8_t>{0x11, 0x01, 0x00, 0x04}));
    EXPECT_EQ(open.raw[1022] | open.raw[1023] << 8, 0x450E);
    EXPECT_TRUE(open.check_ok);
    // 1024 characters of 10 bits at the 11,428,571 baud the dividers give.
    uint64_t span = open.last_ns - open.first_ns;
    // One character takes 10 / 11,428,571 s = 875 ns, and 1023 of them lie between the end of the
    // first byte and the end of the last: 895,125 ns. The tolerance of 2 ns per character is tight
    // enough to reject 11.25 Mbaud, which would need about 889 ns each.
    EXPECT_NEAR(static_cast<double>(span), 1023 * 875.0, 1023 * 2.0) << span;
    std::printf("link: Open frame on the wire %.1f us from first to last byte\n", span / 1000.0);
  });
  EXPECT_NE(log().find("THIS side ready: Cli"), std::string::npos);
  EXPECT_EQ(events.seen, Strings{"sync 1"});
  EXPECT_EQ(peer.chip_pulses, 1);
  // Runs from the falling request line to the moment the peer answers 0xAA. The lower bound of 5
  // ms is the second poll of row 0.
  uint64_t handshake = peer.handshake_ns[0] - peer.pulse_ns[0];
  EXPECT_GE(handshake, 5'000'000u);
  EXPECT_LT(handshake, 10'000'000u);
  std::printf("link: handshake %.2f ms from pulse to 0xAA echo\n", handshake / 1e6);
}

TEST_F(IntercomLinkTest, SendBeforeThePeersOpenWaitsOrReturnsZeroAtTheTimeout) {
  // Static because both the test body and the sender's entry function are captureless lambdas and
  // cannot reach locals.
  static size_t forever_result;
  static bool forever_done;
  run_thread([] {
    Intercom* intercom = start_link();
    IntercomChannel* cli = intercom_channel_open(intercom, IntercomChannelIdCli, cli_rx, nullptr);
    std::vector<uint8_t> data = pattern(10);
    uint32_t start = kova_get_tick();
    // The peer has not opened Cli yet, so the call uses up its whole timeout, exactly 50 ticks,
    // and hands nothing to the link.
    EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), 50), 0u);
    EXPECT_EQ(kova_get_tick() - start, 50u);

    forever_done = false;
    // The endless wait needs a thread of its own, since the body must go on to send the Open that
    // ends it.
    KovaThread* sender = kova_thread_alloc_ex(
        "sender", 4096,
        [](void* c) -> int32_t {
          std::vector<uint8_t> d = pattern(10);
          forever_result = intercom_tx(static_cast<IntercomChannel*>(c), d.data(), d.size(), KovaWaitForever);
          forever_done = true;
          return 0;
        },
        cli);
    kova_thread_start(sender);
    kova_delay_ms(300);
    EXPECT_FALSE(forever_done);
    EXPECT_TRUE(sizes_on(IntercomChannelIdCli).empty());
    peer.send_open(IntercomChannelIdCli);
    EXPECT_TRUE(wait_for([] { return forever_done; }));
    // One frame in total: the send that timed out earlier left nothing queued to follow later.
    EXPECT_TRUE(wait_for([] { return peer.frames_on(IntercomChannelIdCli).size() == 1; }));
    // Joined before it is freed; the result is checked after run_thread, when the sender has
    // ended.
    kova_thread_join(sender);
    kova_thread_free(sender);
  });
  EXPECT_EQ(forever_result, 10u);
  EXPECT_NE(log().find("OTHER side ready: Cli"), std::string::npos);
}

TEST_F(IntercomLinkTest, MessagesSplitIntoFramesOf1019Bytes) {
  struct Row {
    size_t size;
    std::vector<size_t> frames;
  };
  // A frame of 1024 bytes has 3 for the header and 2 for the check, leaving 1019 for data. A
  // message of exactly 1019 or 2038 bytes gets no empty frame at the end, and 3000 splits into
  // 1019 + 1019 + 962.
  static const std::vector<Row> rows = {
      {1019, {1019}}, {1020, {1019, 1}}, {2038, {1019, 1019}}, {3000, {1019, 1019, 962}}};
  run_thread([] {
    IntercomChannel* cli = open_cli();
    size_t seen = 0;
    for (const Row& row : rows) {
      std::vector<uint8_t> data = pattern(row.size, static_cast<uint8_t>(row.size));
      // KovaWaitForever: later chunks wait for the slot of the frame before.
      EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), KovaWaitForever), row.size);
      // The peer keeps the frames of earlier rows, so seen marks where this row's begin.
      ASSERT_TRUE(wait_for([&] { return peer.frames_on(IntercomChannelIdCli).size() == seen + row.frames.size(); }));
      std::vector<uint8_t> joined;
      std::vector<size_t> sizes;
      auto frames = peer.frames_on(IntercomChannelIdCli);
      for (size_t i = seen; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].check_ok);
        sizes.push_back(frames[i].size);
        joined.insert(joined.end(), frames[i].data.begin(), frames[i].data.end());
      }
      EXPECT_EQ(sizes, row.frames) << row.size;
      EXPECT_EQ(joined, data) << row.size;
      seen = frames.size();
    }
  });
}

TEST_F(IntercomLinkTest, ASlotThatDoesNotComeBeforeTheDeadlineEndsTheSendWithTheChunksSoFar) {
  run_thread([] {
    IntercomChannel* cli = open_cli();
    // The first chunk is taken over but cannot leave, so its slot stays busy and the second chunk
    // has to wait for it.
    peer.set_ready(false);  // holds the first frame on the wire
    std::vector<uint8_t> data = pattern(2038);
    uint32_t start = kova_get_tick();
    // The timeout covers the whole message: at 100 ticks the call gives up on the second chunk and
    // reports the first one only. Callers must expect a partial count here.
    EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), 100), 1019u);
    EXPECT_EQ(kova_get_tick() - start, 100u);
    // Released long before the 1000 ms after which a stalled transmission counts as an error,
    // which is why the test ends with no event but the first sync.
    peer.set_ready(true);
    EXPECT_TRUE(wait_for([] { return peer.frames_on(IntercomChannelIdCli).size() == 1; }));
    // Time enough for a second frame to show up if the abandoned chunk had stayed queued.
    kova_delay_ms(50);
    EXPECT_EQ(sizes_on(IntercomChannelIdCli), std::vector<size_t>{1019});
  });
  EXPECT_EQ(events.seen, Strings{"sync 1"});
}

TEST_F(IntercomLinkTest, ReceivedFramesReachTheCallbackAndStrayOnesAreDropped) {
  run_thread([] {
    IntercomChannel* cli = open_cli();
    std::vector<uint8_t> full = pattern(1019);
    // These five frames go out back to back. The full one and the empty one must reach the
    // callback in that order, and the other three must be dropped without disturbing them.
    peer.send_frame(IntercomChannelIdCli, full.data(), full.size());
    peer.send_frame(IntercomChannelIdCli, nullptr, 0);
    peer.send_frame(IntercomChannelIdStatusLights, full.data(), 8);  // opened without a callback
    peer.send_frame(9, full.data(), 8);                              // nobody's channel
    uint8_t bad_channel = 20;
    peer.send_frame(17, &bad_channel, 1);
    ASSERT_TRUE(wait_for([] { return g_received.size() == 2; }));
    EXPECT_EQ(g_received[0], full);
    EXPECT_TRUE(g_received[1].empty());
    kova_delay_ms(20);
    expect_link_works(cli, 7);
  });
  EXPECT_NE(log().find("Dropped frame for channel 3: not open for receiving"), std::string::npos);
  EXPECT_NE(log().find("Dropped frame for channel 9: not open for receiving"), std::string::npos);
  EXPECT_NE(log().find("Dropped Open frame for channel 20"), std::string::npos);
  // Stray frames have a correct check, so they are logged but are no link error: no "sync 0" and
  // no further pulse.
  EXPECT_EQ(events.seen, Strings{"sync 1"});
  EXPECT_EQ(peer.chip_pulses, 1);
}

TEST_F(IntercomLinkTest, NoiseBeforeTheEchoIsDroppedOneBytePerPoll) {
  static uint64_t noisy;
  run_thread([] {
    // Set before start_link, because the peer sends it ahead of its first 0x55 echo.
    peer.noise = {0x00, 0xAA, 0x13};  // an early 0xAA is noise to row 0
    start_link();
    ASSERT_TRUE(wait_for([] { return peer.handshakes == 1; }));
    noisy = peer.handshake_ns[0] - peer.pulse_ns[0];
    // The peer counts the handshake as it sends the 0xAA echo, before this side has read it. The
    // pause lets this side finish and publish.
    kova_delay_ms(200);
  });
  // Without noise row 0 succeeds at its second poll, 5 ms in (see the first
  // test); each noise byte costs one more poll of 5 ms.
  EXPECT_GE(noisy, 20'000'000u);
  // Three noise bytes add three polls: 5 + 3 * 5 = 20 ms. The upper bound leaves no room for a
  // fourth extra poll.
  EXPECT_LT(noisy, 25'000'000u);
  EXPECT_EQ(events.seen, Strings{"sync 1"});
}

TEST_F(IntercomLinkTest, AMissingAaEchoFailsAfterRowOnesSecondAndIsRetriedIn500Ms) {
  run_thread([] {
    // The peer swallows the 0xAA of the first attempt, which therefore runs into row 1's timeout;
    // the second attempt finds a normal peer.
    peer.aa_to_ignore = 1;
    start_link();
    ASSERT_TRUE(wait_for([] { return peer.handshakes == 1; }));
    ASSERT_EQ(peer.chip_pulses, 2);
    // Row 0 about 5 ms, row 1 its own 1000 ms, then the 500 ms pause.
    uint64_t gap = peer.pulse_ns[1] - peer.pulse_ns[0];
    EXPECT_GE(gap, 1'505'000'000u);
    EXPECT_LT(gap, 1'510'000'000u);
    kova_delay_ms(200);
  });
  EXPECT_NE(log().find("Initial sync failed, retrying in 500 ms"), std::string::npos);
  EXPECT_EQ(events.seen, Strings{"sync 1"});  // nothing reported before the first success
}

TEST_F(IntercomLinkTest, ResyncsThePeerAsksForKeepTheChannelsAndPublishInSyncEachTime) {
  run_thread([] {
    // The startup handshake is the first one, so round 0 waits for number 2.
    IntercomChannel* cli = open_cli();
    for (int round = 0; round < 3; ++round) {
      peer.request_resync();
      kova_delay_ms(1);
      peer.request_resync();  // not seen: the pin is re-armed only after success
      ASSERT_TRUE(wait_for([&] { return peer.handshakes == 2 + round; }));
      // Outlasts the 100 ms before the transmit slot opens again. The recheck after it shows that
      // the second request was not kept and served later.
      kova_delay_ms(150);
      EXPECT_EQ(peer.handshakes, 2 + round);
      // The peer's earlier Open still counts after the resync.
      uint32_t start = kova_get_tick();
      expect_link_works(cli, static_cast<uint8_t>(10 + round));
      // No new Open frames are exchanged, so the round trip takes just the frame times; waiting
      // for an Open would show up here.
      EXPECT_LT(kova_get_tick() - start, 20u);
    }
  });
  EXPECT_EQ(events.seen, (Strings{"sync 1", "sync 1", "sync 1", "sync 1"}));
  EXPECT_EQ(peer.chip_pulses, 1);  // this side sends no pulse for the peer's requests
}

TEST_F(IntercomLinkTest, AResyncRequestedWhileAFrameIsInFlightWaitsForItsEnd) {
  run_thread([] {
    IntercomChannel* cli = open_cli();
    peer.set_ready(false);
    std::vector<uint8_t> data = pattern(300);
    // Returns the full size although the frame is stuck, as the link has taken it over. That is
    // the in-flight state the request below has to meet.
    EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), 100), 300u);
    kova_delay_ms(5);
    peer.request_resync();
    kova_delay_ms(50);
    EXPECT_EQ(peer.handshakes, 1);  // postponed
    uint64_t released = kernel_clock_now_ns();
    peer.set_ready(true);
    ASSERT_TRUE(wait_for([] { return peer.handshakes == 2; }));
    // The frame needs 1024 * 875 ns = 896,000 ns once the line is free, so a handshake less than
    // 900,000 ns after the release would have cut into it.
    EXPECT_GT(peer.handshake_ns[1], released + 900'000);  // after the frame's 1024 bytes
    kova_delay_ms(150);
    expect_link_works(cli, 20);
  });
  EXPECT_EQ(events.seen, (Strings{"sync 1", "sync 1"}));
}

TEST_F(IntercomLinkTest, ACorruptedFrameIsReportedThenTheLinkResyncs) {
  run_thread([] {
    IntercomChannel* cli = open_cli();
    std::vector<uint8_t> data = pattern(40);
    // The last argument flips one bit of the check; the status, size and data stay as they should
    // be.
    peer.send_frame(IntercomChannelIdCli, data.data(), data.size(), true);
    ASSERT_TRUE(wait_for([] { return peer.handshakes == 2; }));
    EXPECT_EQ(peer.chip_pulses, 2);  // this side asked
    // The data of a frame with a wrong check must not reach the callback, not even before the
    // resync.
    EXPECT_TRUE(g_received.empty());
    kova_delay_ms(150);
    expect_link_works(cli, 30);
  });
  // The order is part of the contract: subscribers first learn that sync is lost, then the reason,
  // and then that the link is back.
  EXPECT_EQ(events.seen, (Strings{"sync 1", "sync 0", "Corrupted frame received", "sync 1"}));
  EXPECT_NE(log().find("status: 4\r\nsize  : 40\r\ndata  : \r\n"), std::string::npos);
  EXPECT_NE(log().find("Corrupted frame received"), std::string::npos);
}

TEST_F(IntercomLinkTest, AStalledTransmitIsAbortedAndTheLinkResyncsOnceThePeerIsBack) {
  run_thread([] {
    IntercomChannel* cli = open_cli();
    peer.set_ready(false);
    std::vector<uint8_t> lost = pattern(200);
    EXPECT_EQ(intercom_tx(cli, lost.data(), lost.size(), 100), 200u);
    // After 1000 ms the watchdog aborts; the first resync fails while the
    // peer still holds its line (a second later), the retry 500 ms after that
    // finds it back.
    kova_delay_ms(2200);
    EXPECT_EQ(peer.handshakes, 1);
    // At 2200 ms the failed resync (about 2000 ms) is over and the retry (about 2500 ms) is still
    // to come, so the peer is back in time for it.
    peer.set_ready(true);
    std::vector<uint8_t> next = pattern(100, 9);
    // This call starts while the link is out of sync and must last through the retry and the slot
    // delay, hence no timeout.
    EXPECT_EQ(intercom_tx(cli, next.data(), next.size(), KovaWaitForever), 100u);
    EXPECT_EQ(peer.handshakes, 2);
    ASSERT_TRUE(wait_for([] { return peer.frames_on(IntercomChannelIdCli).size() == 1; }));
    EXPECT_EQ(peer.frames_on(IntercomChannelIdCli)[0].data, next);  // the stalled frame is gone
    // One pulse at startup, one for the resync that failed and one for the retry.
    EXPECT_EQ(peer.chip_pulses, 3);
    expect_link_works(cli, 40);
  });
  EXPECT_EQ(events.seen,
            (Strings{"sync 1", "sync 0", "Other side has died", "Externally requested sync failed", "sync 1"}));
}

TEST_F(IntercomLinkTest, WithErrorHandlingDisabledErrorsAreOnlyLoggedAndTheLinkCarriesOn) {
  run_thread([] {
    Intercom* intercom = nullptr;
    IntercomChannel* cli = open_cli(&intercom);
    intercom_error_handling_disable(intercom);
    std::vector<uint8_t> data = pattern(40);
    peer.send_frame(IntercomChannelIdCli, data.data(), data.size(), true);
    // Follows the corrupted frame directly. It can arrive whole because the link stays in frame
    // mode and keeps its place in the byte stream.
    peer.send_frame(IntercomChannelIdCli, data.data(), data.size());
    ASSERT_TRUE(wait_for([] { return g_received.size() == 1; }));
    EXPECT_EQ(g_received[0], data);

    peer.set_ready(false);
    EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), 100), 40u);
    // Longer than the 1000 ms watchdog, so the stall is noticed and logged, yet the transmission
    // is left running.
    kova_delay_ms(1500);
    peer.set_ready(true);  // the transmission ran on and ends now
    ASSERT_TRUE(wait_for([] { return peer.frames_on(IntercomChannelIdCli).size() == 1; }));
    EXPECT_EQ(peer.frames_on(IntercomChannelIdCli)[0].data, data);
    intercom_error_handling_enable(intercom);
    // Runs with error handling enabled again, showing that the ignored errors left no broken state
    // behind. The single handshake and pulse checked below confirm that no resync helped.
    expect_link_works(cli, 50);
  });
  EXPECT_NE(log().find("Intercom error in disabled state: 1"), std::string::npos);
  EXPECT_NE(log().find("Intercom error in disabled state: 2"), std::string::npos);
  EXPECT_EQ(log().find("status: 4\r\n"), std::string::npos);  // no dump
  EXPECT_EQ(events.seen, Strings{"sync 1"});
  EXPECT_EQ(peer.handshakes, 1);
  EXPECT_EQ(peer.chip_pulses, 1);
}

}  // namespace
