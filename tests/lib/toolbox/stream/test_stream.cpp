/*
 * Runs the generic stream calls over MemStream objects and inspects their data and position
 * directly. The copy tests cover stream_copy, which moves 512-byte chunks from the current
 * positions, and stream_copy_full, which rewinds both streams first. A write limit and a failing
 * seek bring about the error cases.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "mem_stream.h"
#include "toolbox/stream/stream.h"

// A stream kind starts with its Stream, so the two pointers are one.
static_assert(std::is_standard_layout_v<MemStream>);

TEST(StreamTest, GenericCallsReachTheirSlots) {
  MemStream m(pattern(10));
  Stream* s = m.stream();
  EXPECT_EQ(stream_size(s), 10u);
  EXPECT_TRUE(stream_seek(s, -3, StreamOffsetFromEnd));
  EXPECT_EQ(stream_tell(s), 7u);
  uint8_t byte = 0xAA;
  EXPECT_EQ(stream_write(s, &byte, 1), 1u);
  EXPECT_TRUE(stream_rewind(s));
  uint8_t read[10];
  EXPECT_EQ(stream_read(s, read, sizeof(read)), 10u);
  EXPECT_EQ(read[7], 0xAA);
  stream_free(s);
  EXPECT_EQ(m.freed, 1);
}

TEST(StreamCopyTest, CopiesOnlyFromTheCurrentPositions) {
  MemStream from(pattern(2000));
  MemStream to(std::vector<uint8_t>(5, 0xEE));
  stream_seek(from.stream(), 100, StreamOffsetFromStart);
  stream_seek(to.stream(), 2, StreamOffsetFromStart);
  // 1300 bytes take three chunks, the last a partial one.
  EXPECT_EQ(stream_copy(from.stream(), to.stream(), 1300), 1300u);
  // The chunks are 512 + 512 + 276. The partial one counts because it completes the amount asked
  // for, and the destination ends at 2 + 1300 = 1302.
  ASSERT_EQ(to.data.size(), 1302u);
  EXPECT_EQ(to.data[0], 0xEE);
  EXPECT_EQ(to.data[1], 0xEE);
  EXPECT_TRUE(std::equal(to.data.begin() + 2, to.data.end(), from.data.begin() + 100));
  EXPECT_EQ(from.position, 1400u);
}

// The copy moves whole chunks: the short chunk a source ends with is read
// but neither written nor counted.
TEST(StreamCopyTest, AShortSourceCopiesOnlyItsWholeChunks) {
  MemStream from(pattern(700));
  MemStream to;
  EXPECT_EQ(stream_copy(from.stream(), to.stream(), 1000), 512u);
  EXPECT_EQ(to.data, std::vector<uint8_t>(from.data.begin(), from.data.begin() + 512));
}

TEST(StreamCopyTest, AShortWriteEndsTheCopyCountingTheWholeChunksBefore) {
  MemStream from(pattern(2000));
  MemStream to;
  to.write_limit = 600;
  // The second chunk gets 88 of its 512 bytes in before the budget ends. Those bytes stay in the
  // destination, so it holds 600 while the result says 512.
  EXPECT_EQ(stream_copy(from.stream(), to.stream(), 2000), 512u);
  EXPECT_EQ(to.data, std::vector<uint8_t>(from.data.begin(), from.data.begin() + 600));
}

TEST(StreamCopyTest, FullCopyRewindsBothAndKeepsALongerDestinationsTail) {
  MemStream from(pattern(600, 3));
  MemStream to(std::vector<uint8_t>(900, 0x55));
  // Both streams start at their ends, where without a rewind nothing could be read and writes
  // would append.
  stream_seek(from.stream(), 0, StreamOffsetFromEnd);
  stream_seek(to.stream(), 0, StreamOffsetFromEnd);
  EXPECT_EQ(stream_copy_full(from.stream(), to.stream()), 600u);
  ASSERT_EQ(to.data.size(), 900u);
  EXPECT_TRUE(std::equal(from.data.begin(), from.data.end(), to.data.begin()));
  EXPECT_EQ(std::count(to.data.begin() + 600, to.data.end(), 0x55), 300);
}

TEST(StreamCopyTest, FullCopyOfAnEmptySourceLeavesTheDestination) {
  MemStream from;
  MemStream to(pattern(5));
  EXPECT_EQ(stream_copy_full(from.stream(), to.stream()), 0u);
  EXPECT_EQ(to.data, pattern(5));
}

TEST(StreamCopyTest, FullCopyGivesZeroWhenARewindFails) {
  // Either rewind may fail, and both must succeed before the first byte moves, so the destination
  // stays empty.
  for (bool source_fails : {true, false}) {
    MemStream from(pattern(10));
    MemStream to;
    (source_fails ? from : to).seek_fails = true;
    EXPECT_EQ(stream_copy_full(from.stream(), to.stream()), 0u);
    EXPECT_TRUE(to.data.empty());
  }
}

using StreamDeathTest = CoreTest;

// EXPECT_EXIT runs each block in a child process, so the failed check ends the child and the test
// goes on. The log goes to stderr because that is where the message is matched.
TEST_F(StreamDeathTest, NullStreamsAreFailedChecks) {
  MemStream m;
  uint8_t byte = 0;
  EXPECT_EXIT(
      {
        log_to_stderr();
        stream_free(nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        stream_read(nullptr, &byte, 1);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        stream_rewind(nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        stream_copy(m.stream(), nullptr, 1);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
