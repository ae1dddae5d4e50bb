// Serial ports as a peer at the far end of the wire sees them: the rate the
// dividers give, bytes at their paced times, flow control, line errors and
// DMA blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hal_core_fixture.h"
#include "kova/core/base.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "kova_hal/kova_hal_serial_i.h"

namespace {

using ::testing::ExitedWithCode;

// Drives the serial HAL in a simulated kernel thread and judges it from the far end of a simulated
// wire. The usual path: attach a peer with its own rate, open a port, move bytes by FIFO,
// interrupt or DMA, let simulated time pass, then compare what the peer or the buffer holds. The
// thread bodies are lambdas without captures, so what they share with the test is static or
// global, and the shared receive log, block and counters are reset before use. Misuse runs in a
// child process that must exit with code 86.
class SerialTest : public HalCoreTest {
 protected:
  // Takes the port from the serial control and brings it up.
  static KovaHalSerialHandle* open(KovaHalSerialId id, uint32_t baud_rate) {
    // A port has one owner and a second acquire gives null, so a test opens each port once and
    // keeps it.
    KovaHalSerialHandle* handle = kova_hal_serial_control_acquire(id);
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a function
    // that returns one.
    EXPECT_NE(handle, nullptr);
    kova_hal_serial_init(handle, baud_rate);
    return handle;
  }
  static uint32_t reg(HostPeripheral* usart, HostUsartReg r) { return host_chip_read(usart, r); }
};

TEST_F(SerialTest, DividersFollowTheRateAsThePeerMeasuresIt) {
  struct Row {
    uint32_t rate;
    uint32_t presc;
    bool over8;
    uint32_t brr;
    uint32_t generated;
  };
  // The rows are worked from a 160 MHz clock. For 230,400 the divider is 160,000,000 / 230,400 =
  // 694.4, rounded to 694, and the real rate is 160,000,000 / 694 = 230,547. Above 10,000,000 the
  // divider would fall under 16, so oversampling by 8 doubles the clock: 320,000,000 / 28 =
  // 11,428,571.
  static constexpr Row rows[] = {
      {230'400, 0, false, 694, 230'547},
      {115'200, 0, false, 1389, 115'190},
      {11'250'000, 0, true, (28 & 0xFFF0) | ((28 & 0xF) >> 1), 11'428'571},
      {20'000'000, 0, true, 16, 20'000'000},
      {10'000'000, 0, false, 16, 10'000'000},
      {10, 11, false, 62'500, 10},  // q 16,000,000, d 244: the 256 divider
  };
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 230'400);
    // One open port takes the rates in turn, so a row also shows that the settings of the row
    // before are replaced: 10,000,000 must drop the OVER8 bit that 20,000,000 set.
    for (const Row& row : rows) {
      kova_hal_serial_set_baud_rate(h, row.rate);
      EXPECT_EQ(reg(&host_chip_usart2, HostUsartPresc), row.presc) << row.rate;
      EXPECT_EQ((reg(&host_chip_usart2, HostUsartCr1) & kUsartCr1Over8) != 0, row.over8) << row.rate;
      // With oversampling by 8 the low four bits of the divider are stored shifted right by one:
      // 28 is 0x1C, so the register holds 0x10 | (0xC >> 1) = 0x16.
      EXPECT_EQ(reg(&host_chip_usart2, HostUsartBrr), row.brr) << row.rate;
      EXPECT_EQ(host_chip_serial_chip_baud_rate(HostSerialUsart2), row.generated) << row.rate;
      // The getter reports the rate generated, not the one asked for: 230,547 after 230,400.
      EXPECT_EQ(kova_hal_serial_get_baud_rate(h), row.generated) << row.rate;
    }
  });
}

TEST_F(SerialTest, RatesOutsideTenToTwentyMillionAreRefused) {
  // The question is answered without a handle, and both ends of the range count as supported.
  EXPECT_TRUE(kova_hal_serial_is_baud_rate_supported(nullptr, 10));
  EXPECT_TRUE(kova_hal_serial_is_baud_rate_supported(nullptr, 20'000'000));
  for (uint32_t rate : {9u, 20'000'001u}) {
    // The statement runs in a child process. The loop variable goes through a static because the
    // thread body captures nothing.
    EXPECT_EXIT(
        {
          log_to_stderr();
          static uint32_t bad;
          bad = rate;
          run_thread([] { kova_hal_serial_set_baud_rate(open(KovaHalSerialIdUsart2, 9600), bad); });
        },
        ExitedWithCode(86), "kova_check failed");
  }
}

