/*
 * Checks the heap allocator from the outside, through the pointers it returns and the changes in
 * its free-byte count, largest free block and per-thread balance. The expected numbers follow from
 * one layout: an 8-byte header in front of a payload rounded up to 8 bytes. Several tests compare
 * a reading taken before an allocation with one taken after it, so nothing else may allocate in
 * between. Some also rely on first fit to get a known address back.
 */
#include "core_fixture.h"
#include "kova/core/memmgr.h"
#include "log_line.h"

#include <algorithm>
#include <array>
#include <cstring>

using HeapTest = CoreTest;

namespace {
// Measures the whole cost of a block, header and rounding included, as the drop in free heap while
// the block is held.
size_t used_by(size_t size) {
  size_t before = memmgr_get_free_heap();
  void* p = memmgr_malloc(size);
  size_t used = before - memmgr_get_free_heap();
  memmgr_free(p);
  return used;
}
}  // namespace

TEST_F(HeapTest, BlocksAreRoundedToEightPlusTheHeader) {
  struct Case {
    size_t request, block;
  };
  // A request of 9 rounds up to 16 and gains the 8-byte header, giving 24; 100 becomes 104 + 8 =
  // 112.
  for (Case c : {Case{1, 16}, Case{8, 16}, Case{9, 24}, Case{16, 24}, Case{100, 112}}) {
    EXPECT_EQ(used_by(c.request), c.block) << c.request;
  }
  EXPECT_EQ(memmgr_get_total_heap(), 2'275'472u);
}

TEST_F(HeapTest, FreeBlockIsSplitOnlyWhenMoreThanSixteenBytesAreLeft) {
  for (size_t spare : {16, 24}) {     // blocks are multiples of 8
    void* hole = memmgr_malloc(200);  // a 208-byte block
    void* fence = memmgr_malloc(8);   // keeps the hole apart from the rest
    memmgr_free(hole);
    size_t before = memmgr_get_free_heap();
    // With spare 16 the request is 184 and needs 192, and the 16 bytes left are too few to split
    // off, so all 208 are taken. With spare 24 the request is 176 and only 184 are taken.
    void* p = memmgr_malloc(208 - 8 - spare);  // wants 208 - spare
    size_t taken = before - memmgr_get_free_heap();
    EXPECT_EQ(p, hole) << "first fit takes the hole";
    EXPECT_EQ(taken, spare > 16 ? 208 - spare : 208) << spare;
    memmgr_free(p);
    memmgr_free(fence);
  }
}

TEST_F(HeapTest, AdjacentFreedBlocksMergeInAnyOrder) {
  std::array<int, 3> order{0, 1, 2};
  size_t largest = memmgr_heap_get_max_free_block();
  // The order starts sorted, so next_permutation goes through all six orders before it returns
  // false.
  do {
    void* blocks[3] = {memmgr_malloc(40), memmgr_malloc(40), memmgr_malloc(40)};
    for (int i : order) memmgr_free(blocks[i]);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HeapTest, BlocksAreZeroOnAllocationAndAfterFree) {
  auto* p = static_cast<uint8_t*>(memmgr_malloc(64));
  EXPECT_TRUE(std::all_of(p, p + 64, [](uint8_t b) { return b == 0; }));
  std::memset(p, 0xAB, 64);
  memmgr_free(p);
  // Read through the old pointer before another allocation can reuse the block, so the zeros come
  // from the free itself.
  EXPECT_TRUE(std::all_of(p, p + 64, [](uint8_t b) { return b == 0; }));
}

TEST_F(HeapTest, ReallocMovesAndCopiesTheSmallerSize) {
  auto* p = static_cast<uint8_t*>(memmgr_malloc(8));
  std::memset(p, 7, 8);
  auto* bigger = static_cast<uint8_t*>(memmgr_realloc(p, 32));
  EXPECT_NE(bigger, p);
  EXPECT_TRUE(std::all_of(bigger, bigger + 8, [](uint8_t b) { return b == 7; }));
  EXPECT_TRUE(std::all_of(bigger + 8, bigger + 32, [](uint8_t b) { return b == 0; }));
  auto* smaller = static_cast<uint8_t*>(memmgr_realloc(bigger, 4));
  EXPECT_TRUE(std::all_of(smaller, smaller + 4, [](uint8_t b) { return b == 7; }));
  EXPECT_EQ(memmgr_realloc(smaller, 0), nullptr);
}

TEST_F(HeapTest, TracedThreadThatFreesEverythingHasZeroBalance) {
  run_thread([] {
    KovaThread* self = kova_thread_get_current();
    memmgr_heap_enable_thread_trace(self);
    void* a = memmgr_malloc(10);
    void* b = memmgr_malloc(20);
    // The balance counts whole blocks: 10 becomes 16 + 8 = 24, and 20 becomes 24 + 8 = 32.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 24u + 32u);
    memmgr_free(a);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 32u);
    memmgr_free(b);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
    memmgr_heap_disable_thread_trace(self);
    // An untraced thread reports the largest size_t, which keeps it distinct from a traced thread
    // whose balance is zero.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), static_cast<size_t>(-1));
  });
}

