// A tar stream read through the decoder the way the firmware reads a
// compressed archive: microtar on top, a decoding stream that can only go
// forward (or back to the very start) underneath.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heatshrink_decoder.h"
#include "heatshrink_test_encoder.h"
#include "microtar.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The state behind microtar's stream pointer. file_pos counts compressed bytes and starts after
// the 7-byte header, while position counts decompressed bytes and is what seeks are compared with.
// The test that allocates the decoder also frees it.
struct CompressedStream {
  Bytes file;           // header and compressed data
  size_t file_pos = 7;  // next compressed byte to sink
  heatshrink_decoder* decoder = nullptr;
  uint64_t position = 0;  // decompressed bytes delivered
  int backward_seeks = 0;
};

// Fills `out` with exactly `size` bytes or returns false. It polls before it sinks, so output
// still held in the decoder from an earlier call is delivered first.
bool decode_exactly(CompressedStream* s, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    HSD_poll_res r = heatshrink_decoder_poll(s->decoder, out + done, size - done, &got);
    done += got;
    // Input is added only once the decoder has run dry. When the request is complete the loop ends
    // here, and what the decoder still holds waits for the next call.
    if (r == HSDR_POLL_MORE || done == size) {
      continue;
    }
    if (s->file_pos == s->file.size()) {
      // With all the input sunk, finish tells the real end from output still pending; in the
      // second case the loop polls again.
      if (heatshrink_decoder_finish(s->decoder) == HSDR_FINISH_DONE) {
        return false;  // the data ended first
      }
      continue;
    }
    size_t taken = 0;
    heatshrink_decoder_sink(s->decoder, s->file.data() + s->file_pos, s->file.size() - s->file_pos, &taken);
    // The decoder may take less than it was offered, so only the bytes taken are passed over.
    s->file_pos += taken;
  }
  s->position += size;
  return true;
}

// Gives microtar the full size or an error, never a short count.
int cs_read(void* stream, void* data, unsigned size) {
  auto* s = static_cast<CompressedStream*>(stream);
  return decode_exactly(s, static_cast<uint8_t*>(data), size) ? static_cast<int>(size) : MTAR_EREADFAIL;
}

// Offset 0 rewinds, a later offset is reached by decoding and discarding, and an earlier one is
// counted and refused. Going from 512 to 1100 discards 256, 256 and 76 bytes.
int cs_seek(void* stream, unsigned offset) {
  auto* s = static_cast<CompressedStream*>(stream);
  if (offset == 0) {
    // The decoder is reset together with both positions, because its window and buffered input
    // belong to the place being left.
    heatshrink_decoder_reset(s->decoder);
    s->file_pos = 7;
    s->position = 0;
    return 0;
  }
  if (offset < s->position) {
    s->backward_seeks++;
    return MTAR_ESEEKFAIL;
  }
  uint8_t scratch[256];
  while (s->position < offset) {
    size_t n = std::min<uint64_t>(sizeof scratch, offset - s->position);
    if (!decode_exactly(s, scratch, n)) {
      return MTAR_ESEEKFAIL;
    }
  }
  return 0;
}

// The second slot, which make_tar fills with mem_write, stays null because walk only reads.
constexpr mtar_ops_t kCompressedOps = {cs_read, nullptr, cs_seek, nullptr};

int mem_write(void* stream, const void* data, unsigned size) {
  auto* b = static_cast<Bytes*>(stream);
  auto* p = static_cast<const uint8_t*>(data);
  b->insert(b->end(), p, p + size);
  return static_cast<int>(size);
}

// The defaulted comparison lets one EXPECT_EQ cover name, type and data.
struct Entry {
  std::string name;
  char type;
  Bytes data;
  bool operator==(const Entry&) const = default;
};

// Builds the archive in memory. A folder is a header alone; a file's header states its size before
// the data follows.
Bytes make_tar(const std::vector<Entry>& entries) {
  Bytes out;
  const mtar_ops_t ops = {nullptr, mem_write, nullptr, nullptr};
  mtar_t tar;
  EXPECT_EQ(mtar_init(&tar, 'w', &ops, &out), MTAR_ESUCCESS);
  for (const Entry& e : entries) {
    if (e.type == MTAR_TDIR) {
      EXPECT_EQ(mtar_write_dir_header(&tar, e.name.c_str()), MTAR_ESUCCESS);
    } else {
      EXPECT_EQ(mtar_write_file_header(&tar, e.name.c_str(), static_cast<unsigned>(e.data.size())), MTAR_ESUCCESS);
      EXPECT_EQ(mtar_write_data(&tar, e.data.data(), static_cast<unsigned>(e.data.size())),
                static_cast<int>(e.data.size()));
    }
  }
  EXPECT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
  return out;
}

