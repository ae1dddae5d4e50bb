/*
 * Round-trips data through the test encoder and the firmware's heatshrink stream decoder and
 * compares the result byte for byte. A Source holds the compressed bytes and a read position,
 * source_read hands them over in short pieces, and Decoder ties source and decoder together for
 * the length of one scope. The tests cover reads of uneven size, seeking forward and rewinding,
 * and the sizes for which allocation must give null.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "heatshrink_test_encoder.h"
#include "toolbox/tar/compress_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The compressed source, handed out a few bytes at a time so that tokens
// are cut across reads.
struct Source {
  const Bytes* data;
  size_t pos = 0;
  size_t chunk = 7;
};

size_t source_read(void* context, uint8_t* buffer, size_t size) {
  auto* s = static_cast<Source*>(context);
  // The smallest of what is asked for, the chunk and what is left; once the data is used up this
  // is 0, and the decoder sees the end of its input.
  size_t n = std::min({size, s->chunk, s->data->size() - s->pos});
  std::copy_n(s->data->begin() + static_cast<long>(s->pos), n, buffer);
  s->pos += n;
  return n;
}

struct Decoder {
  Decoder(const Bytes& compressed, uint16_t w, uint16_t l, uint16_t input = 64) : source{&compressed} {
    CompressConfigHeatshrink config{w, l, input};
    d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
  }
  ~Decoder() {
    if (d != nullptr) compress_stream_decoder_free(d);
  }
  // The decoder gets this member's address as its read context, so a Decoder has to stay where it
  // was built. A copy would also free d a second time.
  Source source;
  CompressStreamDecoder* d = nullptr;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % 7);  // few values: many matches
  return b;
}

TEST(CompressStreamTest, DecodesWhatTheEncoderWrote) {
  Bytes zeros_first(300, 0);
  Bytes tail = text("tail after zeros, tail after zeros");
  zeros_first.insert(zeros_first.end(), tail.begin(), tail.end());
  struct Case {
    const char* what;
    Bytes data;
    uint16_t w, l;
    bool refers_before_start;
  } cases[] = {
      {"zero run, small window", zeros_first, 4, 3, true},
      {"zero run, wide window", zeros_first, 11, 5, true},
      {"zero run, widest window", zeros_first, 15, 14, true},
      {"mixed", random_bytes(5000, 1), 8, 4, false},
      {"mixed, wide", random_bytes(5000, 2), 12, 6, false},
      {"text", text("abcabcabcabcabcabcabd, the end"), 5, 3, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    HsEncodeStats stats;
    Bytes compressed = hs_encode(c.data, static_cast<uint8_t>(c.w), static_cast<uint8_t>(c.l), &stats);
    EXPECT_GT(stats.backrefs, 0u);
    if (c.refers_before_start) {
      EXPECT_GT(stats.backrefs_before_start, 0u);
    }
    Decoder dec(compressed, c.w, c.l);
    ASSERT_NE(dec.d, nullptr);
    // Read in uneven pieces.
    Bytes out(c.data.size());
    size_t done = 0;
    // Pieces of 1, 4, 13, 40, 121 and so on, the last one cut to what is left, so reads end in the
    // middle of back references.
    for (size_t piece = 1; done < out.size(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, out.size() - done);
      ASSERT_TRUE(compress_stream_decoder_read(dec.d, out.data() + done, n));
      done += n;
    }
    EXPECT_TRUE(out == c.data);
    uint8_t extra;
    EXPECT_FALSE(compress_stream_decoder_read(dec.d, &extra, 1));  // the data has ended
  }
}

TEST(CompressStreamTest, SeeksForwardAndRewinds) {
  Bytes data = random_bytes(3000, 3);
  Bytes compressed = hs_encode(data, 9, 4);
  Decoder dec(compressed, 9, 4, 100);
  ASSERT_NE(dec.d, nullptr);
  uint8_t b[10];
  ASSERT_TRUE(compress_stream_decoder_seek(dec.d, 2500));  // more than the input buffer at once
  ASSERT_TRUE(compress_stream_decoder_read(dec.d, b, sizeof b));
  EXPECT_TRUE(std::equal(b, b + sizeof b, data.begin() + 2500));
  EXPECT_TRUE(compress_stream_decoder_seek(dec.d, 2510));  // where it already is
  EXPECT_FALSE(compress_stream_decoder_seek(dec.d, 3001));

  compress_stream_decoder_rewind(dec.d);
  // The decoder knows the source only through its callback, so the test itself has to set the
  // position back; otherwise decoding would restart in the middle of the data.
  dec.source.pos = 0;
  ASSERT_TRUE(compress_stream_decoder_read(dec.d, b, sizeof b));
  EXPECT_TRUE(std::equal(b, b + sizeof b, data.begin()));
}

TEST(CompressStreamTest, SizesTheDecoderCannotUseGiveNull) {
  // Sizes 4/3 and 15/14 decode in the first test; the rows here lie outside that range, or have a
  // look-ahead as large as the window.
  struct {
    uint16_t w, l;
  } cases[] = {{3, 2}, {16, 4}, {8, 2}, {8, 8}, {4, 4}, {300, 4}};
  Bytes none;
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "/" + std::to_string(c.l));
    Decoder dec(none, c.w, c.l);
    EXPECT_EQ(dec.d, nullptr);
  }
}

}  // namespace