// Five bytes fit the FIFO, so the transmit call returns before even one frame has passed, and the
// wait for completion spans the wire time. Byte i ends i + 1 frames after the start: at 43,375 ns
// a frame, the fifth is due at 216,875 ns.
TEST_F(SerialTest, BytesReachThePeerOneFrameTimeApartAndTxWaitCompleteMeansTheyArrived) {
  static WirePeer peer;
  peer.attach(HostSerialUsart2, host_serial_line_8n1(230'400));
  static uint64_t start, returned, completed;
  static size_t had_at_completion;
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 230'400);
    start = kernel_clock_now_ns();
    EXPECT_EQ(kova_hal_serial_tx(h, reinterpret_cast<const uint8_t*>("hello"), 5, 1000), 5u);
    returned = kernel_clock_now_ns();
    EXPECT_TRUE(kova_hal_serial_tx_wait_complete(h, 1000));
    completed = kernel_clock_now_ns();
    // Counted inside the thread, right after the wait. Counted later, bytes that arrived in the
    // meantime would hide a wait that returned too early.
    had_at_completion = peer.got.size();
  });
  EXPECT_EQ(peer.text(), "hello");
  EXPECT_EQ(had_at_completion, 5u);
  // Uses the generated rate, as the chip's own clock paces its transmitter, not the 230,400 the
  // peer listens at.
  constexpr uint64_t kFrameNs = 10ull * 1'000'000'000 / 230'547;  // start, 8 data, stop
  EXPECT_LT(returned - start, kFrameNs);                          // into the FIFO at once
  for (size_t i = 0; i < peer.got.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(peer.got[i].at_ns - start), static_cast<double>((i + 1) * kFrameNs), 2000.0) << i;
    EXPECT_EQ(peer.got[i].errors, 0);
  }
  EXPECT_GE(completed, peer.got.back().at_ns);
}

// The chip sends each bit in half the time the peer allows for it. Two characters still show up at
// the peer, but the first is marked as badly framed.
TEST_F(SerialTest, APeerListeningAtAnotherRateSeesFramingErrors) {
  static WirePeer peer;
  peer.attach(HostSerialUsart2, host_serial_line_8n1(115'200));
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 230'400);
    kova_hal_serial_tx(h, reinterpret_cast<const uint8_t*>("ab"), 2, 1000);
    kova_hal_serial_tx_wait_complete(h, 1000);
  });
  // Ends the test here if a byte is missing, since the next line indexes the list.
  ASSERT_EQ(peer.got.size(), 2u);
  EXPECT_EQ(peer.got[0].errors, HostSerialFramingError);
}

TEST_F(SerialTest, NothingLeavesWhileTheTxPinIsNotRouted) {
  static WirePeer peer;
  peer.attach(HostSerialUsart2, host_serial_line_8n1(230'400));
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 230'400);
    kova_hal_serial_set_transfer_direction(h, KovaHalSerialDirectionRx);
    // The receive-only direction is set first, then TE is forced on by hand, so the unrouted pin
    // is what has to keep the bytes in.
    host_chip_set_bits(&host_chip_usart2, HostUsartCr1, kUsartCr1Te);  // transmitter on, pin analog
    kova_hal_serial_tx(h, reinterpret_cast<const uint8_t*>("lost"), 4, 1000);
    // Four frames at 230,400 baud last about 0.17 ms, so 5 ms would have been ample for them to
    // get out.
    kova_delay_ms(5);
  });
  EXPECT_TRUE(peer.got.empty());
}

// Events gets one entry per callback, so its size also tells how often the interrupt called. Data
// gathers the bytes read in those calls.
struct RxLog {
  std::vector<uint8_t> events;
  std::string data;
};
RxLog g_rx;