TEST_F(HeapTest, ThreadEndingWithTraceLogsItsBalance) {
  KovaThread* t = kova_thread_alloc_ex(
      "Leaky", 1024,
      [](void*) -> int32_t {
        memmgr_malloc(5);
        return 0;
      },
      nullptr);
  // Tracing is turned on before the start so that the thread's only allocation is counted. The 5
  // bytes are kept on purpose and show up as 8 + 8 = 16 in the log.
  kova_thread_enable_heap_trace(t);
  kova_thread_start(t);
  kernel_run_for(100);
  EXPECT_EQ(kova_thread_get_state(t), KovaThreadStateStopped);
  EXPECT_NE(log().find(log_line('E', "KovaThread", "Leaky allocation balance: 16\r\n")), std::string::npos) << log();
  kova_thread_free(t);
}

TEST_F(HeapTest, ZeroAndImpossibleSizesCrash) {
  // Each statement runs in a child process, where the comma operator sends the log to stderr first
  // so that the message can be matched.
  EXPECT_EXIT((log_to_stderr(), memmgr_malloc(0)), testing::ExitedWithCode(86), "malloc\\(0\\)");
  EXPECT_EXIT((log_to_stderr(), memmgr_malloc(0x80000000u)), testing::ExitedWithCode(86), "out of memory");
  EXPECT_EXIT((log_to_stderr(), memmgr_malloc(3'000'000)), testing::ExitedWithCode(86), "out of memory");
  // The product is 0x100010000, which a 32-bit size_t would wrap to 0x10000, a size that fits the
  // heap; the overflow itself has to be caught.
  EXPECT_EXIT((log_to_stderr(), memmgr_calloc(0x10000, 0x10001)), testing::ExitedWithCode(86), "out of memory");
  EXPECT_EXIT((log_to_stderr(), memmgr_strdup(nullptr)), testing::ExitedWithCode(86), "kova_check failed");
}

// A freed block that merges into the free block before it used to leave its
// header behind as data: the next block's unrequested bytes were not zero.
TEST_F(HeapTest, MergedHeadersLeaveNoDataBehind) {
  void* a = memmgr_malloc(1);
  void* b = memmgr_malloc(1);
  memmgr_free(a);
  memmgr_free(b);  // merges into a, and a with the rest
  auto* c = static_cast<uint8_t*>(memmgr_malloc(9));
  // The 24-byte block for 9 bytes covers the old 16-byte block of a plus the 8 bytes where the
  // header of b stood, so the second half of its payload is that header's place. The check below
  // means nothing unless c lands here.
  ASSERT_EQ(c, a);
  EXPECT_TRUE(std::all_of(c, c + memmgr_block_usable_size(c), [](uint8_t byte) { return byte == 0; }));
  auto* grown = static_cast<uint8_t*>(memmgr_realloc(c, 40));  // copies all 16 usable bytes
  EXPECT_TRUE(std::all_of(grown, grown + 40, [](uint8_t byte) { return byte == 0; }));
  memmgr_free(grown);
}

TEST_F(HeapTest, AlignedBlocksTakeAtMostEightBytesMoreAndMergeBackWhole) {
  size_t largest = memmgr_heap_get_max_free_block();
  size_t before = memmgr_get_free_heap();
  for (size_t alignment : {16, 64, 256}) {
    for (size_t shift : {0, 1}) {
      void* offset = memmgr_malloc(8 * shift + 1);  // moves the next block by 8
      size_t free_before = memmgr_get_free_heap();
      auto* p = static_cast<uint8_t*>(memmgr_malloc_aligned(24, alignment));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
      size_t taken = free_before - memmgr_get_free_heap();
      // A block for 24 bytes needs 32; it takes 40 when an 8-byte remainder is absorbed.
      EXPECT_TRUE(taken == 32 || taken == 40) << alignment << " took " << taken;  // a larger gap stays free
      EXPECT_GE(memmgr_block_usable_size(p), 24u);
      EXPECT_TRUE(std::all_of(p, p + 24, [](uint8_t byte) { return byte == 0; }));
      memmgr_free(p);
      memmgr_free(offset);
    }
  }
  // Equal free bytes alone would not show fragmentation, so the largest block is compared too.
  EXPECT_EQ(memmgr_get_free_heap(), before);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
}
