// The SAI audio output against the simulated SAI1, its GPDMA channel and the
// board's amplifier, in virtual time: the divider, the circular buffer, the
// half and complete events at their device times, start and stop.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "board/host_board.h"
#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_sai.h"

namespace {

using ::testing::ExitedWithCode;

constexpr uint64_t kFrameNs = 22'400;  // 256 x 14 / 160 MHz
constexpr uint32_t kFifo = 8;          // samples the channel moves ahead of the frames

struct Heard {
  std::mutex m;
  std::vector<int16_t> samples;
  std::vector<uint32_t> rates;
};
Heard heard;

void listen(std::span<const int16_t> samples, uint32_t rate_hz, void*) {
  std::lock_guard lock(heard.m);
  heard.samples.insert(heard.samples.end(), samples.begin(), samples.end());
  heard.rates.push_back(rate_hz);
}

struct Event {
  KovaHalSaiEvent event;
  uint64_t at_ns;
};
// Filled in the interrupt, which must not allocate.
Event events[64];
size_t event_count;

void note(KovaHalSaiEvent event, void*) {
  if (event_count < std::size(events)) events[event_count++] = {event, kernel_clock_now_ns()};
}

class SaiTest : public HalCoreTest {
 protected:
  void SetUp() override {
    HalCoreTest::SetUp();
    event_count = 0;
    {
      // Not held across the model's lock: the sink takes it under that one.
      std::lock_guard lock(heard.m);
      heard.samples.clear();
      heard.rates.clear();
    }
    ns4168_model_set_sink(host_board_amplifier(), listen, nullptr);
  }
  void TearDown() override {
    ns4168_model_set_sink(host_board_amplifier(), nullptr, nullptr);
    if (HasFailure()) std::cerr << log();
    HalCoreTest::TearDown();
  }
  static std::vector<int16_t> samples() {
    std::lock_guard lock(heard.m);
    return heard.samples;
  }
};

std::vector<int16_t> ramp(size_t n, int16_t first = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
  return v;
}

}  // namespace

TEST(SaiDivider, RoundsUpOnlyWhenTheLastDigitIsNine) {
  EXPECT_EQ(kova_hal_sai_mckdiv(160'000'000), 14u);  // t = 141
  EXPECT_EQ(kova_hal_sai_mckdiv(168'215'040), 15u);  // t = 149
  EXPECT_EQ(kova_hal_sai_mckdiv(167'086'080), 14u);  // t = 148
}

TEST_F(SaiTest, InitLogsTheDividerAndTheRealRate) {
  EXPECT_NE(log().find("mckdiv: 14, real_freq: 44642"), std::string::npos);
  EXPECT_NE(log().find("error: 1.23%"), std::string::npos);
  EXPECT_NE(log().find("kova_hal_sai_init done"), std::string::npos);
}

TEST_F(SaiTest, TheBufferDepthCountsSamples) {
  static int16_t buffer[1024];
  kova_hal_sai_set_buffer(buffer, 1024);
  EXPECT_EQ(kova_hal_sai.dma_data_size, 2048u);
  EXPECT_EQ(kova_hal_sai.dma_data_ptr, reinterpret_cast<uintptr_t>(buffer));
}