// Reads every entry; chunk 0 reads no data, so the walk skips it all.
int walk(CompressedStream* s, size_t chunk, std::vector<Entry>* seen) {
  // The callback is a lambda without captures, so its state has to travel through the void
  // pointer.
  struct Ctx {
    size_t chunk;
    std::vector<Entry>* seen;
  } ctx{chunk, seen};
  mtar_t tar;
  EXPECT_EQ(mtar_init(&tar, 'r', &kCompressedOps, s), MTAR_ESUCCESS);
  int r = mtar_foreach(
      &tar,
      [](mtar_t* t, const mtar_header_t* h, void* p) -> int {
        auto* c = static_cast<Ctx*>(p);
        Entry e{h->name, h->type, {}};
        std::vector<uint8_t> buf(std::max<size_t>(c->chunk, 1));
        while (c->chunk > 0 && !mtar_eof_data(t)) {
          int n = mtar_read_data(t, buf.data(), static_cast<unsigned>(buf.size()));
          if (n <= 0) {
            // Reading nothing before the entry's end counts as a failure too, since the loop would
            // otherwise go round without progress.
            return n < 0 ? n : MTAR_EREADFAIL;
          }
          e.data.insert(e.data.end(), buf.begin(), buf.begin() + n);
        }
        c->seen->push_back(std::move(e));
        return MTAR_ESUCCESS;
      },
      &ctx);
  mtar_close(&tar);
  return r;
}

// Mixes folders, a file shorter than one 512-byte tar block, data that hardly compresses, a long
// run of zeros and a file with no data.
std::vector<Entry> sample() {
  return {
      {"update", MTAR_TDIR, {}},
      {"update/manifest.txt", MTAR_TREG, Bytes(300, 'm')},
      {"update/stage.bin", MTAR_TREG, random_bytes(20000, 1)},
      {"update/res", MTAR_TDIR, {}},
      {"update/res/zeros.bin", MTAR_TREG, Bytes(40000, 0)},
      {"update/res/empty", MTAR_TREG, {}},
  };
}

// Walks the same archive for three pairs of sizes and four read sizes. 513 is one more than a tar
// block, so those reads drift across block boundaries.
TEST(CompressedTar, ReadsForwardOnlyWithEveryReadSize) {
  std::vector<Entry> entries = sample();
  Bytes tar = make_tar(entries);
  for (auto [w, l] : {std::pair<uint8_t, uint8_t>{8, 4}, {13, 6}, {15, 14}}) {
    Bytes file = hs_file(hs_encode(tar, w, l), w, l);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{513}, size_t{16384}}) {
      SCOPED_TRACE("w=" + std::to_string(w) + " chunk=" + std::to_string(chunk));
      CompressedStream s;
      s.file = file;
      s.decoder = heatshrink_decoder_alloc(16384, file[5], file[6]);
      ASSERT_NE(s.decoder, nullptr);
      std::vector<Entry> seen;
      EXPECT_EQ(walk(&s, chunk, &seen), MTAR_ESUCCESS);
      // Shows that microtar never asked to go back to anywhere but the start, which a forward-only
      // stream could not serve.
      EXPECT_EQ(s.backward_seeks, 0);
      ASSERT_EQ(seen.size(), entries.size());
      for (size_t i = 0; i < entries.size(); i++) {
        Entry want = entries[i];
        if (chunk == 0) {
          want.data.clear();
        }
        EXPECT_EQ(seen[i], want);
      }
      // A second walk starts over from the header's end.
      seen.clear();
      // Only cs_seek with offset 0 moves the stream back, so this walk succeeds only if it begins
      // with such a rewind.
      EXPECT_EQ(walk(&s, 4096, &seen), MTAR_ESUCCESS);
      EXPECT_EQ(seen.size(), entries.size());
      heatshrink_decoder_free(s.decoder);
    }
  }
}

TEST(CompressedTar, CutShortArchiveIsAReadError) {
  Bytes file = hs_file(hs_encode(make_tar(sample()), 10, 5), 10, 5);
  // Keeping 7 bytes leaves the header with nothing to decode; the other lengths end the data at
  // later points.
  for (size_t keep : {size_t{7}, size_t{100}, file.size() / 2, file.size() - 40}) {
    CompressedStream s;
    s.file.assign(file.begin(), file.begin() + keep);
    s.decoder = heatshrink_decoder_alloc(16384, 10, 5);
    std::vector<Entry> seen;
    EXPECT_EQ(walk(&s, 1000, &seen), MTAR_EREADFAIL) << keep;
    heatshrink_decoder_free(s.decoder);
  }
}

}  // namespace