// The test's records of what an interrupt saw are host memory: firmware
// may not allocate in an interrupt.
void rx_callback(KovaHalSerialHandle* handle, KovaHalSerialRxEvent events, void*) {
  // Must exist before the first push_back, and lasts to the end of the callback, so the appends to
  // both containers run under it.
  HostContext host;
  g_rx.events.push_back(events);
  while (kova_hal_serial_rx_available(handle)) g_rx.data.push_back(static_cast<char>(kova_hal_serial_rx(handle)));
}

TEST_F(SerialTest, LineErrorsReachTheReceiveCallbackAsEvents) {
  g_rx = RxLog{};
  static WirePeer peer;
  peer.attach(HostSerialUsart2, host_serial_line_8n1(230'400));
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 230'400);
    kova_hal_serial_set_callback(h, nullptr, rx_callback, nullptr);
    kova_hal_serial_async_rx_start(h, true);
    struct Row {
      uint8_t faults;
      uint8_t events;
    };
    // A byte with a line error is still a byte: the expected value has the data event beside the
    // error event, both in a single callback.
    static constexpr Row rows[] = {
        {0, KovaHalSerialRxEventData},
        {HostSerialNoise, KovaHalSerialRxEventData | KovaHalSerialRxEventNoiseError},
        {HostSerialFramingError, KovaHalSerialRxEventData | KovaHalSerialRxEventFrameError},
        {HostSerialNoise | HostSerialFramingError, KovaHalSerialRxEventData | 12},
        {HostSerialParityError, KovaHalSerialRxEventData | KovaHalSerialRxEventParityError},
    };
    for (const Row& row : rows) {
      // Clears only the events. The data is kept across the rows, and the five x at the end show
      // that faulty bytes were handed over too.
      g_rx.events.clear();
      uint8_t byte = 'x';
      host_chip_serial_send(HostSerialUsart2, &byte, 1, row.faults);
      // 1 ms is about 23 frame times at this rate, enough for the one byte and its interrupt.
      kova_delay_ms(1);
      EXPECT_EQ(g_rx.events, std::vector<uint8_t>{row.events}) << int(row.faults);
    }
    kova_hal_serial_async_rx_stop(h);
  });
  EXPECT_EQ(g_rx.data, "xxxxx");
}

// The peer withholds its ready signal, so the numbers show the FIFO alone. Of 32 bytes the first
// call takes 8 at once, the second finds no room before its timeout and takes 0, and the wait for
// completion runs out because nothing leaves.
TEST_F(SerialTest, ATransmitterHeldByCtsFillsOnlyItsFifo) {
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_hw_flow_control(h, KovaHalSerialHwFlowControlRtsCts);
    HostSerialLine line = host_serial_line_8n1(11'250'000, true);
    host_chip_serial_attach(HostSerialUsart1, &line, HostSerialPeer{});
    host_chip_serial_set_ready(HostSerialUsart1, false);
    uint8_t data[32] = {};
    EXPECT_EQ(kova_hal_serial_tx(h, data, sizeof data, 0), 8u);
    EXPECT_EQ(kova_hal_serial_tx(h, data, sizeof data, 2), 0u);
    EXPECT_FALSE(kova_hal_serial_tx_wait_complete(h, 1));
  });
}

TEST_F(SerialTest, WithFlowControlBothWaysNothingIsLost) {
  static WirePeer peer;
  peer.attach(HostSerialUsart1, host_serial_line_8n1(11'250'000, true));
  static std::string got;
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_hw_flow_control(h, KovaHalSerialHwFlowControlRtsCts);
    const char* text = "twenty bytes of data";
    host_chip_serial_send(HostSerialUsart1, reinterpret_cast<const uint8_t*>(text), 20);
    // Twenty frames need under 0.02 ms, yet nothing is read for 2 ms: the pause makes the FIFO
    // fill up and the flow control act.
    kova_delay_ms(2);
    // Eight wait in the FIFO; the peer holds the rest back.
    EXPECT_FALSE(host_chip_serial_chip_ready(HostSerialUsart1));
    EXPECT_EQ(host_chip_serial_send_pending(HostSerialUsart1), 12u);
    // Each read frees a place in the FIFO, so the chip can signal ready again and the 12 bytes
    // held by the peer follow while the loop polls.
    while (got.size() < 20) {
      if (kova_hal_serial_rx_available(h)) got.push_back(static_cast<char>(kova_hal_serial_rx(h)));
    }
    EXPECT_EQ(kova_hal_serial_tx(h, reinterpret_cast<const uint8_t*>(text), 20, 100), 20u);
    EXPECT_TRUE(kova_hal_serial_tx_wait_complete(h, 100));
  });
  EXPECT_EQ(got, "twenty bytes of data");
  EXPECT_EQ(host_chip_serial_counters(HostSerialUsart1).chip_overruns, 0u);
  EXPECT_EQ(peer.text(), "twenty bytes of data");
}

