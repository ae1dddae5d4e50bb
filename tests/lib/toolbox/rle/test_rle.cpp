/*
 * Checks rle_compress against hand-written records, at its limits, and by decoding its output
 * again. A control byte of 3 to 127 repeats the one block after it that many times; one with the
 * top bit set is followed by as many literal blocks as its low seven bits say. Input is built from
 * letters by blocks, encode trims the buffer to the reported length, and decode reverses it for
 * the random frames.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core_fixture.h"
#include "toolbox/rle/rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A decoder as the screen-stream client has one: it accepts only the
// control bytes the format allows.
bool decode(const Bytes& encoded, size_t blk, Bytes* out) {
  size_t i = 0;
  while (i < encoded.size()) {
    uint8_t control = encoded[i++];
    if (control >= 3 && control <= 127) {
      // The length check has to come before the insert, which would otherwise read past the end of
      // a truncated record.
      if (i + blk > encoded.size()) return false;
      for (int n = 0; n < control; n++) out->insert(out->end(), encoded.begin() + i, encoded.begin() + i + blk);
      i += blk;
    } else if (control >= 0x81) {
      size_t size = (control & 0x7F) * blk;
      if (i + size > encoded.size()) return false;
      out->insert(out->end(), encoded.begin() + i, encoded.begin() + i + size);
      i += size;
    } else {
      // Control bytes 0, 1, 2 and 0x80 land here: runs shorter than three belong in a literal, and
      // a literal of no blocks is not allowed.
      return false;
    }
  }
  return true;
}

// Blocks of `blk` bytes, each block's bytes all equal to its letter.
Bytes blocks(const std::string& letters, size_t blk) {
  Bytes data;
  for (char c : letters) data.insert(data.end(), blk, static_cast<uint8_t>(c));
  return data;
}

bool encode(const Bytes& src, size_t dest_len, size_t blk, Bytes* encoded) {
  encoded->assign(dest_len, 0);
  // An arbitrary start value: if a failing call left the length unset, the check for 0 below would
  // catch it.
  size_t result_len = 12345;
  bool ok = rle_compress(src.data(), src.size(), encoded->data(), dest_len, blk, &result_len);
  encoded->resize(result_len);
  if (!ok) {
    EXPECT_EQ(result_len, 0u);
  }
  return ok;
}

}  // namespace

TEST(RleTest, RecordsForTypicalRuns) {
  struct Case {
    std::string letters;
    size_t blk;
    Bytes expected;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // A run of 200 is too long for one record and splits into 127 + 73. Two equal blocks, as in AAB,
  // get no repeat record and go into a literal of three, 0x83.
  for (const Case& c : std::initializer_list<Case>{
           {"AAAAA", 3, cat({{0x05}, blocks("A", 3)})},
           {"ABAB", 3, cat({{0x84}, blocks("ABAB", 3)})},
           {"AAB", 3, cat({{0x83}, blocks("AAB", 3)})},
           {std::string(200, 'A'), 3, cat({{127}, blocks("A", 3), {73}, blocks("A", 3)})},
           {"AB" + std::string(5, 'C'), 2, cat({{0x82}, blocks("AB", 2), {0x05}, blocks("C", 2)})},
           // Four equal blocks behind a literal stay in it: only a fourth
           // equal pair in a row ends the literal.
           {"ACCCC", 2, cat({{0x85}, blocks("ACCCC", 2)})},
           {"AAAB", 3, cat({{0x03}, blocks("A", 3), {0x81}, blocks("B", 3)})},
       }) {
    Bytes src = blocks(c.letters, c.blk);
    Bytes encoded;
    ASSERT_TRUE(encode(src, src.size() + 16, c.blk, &encoded)) << c.letters;
    EXPECT_EQ(encoded, c.expected) << c.letters;
  }
}

TEST(RleTest, LiteralsStopAt127Blocks) {
  std::string letters;
  for (int i = 0; i < 300; i++) letters += static_cast<char>('A' + i % 2);
  Bytes src = blocks(letters, 2);
  Bytes encoded;
  ASSERT_TRUE(encode(src, src.size() + 8, 2, &encoded));
  // 300 blocks without equal neighbours split into literals of 127, 127 and 46, so three control
  // bytes join the 600 data bytes, at offsets 0, 255 and 510.
  ASSERT_EQ(encoded.size(), 3u + 300 * 2);
  EXPECT_EQ(encoded[0], 0xFF);
  EXPECT_EQ(encoded[1 + 127 * 2], 0xFF);
  EXPECT_EQ(encoded[2 + 254 * 2], 0x80 | 46);
}

TEST(RleTest, APartialBlockAtTheEndIsNotEncoded) {
  Bytes src = blocks("AAAA", 3);
  // The 13 bytes hold four whole 3-byte blocks; the odd byte is left out and the call still
  // succeeds.
  src.push_back(0x42);
  Bytes encoded;
  ASSERT_TRUE(encode(src, src.size() + 1, 3, &encoded));
  EXPECT_EQ(encoded, (Bytes{0x04, 'A', 'A', 'A'}));
}

TEST(RleTest, OutputThatWouldReachTheCapacityFails) {
  // No repeats: the one literal record is one byte longer than the source.
  Bytes src = blocks("ABCDEF", 3);
  Bytes encoded;
  // The record takes 1 + 18 = 19 bytes. The output must stay below the capacity, so 19 fails and
  // 20 is the smallest that works.
  EXPECT_FALSE(encode(src, src.size() + 1, 3, &encoded));
  EXPECT_TRUE(encode(src, src.size() + 2, 3, &encoded));
  EXPECT_EQ(encoded.size(), src.size() + 1);
}

TEST(RleTest, RoundTripsMixedFrames) {
  std::mt19937 random(7);
  for (size_t blk : {size_t{2}, size_t{3}}) {
    for (int frame = 0; frame < 50; frame++) {
      // Runs of random length over a small palette, as screen content is.
      Bytes src;
      while (src.size() < 3000 * blk) {
        Bytes block(blk);
        for (auto& b : block) b = static_cast<uint8_t>(random() % 3);
        // About one block in four gets a run of 0 to 299: zero adds nothing, and lengths above 127
        // force a split.
        int run = random() % 4 == 0 ? static_cast<int>(random() % 300) : 1;
        for (int i = 0; i < run; i++) src.insert(src.end(), block.begin(), block.end());
      }
      Bytes encoded;
      ASSERT_TRUE(encode(src, src.size() * 2, blk, &encoded));
      Bytes decoded;
      ASSERT_TRUE(decode(encoded, blk, &decoded));
      EXPECT_EQ(decoded, src) << "block " << blk << " frame " << frame;
    }
  }
}

TEST(RleTest, Counters) {
  Bytes data = blocks("AAAB", 3);
  EXPECT_EQ(get_repeat_count(data.data(), data.size(), 3), 3u);
  EXPECT_EQ(get_repeat_count(data.data(), 2, 3), 0u);
  EXPECT_EQ(get_repeat_count(data.data(), 5, 3), 1u);
  Bytes mixed = blocks("ABBBBBC", 3);
  // The five B blocks form four equal pairs in a row. That is more than 3, so the count stops
  // after A; it is not more than 4, so all seven blocks count.
  EXPECT_EQ(get_nonrepeat_count(mixed.data(), mixed.size(), 3, 3), 1u);
  EXPECT_EQ(get_nonrepeat_count(mixed.data(), mixed.size(), 3, 4), 7u);
}

using RleDeathTest = CoreTest;

TEST_F(RleDeathTest, ADestinationNoLargerThanTheSourceIsAFailedAssertion) {
  uint8_t src[6] = {};
  uint8_t dest[6];
  size_t len = 0;
  EXPECT_EXIT(
      {
        log_to_stderr();
        rle_compress(src, 6, dest, 6, 3, &len);
      },
      testing::ExitedWithCode(86), "kova_assert failed");
  // Here the capacity of 6 exceeds the source length of 0, so the failure comes from the null,
  // empty source.
  EXPECT_EXIT(
      {
        log_to_stderr();
        rle_compress(nullptr, 0, dest, 6, 3, &len);
      },
      testing::ExitedWithCode(86), "kova_assert failed");
}
