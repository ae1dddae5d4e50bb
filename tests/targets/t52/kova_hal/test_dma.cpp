// The GPDMA1 channel allocator.
#include <gtest/gtest.h>

#include "hal_core_fixture.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_interrupt.h"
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
  kova_hal_interrupt_set_isr(KovaHalInterruptIdGPDMA1Channel10, [](void*) {}, nullptr);
  uint8_t channel = 0;
  ASSERT_TRUE(kova_hal_dma_allocate_gpdma_channel(&channel));
  EXPECT_EQ(channel, 10);
  EXPECT_FALSE(host_chip_nvic_is_enabled(80 + 2));
  kova_hal_interrupt_set_isr(KovaHalInterruptIdGPDMA1Channel10, [](void*) {}, nullptr);  // free again
}

TEST_F(DmaTest, FreeingAChannelNeverHandedOutTouchesOnlyItsOwnId) {
  kova_hal_interrupt_set_isr(KovaHalInterruptIdSdMmc1, [](void*) {}, nullptr);
  kova_hal_dma_free_gpdma_channel(5);
  EXPECT_TRUE(host_chip_nvic_is_enabled(78));  // SDMMC1 keeps its handler
}

TEST_F(DmaTest, InterruptIdsOfBadOrFreeChannelsAreRefused) {
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_get_gpdma_interrupt_id(12)), ExitedWithCode(86),
              "GPDMA channel is not allocated");
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_get_gpdma_interrupt_id(16)), ExitedWithCode(86),
              "Invalid GPDMA channel");
  EXPECT_EXIT((log_to_stderr(), kova_hal_dma_free_gpdma_channel(16)), ExitedWithCode(86), "kova_check failed");
}

}  // namespace