TEST_F(SerialTest, FlowControlOnAPortWithoutRtsAndCtsPinsDoesNothing) {
  run_thread([] {
    for (KovaHalSerialId id : {KovaHalSerialIdUsart2, KovaHalSerialIdUsart6}) {
      KovaHalSerialHandle* h = open(id, 230'400);
      // The request is accepted quietly. It must leave both enable bits clear, and not stop the
      // system as an invalid mode does.
      kova_hal_serial_set_hw_flow_control(h, KovaHalSerialHwFlowControlRtsCts);
      // The register block comes from the HAL's own table by port id, so the check looks at the
      // port just opened.
      HostPeripheral* usart = kova_hal_serial_resources[id].periph;
      EXPECT_EQ(reg(usart, HostUsartCr3) & (kUsartCr3RtsE | kUsartCr3CtsE), 0u);
    }
  });
}

constexpr size_t kBlock = 1024;
// Receive buffer of the DMA tests, global so that the thread bodies reach it and it outlives them.
uint8_t g_block[kBlock];
// One time stamp per data event: the size tells how many times a block ended, the value when it
// did.
std::vector<uint64_t> g_block_done;
int g_tx_done;

// Needs HostContext because push_back may allocate. Events without the data bit are left out, so
// they do not count as the end of a block.
void dma_rx_callback(KovaHalSerialHandle*, KovaHalSerialRxEvent events, void*) {
  HostContext host;
  if (events & KovaHalSerialRxEventData) g_block_done.push_back(kernel_clock_now_ns());
}
// Only counts and has no container to grow, so it does without HostContext.
void dma_tx_callback(KovaHalSerialHandle*, KovaHalSerialTxEvent event, void*) {
  if (event == KovaHalSerialTxEventComplete) ++g_tx_done;
}

TEST_F(SerialTest, ADmaReceiveBlockEndsOnceAfterItsLastByte) {
  g_block_done.clear();
  std::memset(g_block, 0, kBlock);
  static WirePeer peer;
  peer.attach(HostSerialUsart1, host_serial_line_8n1(11'250'000));
  static std::vector<uint8_t> sent(kBlock);
  // The step of 7 is odd, so the low byte runs through all 256 values before it repeats, and a
  // lost or doubled byte shows as a shift.
  for (size_t i = 0; i < kBlock; ++i) sent[i] = static_cast<uint8_t>(i * 7);
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_callback(h, nullptr, dma_rx_callback, nullptr);
    kova_hal_serial_dma_rx_start(h, g_block, kBlock);
    // All but the last byte. 1,023 frames of about 889 ns take 0.91 ms, so the 2 ms delay leaves
    // the line idle for a while with one byte still to come.
    host_chip_serial_send(HostSerialUsart1, sent.data(), kBlock - 1);
    kova_delay_ms(2);
    // Neither the half-way point nor the idle line may raise a data event; the last byte has to do
    // it.
    EXPECT_TRUE(g_block_done.empty());
    host_chip_serial_send(HostSerialUsart1, &sent[kBlock - 1], 1);
    kova_delay_ms(1);
    EXPECT_EQ(g_block_done.size(), 1u);
    kova_hal_serial_dma_rx_stop(h);
  });
  EXPECT_EQ(std::vector<uint8_t>(g_block, g_block + kBlock), sent);
}