// The channel moves each half into the FIFO eight frames before they play:
// half of 1024 samples has left after frame 503, all of it after 1015, and
// so on every 512 frames, 11.4688 ms apart.
TEST_F(SaiTest, HalfAndCompleteEventsComeAtTheirDeviceTimes) {
  static std::vector<int16_t> buffer = ramp(1024);
  static uint64_t started;
  run_thread([] {
    kova_hal_sai_set_buffer(buffer.data(), buffer.size());
    kova_hal_sai_set_callback(note, nullptr);
    kova_hal_sai_start();
    started = kernel_clock_now_ns();
    kova_delay_ms(60);
    kova_hal_sai_stop();
  });
  ASSERT_GE(event_count, 5u);
  for (size_t i = 0; i < event_count; ++i) {
    EXPECT_EQ(events[i].event, i % 2 == 0 ? KovaHalSaiEventHalfTransfer : KovaHalSaiEventTransferComplete) << i;
    if (i > 0) {
      EXPECT_EQ(events[i].at_ns - events[i - 1].at_ns, 512 * kFrameNs) << i;
    }
  }
  // The block is enabled a few register accesses before the start returns.
  const uint64_t first = events[0].at_ns;
  EXPECT_LE(first, started + (512 - kFifo - 1) * kFrameNs);
  EXPECT_GT(first + 2'000, started + (512 - kFifo - 1) * kFrameNs);
}

TEST_F(SaiTest, TheAmplifierHearsTheBufferOverAndOverAt44642FramesASecond) {
  static std::vector<int16_t> buffer = ramp(1024, -500);
  static uint64_t played_ns;
  run_thread([] {
    kova_hal_sai_set_buffer(buffer.data(), buffer.size());
    kova_hal_sai_start();
    const uint64_t started = kernel_clock_now_ns();
    EXPECT_EQ(ns4168_model_mode(host_board_amplifier()), 4);  // the 65 Hz high-pass mode's pulse count
    kova_delay_ms(1000);
    played_ns = kernel_clock_now_ns() - started;
    kova_hal_sai_stop();
  });
  std::vector<int16_t> got = samples();
  // Frames reach the amplifier in batches of up to 64: the last may be
  // under way at the stop.
  const double frames = static_cast<double>(played_ns) / kFrameNs;
  EXPECT_NEAR(static_cast<double>(got.size()), frames, 64);
  EXPECT_NEAR(frames, 44'642, 50);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], buffer[i % buffer.size()]) << i;
  std::lock_guard lock(heard.m);
  for (uint32_t rate : heard.rates) EXPECT_EQ(rate, 44'642u);
}

TEST_F(SaiTest, AStopLeavesTheChannelIdleAndTheAmplifierOffAndAStartPlaysFromTheStart) {
  static std::vector<int16_t> buffer = ramp(2048, 100);
  static size_t first_run;
  run_thread([] {
    kova_hal_sai_set_buffer(buffer.data(), buffer.size());
    kova_hal_sai_start();
    kova_delay_ms(30);
    kova_hal_sai_stop();
    kova_delay_ms(1);  // the amplifier shuts down after 100 us low
    EXPECT_EQ(ns4168_model_mode(host_board_amplifier()), 0);
    HostPeripheral* channel = host_chip_gpdma1_channel(static_cast<uint8_t>(kova_hal_sai.dma_channel));
    EXPECT_TRUE(host_chip_read(channel, HostDmaCsr) & kDmaCsrIdleF);
    EXPECT_FALSE(host_chip_read(channel, HostDmaCcr) & kDmaCcrEn);
    first_run = samples().size();
    kova_delay_ms(100);
    EXPECT_EQ(samples().size(), first_run);  // nothing plays while stopped
    kova_hal_sai_start();
    kova_delay_ms(10);
    kova_hal_sai_stop();
  });
  std::vector<int16_t> got = samples();
  ASSERT_GT(first_run, 1000u);
  ASSERT_GT(got.size(), first_run + 100);
  for (size_t i = first_run; i < got.size(); ++i) ASSERT_EQ(got[i], buffer[i - first_run]) << i;
}

TEST_F(SaiTest, StartingWithoutABufferOrSettingAnEmptyOneStops) {
  EXPECT_EXIT((log_to_stderr(), run_thread([] { kova_hal_sai_start(); })), ExitedWithCode(86),
              failed_check("kova_hal_sai.dma_data_ptr != 0 && kova_hal_sai.dma_data_size != 0"));
  EXPECT_EXIT((log_to_stderr(), run_thread([] { kova_hal_sai_set_buffer(nullptr, 10); })), ExitedWithCode(86),
              failed_check("buffer != nullptr && buffer_depth != 0"));
  static int16_t one[1];
  EXPECT_EXIT((log_to_stderr(), run_thread([] { kova_hal_sai_set_buffer(one, 0); })), ExitedWithCode(86),
              failed_check("buffer != nullptr && buffer_depth != 0"));
}

// The channel takes each pass's start from the record's first word: a new
// address there is where the next pass plays from.
TEST_F(SaiTest, EachPassStartsFromTheListEntrysAddress) {
  static std::vector<int16_t> first = ramp(512, 1000), second = ramp(512, -1000);
  run_thread([] {
    kova_hal_sai_set_buffer(first.data(), first.size());
    kova_hal_sai_start();
    kova_hal_sai.dma_data_ptr = reinterpret_cast<uintptr_t>(second.data());
    kova_delay_ms(30);
    kova_hal_sai_stop();
  });
  std::vector<int16_t> got = samples();
  ASSERT_GT(got.size(), 1024u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (i < 512 ? first : second)[i % 512]) << i;
}

TEST_F(SaiTest, AListEntryThatPointsNowhereIsADataTransferError) {
  static std::vector<int16_t> buffer = ramp(512);
  EXPECT_EXIT((log_to_stderr(), run_thread([] {
                 kova_hal_sai_set_buffer(buffer.data(), buffer.size());
                 kova_hal_sai_start();
                 kova_hal_sai.dma_data_ptr = 0;
                 kova_delay_ms(30);
               })),
              ExitedWithCode(86), "SAI DMA data transfer error");
}
