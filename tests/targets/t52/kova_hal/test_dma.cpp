// The GPDMA1 channel allocator, and a block the LED stream paces.
#include <gtest/gtest.h>

#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_led_matrix.h"
#include "kova_hal/kova_hal_sai.h"

namespace {

using ::testing::ExitedWithCode;
using DmaTest = HalCoreTest;

// The SAI output takes the first one (11) at the hardware's start.
TEST_F(DmaTest, ChannelsAreHandedOutFromElevenDownToZero) {
  EXPECT_EQ(kova_hal_sai.dma_channel, 11u);
  std::vector<int> got;
  uint8_t channel = 0;
  while (kova_hal_dma_allocate_gpdma_channel(&channel)) got.push_back(channel);
  EXPECT_EQ(got, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(kova_hal_dma_get_gpdma_interrupt_id(11), 12u);
  EXPECT_EQ(kova_hal_dma_get_gpdma_interrupt_id(0), 1u);

  kova_hal_dma_free_gpdma_channel(9);
  ASSERT_TRUE(kova_hal_dma_allocate_gpdma_channel(&channel));
  EXPECT_EQ(channel, 9);
  EXPECT_FALSE(kova_hal_dma_allocate_gpdma_channel(&channel));
}

// Channel 10: the first free one once the SAI output has 11.
TEST_F(DmaTest, AllocatingAChannelRemovesWhateverHandlerItsIdHad) {
  kova_hal_interrupt_set_isr(
      KovaHalInterruptIdGPDMA1Channel10, [](void*) {}, nullptr);
  uint8_t channel = 0;
  ASSERT_TRUE(kova_hal_dma_allocate_gpdma_channel(&channel));
  EXPECT_EQ(channel, 10);
  EXPECT_FALSE(host_chip_nvic_is_enabled(80 + 2));
  kova_hal_interrupt_set_isr(
      KovaHalInterruptIdGPDMA1Channel10, [](void*) {}, nullptr);  // free again
}

TEST_F(DmaTest, FreeingAChannelNeverHandedOutTouchesOnlyItsOwnId) {
  kova_hal_interrupt_set_isr(
      KovaHalInterruptIdSdMmc1, [](void*) {}, nullptr);
  kova_hal_dma_free_gpdma_channel(5);
  EXPECT_TRUE(host_chip_nvic_is_enabled(78));  // SDMMC1 keeps its handler
}

TEST_F(DmaTest, InterruptIdsOfBadOrFreeChannelsAreRefused) {
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_get_gpdma_interrupt_id(12)), ExitedWithCode(86),
              "GPDMA channel is not allocated");
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_get_gpdma_interrupt_id(16)), ExitedWithCode(86), "Invalid GPDMA channel");
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_free_gpdma_channel(16)), ExitedWithCode(86), "kova_check failed");
}

// A block of whole 144-cycle groups into the LED stream at 6.4 us a FIFO
// of 32 bytes: the first 32 beats at the start, 32 more at each drain.
struct StreamRun {
  uint8_t channel = 0;
  HostPeripheral* c = nullptr;
  uint64_t started_ns = 0, half_ns = 0, complete_ns = 0;
};
StreamRun stream;
constexpr size_t kStreamGroups = 113;
constexpr size_t kStreamBytes = kStreamGroups * 36 + 28;  // 4096
constexpr uint64_t kDrainNs = 6'400;
uint8_t stream_block[kStreamBytes];

void stream_isr(void*) {
  const uint32_t csr = host_chip_read(stream.c, HostDmaCsr);
  if (csr & kDmaCsrHtF) stream.half_ns = kernel_clock_now_ns();
  if (csr & kDmaCsrTcF) stream.complete_ns = kernel_clock_now_ns();
  host_chip_write(stream.c, HostDmaCfcr, csr & (kDmaCsrHtF | kDmaCsrTcF));
}

void stream_start() {
  for (size_t g = 0; g < kStreamGroups; ++g) stream_block[g * 36 + 35] = 0x02;  // LE in each group's last cycle
  kova_hal_led_stream_init(7);
  ASSERT_TRUE(kova_hal_dma_allocate_gpdma_channel(&stream.channel));
  stream.c = host_chip_gpdma1_channel(stream.channel);
  kova_hal_led_stream_dma_init(stream.channel, KovaHalInterruptPriorityHigh, stream_isr, nullptr);
  kova_hal_led_stream_dma_arm(stream.channel, stream_block, kStreamBytes, true);
  stream.started_ns = kernel_clock_now_ns();
  kova_hal_led_stream_dma_start(stream.channel);
}

uint32_t stream_left() { return host_chip_read(stream.c, HostDmaCbr1) & 0xFFFF; }

// Enabled on the way, the half-transfer interrupt comes with the beat that
// reaches half way (the 64th drain's refill), and the block's end with its
// last beat.
TEST_F(DmaTest, AStreamBlocksHalfWayInterruptEnabledOnTheWayComesAtItsBeat) {
  run_thread([] {
    stream_start();
    kernel_clock_consume(100'000);
    host_chip_set_bits(stream.c, HostDmaCcr, kDmaCcrHtIe);
    kova_delay_ms(2);
  });
  EXPECT_NEAR(static_cast<double>(stream.half_ns - stream.started_ns), 63.0 * kDrainNs, 200.0);
  EXPECT_NEAR(static_cast<double>(stream.complete_ns - stream.started_ns), 127.0 * kDrainNs, 200.0);
}

// Suspended on the way, the block stops where the FIFO had got to: its
// count stays, the matrix gets no more groups; resumed, it goes on from
// there and every group reaches the matrix once.
TEST_F(DmaTest, AStreamBlockSuspendedOnTheWayStopsWhereTheFifoWas) {
  static uint32_t left_at_suspend, left_later, latches_at_suspend, latches_later;
  static uint64_t resumed_ns;
  run_thread([] {
    stream_start();
    kernel_clock_consume(200'000);  // the start's refill and 31 drains' worth
    host_chip_modify(stream.c, HostDmaCcr, 0, kDmaCcrSusp);
    left_at_suspend = stream_left();
    kernel_clock_consume(20'000);  // the FIFO drains
    latches_at_suspend = led_matrix_model_latches(host_board_front_display());
    kernel_clock_consume(500'000);
    left_later = stream_left();
    latches_later = led_matrix_model_latches(host_board_front_display());
    resumed_ns = kernel_clock_now_ns();
    host_chip_modify(stream.c, HostDmaCcr, kDmaCcrSusp, 0);
    kova_delay_ms(2);
  });
  EXPECT_EQ(left_at_suspend, kStreamBytes - 32 * 32);
  EXPECT_EQ(left_later, left_at_suspend);
  EXPECT_EQ(latches_at_suspend, 32u * 32u / 36u);
  EXPECT_EQ(latches_later, latches_at_suspend);
  // 3072 bytes from the resume: the last beat at the 95th drain.
  EXPECT_NEAR(static_cast<double>(stream.complete_ns - resumed_ns), 95.0 * kDrainNs, 200.0);
  EXPECT_EQ(led_matrix_model_latches(host_board_front_display()), kStreamGroups);
  EXPECT_EQ(led_matrix_model_errors(host_board_front_display()), 0u);
}

}  // namespace