TEST_F(SerialTest, ADmaTransmitBlockReachesThePeerAndReportsCompletionOnce) {
  g_tx_done = 0;
  static WirePeer peer;
  peer.attach(HostSerialUsart1, host_serial_line_8n1(11'250'000));
  static std::vector<uint8_t> frame(300);
  // Counts down and wraps: byte 255 is 0 and byte 256 is 255 again.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(255 - i);
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_callback(h, dma_tx_callback, nullptr, nullptr);
    kova_hal_serial_dma_tx(h, frame.data(), frame.size());
    // The 300 frames take about 0.26 ms to leave. The DMA reads from the vector during that time,
    // so its contents must stay in place and unchanged.
    kova_delay_ms(2);
  });
  EXPECT_EQ(g_tx_done, 1);
  ASSERT_EQ(peer.got.size(), frame.size());
  for (size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(peer.got[i].value, frame[i]);
}

// Full duplex, as the co-processor link runs: each direction's block
// arrives whole while the other moves.
TEST_F(SerialTest, DmaBlocksBothWaysAtOnceArriveWhole) {
  g_block_done.clear();
  g_tx_done = 0;
  std::memset(g_block, 0, kBlock);
  static WirePeer peer;
  peer.attach(HostSerialUsart1, host_serial_line_8n1(11'250'000, true));
  static std::vector<uint8_t> in(kBlock), out(kBlock);
  // The two directions get different steps and offsets, so a byte that ended up in the wrong one
  // would not match.
  for (size_t i = 0; i < kBlock; ++i) {
    in[i] = static_cast<uint8_t>(i * 7 + 1);
    out[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_hw_flow_control(h, KovaHalSerialHwFlowControlRtsCts);
    kova_hal_serial_set_callback(h, dma_tx_callback, dma_rx_callback, nullptr);
    // The receive channel is armed before the peer starts, so that the block is filled from the
    // first byte on.
    kova_hal_serial_dma_rx_start(h, g_block, kBlock);
    host_chip_serial_send(HostSerialUsart1, in.data(), kBlock);
    kova_hal_serial_dma_tx(h, out.data(), kBlock);
    kova_delay_ms(3);
    kova_hal_serial_dma_rx_stop(h);
  });
  EXPECT_EQ(g_tx_done, 1);
  EXPECT_EQ(g_block_done.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(g_block, g_block + kBlock), in);
  ASSERT_EQ(peer.got.size(), kBlock);
  for (size_t i = 0; i < kBlock; ++i) EXPECT_EQ(peer.got[i].value, out[i]) << i;
}

// A peer that only stores the bytes of a frame before its last, as the
// co-processor does: the wire may hand them over late, in one clock entry.
struct FramePeer {
  static constexpr size_t kFrame = 1024;
  std::vector<WirePeer::Char> got;
  void attach(HostSerialPort port, HostSerialLine line) {
    // The wire calls back through plain functions with this object as their context, so the object
    // must outlive the attachment. The test keeps it static for that.
    host_chip_serial_attach(port, &line, HostSerialPeer{receive, this, quiet});
  }
  static void receive(void* context, uint16_t value, uint8_t errors) {
    // The stamp is the time of the hand-over, which can be later than the byte's end on the wire.
    // That is why the test checks only the time of the last byte.
    static_cast<FramePeer*>(context)->got.push_back(WirePeer::Char{kernel_clock_now_ns(), value, errors});
  }
  // How many of the coming bytes will merely be stored. With none received it gives 1,023; with
  // 1,023 received it gives 0, so the frame's last byte is delivered at its own time; with 1,024
  // the next frame starts at 1,023 again.
  static size_t quiet(void* context) { return kFrame - 1 - static_cast<FramePeer*>(context)->got.size() % kFrame; }
};

// The channel running on a request line, as firmware would find it.
HostPeripheral* running_channel(uint32_t request) {
  for (uint8_t c = 0; c < kHostGpdmaChannels; ++c) {
    HostPeripheral* regs = host_chip_gpdma1_channel(c);
    // The enable bit is tested too, because a stopped channel may still hold the same request
    // number. The request is compared in place, without a shift.
    if ((host_chip_read(regs, HostDmaCcr) & kDmaCcrEn) &&
        (host_chip_read(regs, HostDmaCtr2) & kDmaCtr2ReqSelMask) == request) {
      return regs;
    }
  }
  return nullptr;
}

