/*
 * Checks the decoder through its alloc, sink, poll, finish and reset calls. Most of the data comes
 * from hs_encode, with hand-written tokens where the exact stream matters, and decode() runs a
 * whole stream through a fresh decoder with chosen buffer and chunk sizes. The remaining tests
 * call the decoder directly to pin down its return codes, its limits and the effect of a reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heatshrink_decoder.h"
#include "heatshrink_test_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes of the three places where a stream can be split. The defaults offer all remaining input up
// to 1 MiB at a time; the tests shrink them to stop the decoder in the middle of tokens and
// copies.
struct DecodeOptions {
  uint16_t input_buffer = 256;
  size_t sink_chunk = 1 << 20;  // bytes offered per sink call
  size_t out_chunk = 4096;      // bytes asked per poll call
};

// Drives the decoder as a streaming reader does: sink what fits, poll until
// empty, and at the end of the input poll until finish says done.
Bytes decode(const Bytes& stream, uint8_t w, uint8_t l, DecodeOptions o = {}) {
  heatshrink_decoder* d = heatshrink_decoder_alloc(o.input_buffer, w, l);
  EXPECT_NE(d, nullptr);
  if (d == nullptr) {
    return {};
  }
  Bytes out;
  Bytes buf(o.out_chunk);
  // Collects output until the decoder reports empty. MORE means the output buffer was the limit,
  // so the same input can still give bytes.
  auto drain = [&] {
    for (;;) {
      size_t got = 0;
      HSD_poll_res r = heatshrink_decoder_poll(d, buf.data(), buf.size(), &got);
      EXPECT_LE(got, buf.size());
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      if (r != HSDR_POLL_MORE) {
        EXPECT_EQ(r, HSDR_POLL_EMPTY);
        return;
      }
    }
  };
  size_t off = 0;
  while (off < stream.size()) {
    size_t taken = 0;
    HSD_sink_res r =
        heatshrink_decoder_sink(d, stream.data() + off, std::min(o.sink_chunk, stream.size() - off), &taken);
    // FULL is no failure here: the drain that follows makes room, and the next round offers the
    // rest from the new offset.
    EXPECT_TRUE(r == HSDR_SINK_OK || r == HSDR_SINK_FULL);
    off += taken;
    drain();
  }
  // Input can be used up while output is still pending, so finish and drain alternate until
  // nothing is left.
  while (heatshrink_decoder_finish(d) == HSDR_FINISH_MORE) {
    drain();
  }
  // The loop above also ends on an error code, so the result is checked for DONE explicitly.
  EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_DONE);
  heatshrink_decoder_free(d);
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// `a` is a copy, so concat(block, block) does not insert a vector into itself.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both are powers of two in exponent form: {4, 3} means a window of 16 bytes and a look-ahead of
// 8.
struct Sizes {
  uint8_t w;
  uint8_t l;
};
// Runs from the smallest to the largest pair that OutOfRangeSizesAreRefused expects to be
// accepted.
constexpr Sizes kSizes[] = {{4, 3}, {8, 4}, {10, 5}, {13, 6}, {15, 14}};

struct Input {
  const char* name;
  Bytes data;
};

// Builds inputs that depend on the sizes, so that each pair meets its own limits: a run of five
// look-aheads and three bytes needs several references, and a block of one window is repeated at
// exactly the largest distance.
std::vector<Input> inputs(Sizes s) {
  const size_t window = size_t{1} << s.w;
  const size_t lookahead = size_t{1} << s.l;
  Bytes block = random_bytes(window, 7);
  Bytes mixed;
  for (int i = 0; i < 200; i++) {
    // The number repeats every 17 lines, which gives matches both within a line and across a whole
    // cycle.
    mixed = concat(mixed, text("entry-" + std::to_string(i % 17) + "/file.txt\n"));
  }
  return {
      {"empty", {}},
      {"one byte", {0x5a}},
      {"repetitive", mixed},
      {"random", random_bytes(3000, 1)},
      {"run longer than the look-ahead", Bytes(lookahead * 5 + 3, 'x')},
      {"zeros", Bytes(20000, 0)},
      // The second copy can only be matched exactly one window back.
      {"match at window distance", concat(block, block)},
  };
}

// Each stream is decoded three times with different splits. The result must not depend on where
// the input or the output was cut.
TEST(HeatshrinkDecoder, RoundTripsEveryInputAtEverySize) {
  for (Sizes s : kSizes) {
    for (const Input& in : inputs(s)) {
      SCOPED_TRACE(std::string(in.name) + " w=" + std::to_string(s.w) + " l=" + std::to_string(s.l));
      Bytes stream = hs_encode(in.data, s.w, s.l);
      EXPECT_EQ(decode(stream, s.w, s.l), in.data);
      // One byte in and one byte out at a time, through a one-byte buffer.
      EXPECT_EQ(decode(stream, s.w, s.l, {.input_buffer = 1, .sink_chunk = 1, .out_chunk = 1}), in.data);
      // Odd buffer sizes that split tokens and copies everywhere.
      EXPECT_EQ(decode(stream, s.w, s.l, {.input_buffer = 7, .sink_chunk = 5, .out_chunk = 3}), in.data);
    }
  }
}

// Guards the round trip above: without it, an encoder that never used the largest distance or
// count would leave those decoder paths untested while everything still passed.
TEST(HeatshrinkDecoder, EncoderReachesTheLimitsOfEachSize) {
  for (Sizes s : kSizes) {
    Bytes block = random_bytes(size_t{1} << s.w, 7);
    HsEncodeStats st;
    hs_encode(concat(block, block), s.w, s.l, &st);
    EXPECT_EQ(st.max_distance, 1u << s.w);
    // For {4, 3} this is 40 times x: one literal, then references at distance 1 with the full
    // count of 8. The call overwrites `st`, so the figures are for this input alone.
    hs_encode(Bytes(size_t{5} << s.l, 'x'), s.w, s.l, &st);
    EXPECT_EQ(st.max_count, 1u << s.l);
  }
}

// Decodes streams written token by token, so the expected bytes do not rest on the choices
// hs_encode makes.
TEST(HeatshrinkDecoder, HandBuiltTokens) {
  // w=4, l=3: window 16, look-ahead 8.
  struct Case {
    const char* name;
    void (*build)(HsTokenWriter&);
    Bytes expected;
  };
  const Case cases[] = {
      {"overlapping copy makes a run",
       [](HsTokenWriter& t) {
         t.literal('a');
         // Each copied byte becomes the source of the next, so one literal and a count of 8 give
         // nine letters.
         t.backref(1, 8);
       },
       Bytes(9, 'a')},
      {"copy of a pair",
       [](HsTokenWriter& t) {
         t.literal('a');
         t.literal('b');
         // The count is larger than the distance: the copy reads a, b, and then its own output a,
         // b, a.
         t.backref(2, 5);
       },
       text("abababa")},
      {"reference before the start copies the zero window",
       [](HsTokenWriter& t) {
         t.literal('z');
         // One byte has been written, so distance 16 points 15 places before the start and all
         // three bytes read are zeros.
         t.backref(16, 3);
       },
       Bytes{'z', 0, 0, 0}},
      {"full window distance after wrap",
       [](HsTokenWriter& t) {
         for (int i = 0; i < 20; i++) {
           t.literal(static_cast<uint8_t>('A' + i));
         }
         // After 20 letters, distance 16 leads to index 4, which is E. More bytes than the window
         // holds have been written by then.
         t.backref(16, 2);
       },
       concat(text("ABCDEFGHIJKLMNOPQRST"), text("EF"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HsTokenWriter t(4, 3);
    c.build(t);
    Bytes stream = t.finish();
    EXPECT_EQ(decode(stream, 4, 3), c.expected);
    EXPECT_EQ(decode(stream, 4, 3, {.input_buffer = 1, .sink_chunk = 1, .out_chunk = 1}), c.expected);
  }
}

// Cuts the stream at every byte short of its full length. The decoder cannot report the cut, as
// decode() still expects DONE, so the output must be a correct prefix that never shrinks as the
// cut moves on.
TEST(HeatshrinkDecoder, TruncatedStreamGivesAPrefixAndEnds) {
  Bytes data = concat(text("hello hello hello "), random_bytes(600, 3));
  data = concat(data, Bytes(300, '-'));
  Bytes stream = hs_encode(data, 8, 4);
  size_t longest = 0;
  for (size_t cut = 0; cut < stream.size(); cut++) {
    Bytes part(stream.begin(), stream.begin() + cut);
    Bytes out = decode(part, 8, 4, {.input_buffer = 32, .sink_chunk = 11, .out_chunk = 5});
    ASSERT_LE(out.size(), data.size());
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "cut " << cut;
    ASSERT_GE(out.size(), longest);  // more input never gives less output
    longest = out.size();
  }
  // Even the longest cut lacks the final byte of the stream, and that must cost some output.
  EXPECT_LT(longest, data.size());
}

// Ten bytes are offered to a four-byte buffer. The first sink takes four and says OK; the second
// takes none and says FULL, because nothing was polled in between.
TEST(HeatshrinkDecoder, SinkStopsWhenTheInputBufferIsFull) {
  heatshrink_decoder* d = heatshrink_decoder_alloc(4, 8, 4);
  ASSERT_NE(d, nullptr);
  const uint8_t in[10] = {};
  size_t taken = 0;
  EXPECT_EQ(heatshrink_decoder_sink(d, in, sizeof in, &taken), HSDR_SINK_OK);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(heatshrink_decoder_sink(d, in, sizeof in, &taken), HSDR_SINK_FULL);
  EXPECT_EQ(taken, 0u);
  // The four bytes are still waiting to be decoded, so the stream is not done.
  EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_MORE);
  heatshrink_decoder_free(d);
}

TEST(HeatshrinkDecoder, ResetStartsANewStream) {
  Bytes first = text("first stream, first stream");
  Bytes second = text("another one");
  Bytes s1 = hs_encode(first, 8, 4);
  Bytes s2 = hs_encode(second, 8, 4);
  // The buffer of 64 holds either stream whole: 26 characters at no more than 9 bits each fit in
  // 30 bytes, so one sink call is enough.
  heatshrink_decoder* d = heatshrink_decoder_alloc(64, 8, 4);
  ASSERT_NE(d, nullptr);
  uint8_t out[128];
  size_t n = 0;
  size_t got = 0;
  // Leave the first stream half-way, then decode the second from scratch.
  heatshrink_decoder_sink(d, s1.data(), s1.size() / 2, &n);
  heatshrink_decoder_poll(d, out, sizeof out, &got);
  heatshrink_decoder_reset(d);
  heatshrink_decoder_sink(d, s2.data(), s2.size(), &n);
  // The output buffer is larger than the 11 expected bytes, so a single poll must end with EMPTY.
  // Anything left over from the first stream would show in the comparison below.
  EXPECT_EQ(heatshrink_decoder_poll(d, out, sizeof out, &got), HSDR_POLL_EMPTY);
  EXPECT_EQ(Bytes(out, out + got), second);
  EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_DONE);
  heatshrink_decoder_free(d);
}

// The cases lie on both sides of each limit: a window exponent of 15 passes and 16 fails, and with
// w = 8 a look-ahead exponent of 7 passes while 8 and 2 fail. An input buffer of one byte is
// enough, but zero is refused.
TEST(HeatshrinkDecoder, OutOfRangeSizesAreRefused) {
  struct Case {
    uint16_t input;
    uint8_t w;
    uint8_t l;
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      {16384, 4, 3, true},    {16384, 15, 14, true}, {16384, 8, 4, true}, {1, 8, 7, true},
      {16384, 3, 2, false},   {16384, 16, 4, false}, {16384, 8, 8, false}, {16384, 8, 2, false},
      {16384, 255, 255, false}, {16384, 0, 0, false}, {0, 8, 4, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("input=" + std::to_string(c.input) + " w=" + std::to_string(c.w) + " l=" + std::to_string(c.l));
    heatshrink_decoder* d = heatshrink_decoder_alloc(c.input, c.w, c.l);
    EXPECT_EQ(d != nullptr, c.accepted);
    // Also runs for the refused cases, so free is expected to accept null.
    heatshrink_decoder_free(d);
  }
}

// Leaves out one pointer at a time, so each check is seen on its own.
TEST(HeatshrinkDecoder, NullArgumentsAreErrors) {
  heatshrink_decoder* d = heatshrink_decoder_alloc(16, 8, 4);
  ASSERT_NE(d, nullptr);
  uint8_t b[4] = {};
  size_t n = 0;
  EXPECT_EQ(heatshrink_decoder_sink(nullptr, b, 4, &n), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_sink(d, nullptr, 4, &n), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_sink(d, b, 4, nullptr), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(nullptr, b, 4, &n), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(d, nullptr, 4, &n), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(d, b, 4, nullptr), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
  heatshrink_decoder_free(d);
}

TEST(HeatshrinkDecoder, FileHeaderCarriesTheSizes) {
  // What a reader of a compressed file does: header first, then the stream
  // decoded with the sizes found there.
  Bytes data = concat(Bytes(5000, 'q'), random_bytes(2000, 9));
  Bytes file = hs_file(hs_encode(data, 11, 5), 11, 5);
  ASSERT_GE(file.size(), 7u);
  uint32_t magic = 0;
  std::memcpy(&magic, file.data(), 4);
  // The bytes H, S, D, S are 48, 53, 44, 53 in hex; read as a little-endian number they give this
  // value.
  EXPECT_EQ(magic, 0x53445348u);
  Bytes stream(file.begin() + 7, file.end());
  EXPECT_EQ(decode(stream, file[5], file[6], {.input_buffer = 16384}), data);
}

}  // namespace