// Blocks both ways move in a few clock entries, not one per byte, and
// whatever firmware reads on the way (the channel's count, the bytes it
// wrote) and every flag and last byte come at the time each byte ends.
TEST_F(SerialTest, DmaBlocksMoveInAFewClockEntriesWithEveryByteOnTime) {
  constexpr uint32_t kBaud = 921'600;
  // Ten bit times in whole nanoseconds: 10,000,000,000 / 921,600 = 10,850. The ull suffix matters,
  // as the product does not fit 32 bits.
  constexpr uint64_t kPeerFrameNs = 20ull * 500'000'000 / kBaud;
  g_block_done.clear();
  g_tx_done = 0;
  std::memset(g_block, 0, kBlock);
  static FramePeer peer;
  // attach() does not empty the list and quiet() counts from its size, so leftover bytes would
  // move the end of the frame.
  peer.got.clear();
  peer.attach(HostSerialUsart1, host_serial_line_8n1(kBaud, true));
  static std::vector<uint8_t> in(kBlock), out(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    in[i] = static_cast<uint8_t>(i * 7 + 1);
    out[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  static uint64_t sent_at, read_at, chip_frame_ns;
  static uint32_t left;
  static bool stored;
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, kBaud);
    // The chip's divider cannot hit the nominal rate exactly, so the bytes it sends are timed by
    // this frame and those it receives by kPeerFrameNs.
    chip_frame_ns = 20ull * 500'000'000 / host_chip_serial_chip_baud_rate(HostSerialUsart1);
    kova_hal_serial_set_hw_flow_control(h, KovaHalSerialHwFlowControlRtsCts);
    kova_hal_serial_set_callback(h, dma_tx_callback, dma_rx_callback, nullptr);
    kova_hal_serial_dma_rx_start(h, g_block, kBlock);
    sent_at = kernel_clock_now_ns();
    host_chip_serial_send(HostSerialUsart1, in.data(), kBlock);
    kova_hal_serial_dma_tx(h, out.data(), kBlock);
    // 4 ms is about 368 of the 1,024 frames, so the registers are read in mid-block. The 10 ms
    // further down carry both directions past their end, near 11.1 ms.
    kova_delay_ms(4);
    HostPeripheral* rx = running_channel(kova_hal_serial_resources[KovaHalSerialIdUsart1].rx_dma_request);
    ASSERT_NE(rx, nullptr);
    // The low 16 bits count the bytes the channel still has to move, so kBlock - left is the
    // number already written.
    left = host_chip_read(rx, HostDmaCbr1) & 0xFFFF;
    read_at = kernel_clock_now_ns();
    // Compares as many bytes as the count says are written, so a count that runs ahead of the data
    // in memory is noticed.
    stored = std::equal(in.begin(), in.begin() + (kBlock - left), g_block);
    kova_delay_ms(10);
    kova_hal_serial_dma_rx_stop(h);
  });
  const uint64_t arrived = (read_at - sent_at) / kPeerFrameNs;
  // Fails if the look came too late, when the block was over and the count would prove nothing
  // about bytes on the way.
  ASSERT_LT(arrived, kBlock);
  // One byte either way allows for the one on the wire when the count was read.
  EXPECT_NEAR(static_cast<double>(kBlock - left), static_cast<double>(arrived), 1.0);
  EXPECT_TRUE(stored);
  ASSERT_EQ(g_block_done.size(), 1u);
  // The end must fall within one frame time after the last byte: from 1,024 x 10,850 = 11,110,400
  // ns up to 11,121,250 ns after the sending began.
  EXPECT_GE(g_block_done[0] - sent_at, kBlock * kPeerFrameNs);
  EXPECT_LT(g_block_done[0] - sent_at, (kBlock + 1) * kPeerFrameNs);
  EXPECT_EQ(std::vector<uint8_t>(g_block, g_block + kBlock), in);
  EXPECT_EQ(g_tx_done, 1);
  ASSERT_EQ(peer.got.size(), kBlock);
  for (size_t i = 0; i < kBlock; ++i) EXPECT_EQ(peer.got[i].value, out[i]) << i;
  EXPECT_GE(peer.got.back().at_ns - sent_at, kBlock * chip_frame_ns);
  EXPECT_LT(peer.got.back().at_ns - sent_at, (kBlock + 1) * chip_frame_ns);
  const HostSerialCounters counters = host_chip_serial_counters(HostSerialUsart1);
  EXPECT_EQ(counters.to_chip, kBlock);
  EXPECT_EQ(counters.to_peer, kBlock);
  // 2,048 bytes crossed the wire in the two directions, so a limit of ten rules out an entry per
  // byte.
  EXPECT_LE(counters.clock_entries, 10u);
}

// A block whose bytes come in two runs, the second starting next to its
// half-transfer point or its end, still arrives whole and ends once.
TEST_F(SerialTest, ADmaReceiveBlockInTwoRunsArrivesWhole) {
  // The first run has 1, 510, 511, 512 or 1,022 bytes. After 511 the very next byte completes the
  // first half; after 1,022 two bytes are left.
  static constexpr size_t kSplits[] = {1, kBlock / 2 - 2, kBlock / 2 - 1, kBlock / 2, kBlock - 2};
  static std::vector<uint8_t> sent(kBlock);
  for (size_t i = 0; i < kBlock; ++i) sent[i] = static_cast<uint8_t>(i * 11 + 3);
  static WirePeer peer;
  peer.attach(HostSerialUsart1, host_serial_line_8n1(11'250'000));
  static std::vector<std::vector<uint8_t>> got;
  static std::vector<size_t> ends;
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart1, 11'250'000);
    kova_hal_serial_set_callback(h, nullptr, dma_rx_callback, nullptr);
    for (size_t split : kSplits) {
      g_block_done.clear();
      // The runs all send the same data, so without the zeroing, bytes left from the previous pass
      // could be taken for newly received ones.
      std::memset(g_block, 0, kBlock);
      kova_hal_serial_dma_rx_start(h, g_block, kBlock);
      host_chip_serial_send(HostSerialUsart1, sent.data(), split);
      kova_delay_ms(2);
      host_chip_serial_send(HostSerialUsart1, sent.data() + split, kBlock - split);
      kova_delay_ms(2);
      got.emplace_back(g_block, g_block + kBlock);
      ends.push_back(g_block_done.size());
      kova_hal_serial_dma_rx_stop(h);
    }
  });
  ASSERT_EQ(got.size(), std::size(kSplits));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], sent) << kSplits[i];
    EXPECT_EQ(ends[i], 1u) << kSplits[i];
  }
}

TEST_F(SerialTest, AutoBaudSucceedsOnlyWhenTheRateWasMeasured) {
  static bool timed_out, measured;
  static uint32_t rate;
  static WirePeer peer;
  peer.attach(HostSerialUsart2, host_serial_line_8n1(921'600));
  run_thread([] {
    KovaHalSerialHandle* h = open(KovaHalSerialIdUsart2, 115'200);
    // The line is silent, so this attempt has to run into its timeout and report failure.
    timed_out = kova_hal_serial_set_auto_baud_rate(h, KovaHalSerialAutoBaudRateMode0x55Frame, 20);
    // Turns detection off after the failed attempt, so the next call sets it up from the off
    // state.
    host_chip_clear_bits(&host_chip_usart2, HostUsartCr2, kUsartCr2AbrEn);
    uint8_t leader = 0x55;
    // 0x55 goes out lowest bit first as 1, 0, 1, 0 and so on, so with the start and stop bits the
    // line changes at every bit. It is sent before the call because the call itself waits for the
    // measurement.
    host_chip_serial_send(HostSerialUsart2, &leader, 1);
    measured = kova_hal_serial_set_auto_baud_rate(h, KovaHalSerialAutoBaudRateMode0x55Frame, 1000);
    rate = kova_hal_serial_get_baud_rate(h);
  });
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(measured);
  // The rate comes from a measurement, so 1 percent, or 9,216 baud, is allowed either way.
  EXPECT_NEAR(rate, 921'600, 921'600 * 0.01);
}

TEST_F(SerialTest, MisuseStopsTheSystemWithItsOwnMessage) {
  struct Row {
    void (*call)(KovaHalSerialHandle*);
    const char* message;
  };
  // Lambdas without captures turn into plain function pointers, so a row can carry its own call.
  // The casts build enum values the setters must reject. Another row calls init on a port that is
  // already up, which is refused as well.
  static const Row rows[] = {
      {[](KovaHalSerialHandle* h) {
         kova_hal_serial_set_config(h, static_cast<KovaHalSerialConfigDataBits>(3), KovaHalSerialConfigParityNone,
                                    KovaHalSerialConfigStopBits_1);
       },
       "Serial: Invalid data bits"},
      {[](KovaHalSerialHandle* h) {
         kova_hal_serial_set_config(h, KovaHalSerialConfigDataBits8, static_cast<KovaHalSerialConfigParity>(3),
                                    KovaHalSerialConfigStopBits_1);
       },
       "Serial: Invalid parity"},
      {[](KovaHalSerialHandle* h) {
         kova_hal_serial_set_config(h, KovaHalSerialConfigDataBits8, KovaHalSerialConfigParityNone,
                                    static_cast<KovaHalSerialConfigStopBits>(4));
       },
       "Serial: Invalid stop bits"},
      {[](KovaHalSerialHandle* h) {
         kova_hal_serial_set_transfer_direction(h, static_cast<KovaHalSerialDirection>(4));
       },
       "Serial: Invalid transfer direction"},
      {[](KovaHalSerialHandle* h) {
         kova_hal_serial_set_hw_flow_control(h, static_cast<KovaHalSerialHwFlowControl>(4));
       },
       "Fatal Error"},
      {[](KovaHalSerialHandle*) { kova_hal_serial_suspend(nullptr); }, "Serial: handle is NULL"},
      {[](KovaHalSerialHandle* h) { kova_hal_serial_init(h, 9600); }, "kova_check failed"},
      {[](KovaHalSerialHandle* h) {
         // One more than the 65,535 bytes a 16-bit block count can hold. Being static keeps the 64
         // KiB off the thread's stack.
         static uint8_t big[65536];
         kova_hal_serial_dma_tx(h, big, sizeof big);
       },
       "kova_check failed"},
  };
  for (const Row& row : rows) {
    // The thread body captures nothing, so it reaches the row through this static pointer, set
    // before the child process starts.
    static const Row* current;
    current = &row;
    EXPECT_EXIT(
        {
          log_to_stderr();
          run_thread([] { current->call(open(KovaHalSerialIdUsart2, 9600)); });
        },
        ExitedWithCode(86), row.message);
  }
  // Acquired but not initialized: owning a port is not enough to use it.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { kova_hal_serial_is_enabled(kova_hal_serial_control_acquire(KovaHalSerialIdUsart3)); });
      },
      ExitedWithCode(86), "Serial: handle is not initialized");
  // A handle built by hand with an id that names no port. The call needs no thread around it, as
  // the id is refused first.
  static KovaHalSerialHandle bad = {KovaHalSerialIdMax, false};
  EXPECT_EXIT((log_to_stderr(), kova_hal_serial_init(&bad, 9600)), ExitedWithCode(86), "Invalid serial id");
}

// The first deinit comes before any init and the last one after another deinit, and both must
// simply return. The init and deinit between them show that the port still comes up afterwards and
// gives its clock back.
TEST_F(SerialTest, DeinitOfAPortThatIsNotUpDoesNothing) {
  run_thread([] {
    KovaHalSerialHandle* h = kova_hal_serial_control_acquire(KovaHalSerialIdUsart3);
    kova_hal_serial_deinit(h);
    kova_hal_serial_init(h, 9600);
    kova_hal_serial_deinit(h);
    kova_hal_serial_deinit(h);
    EXPECT_EQ(host_chip_read(&host_chip_rcc, HostRccApb1Enr1) & (1u << 18), 0u);  // clock off again
  });
}

}  // namespace
