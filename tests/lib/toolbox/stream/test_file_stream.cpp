/*
 * Opens file streams under /ext and checks seeking, copying and delete_and_insert by the stream's
 * position and by the bytes left in the file. Content goes in through put and comes back through
 * get, each with its own short-lived stream. Tests free their streams before calling get, so it
 * reads finished content.
 */
#include <string>

#include "storage_fixture.h"
#include "toolbox/stream/file_stream.h"

namespace {

class FileStreamTest : public StorageTest {};

// FSOM_CREATE_ALWAYS drops old content, so a path can be reused for each case. A failed ASSERT
// returns from put alone, and the calling test goes on.
void put(Storage* s, const char* path, const std::string& text) {
  Stream* st = file_stream_alloc(s);
  ASSERT_TRUE(file_stream_open(st, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
  stream_write(st, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  stream_free(st);
}

// A path that can't be opened gives an empty string, the same as an empty file. The second resize
// trims the result to the bytes really read.
std::string get(Storage* s, const char* path) {
  Stream* st = file_stream_alloc(s);
  std::string out;
  if (file_stream_open(st, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    out.resize(stream_size(st));
    out.resize(stream_read(st, reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }
  stream_free(st);
  return out;
}

TEST_F(FileStreamTest, SeekStaysInsideFile) {
  with_storage([](Storage* s) {
    put(s, "/ext/a", "0123456789");
    Stream* st = file_stream_alloc(s);
    ASSERT_TRUE(file_stream_open(st, "/ext/a", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    // clang-format off
    struct { int32_t offset; StreamOffset type; bool ok; size_t position; } cases[] = {
        {-1, StreamOffsetFromStart, false, 0}, {20, StreamOffsetFromStart, false, 10},
        {10, StreamOffsetFromStart, true, 10}, {-4, StreamOffsetFromEnd, true, 6},
        {2, StreamOffsetFromCurrent, true, 8}, {-9, StreamOffsetFromCurrent, false, 0},
    };
    // clang-format on
    for (auto& c : cases) {
      // One stream serves all the rows, so their order matters: 6 from the fourth row plus 2 gives
      // 8, and 8 - 9 falls below the start, so the position stops at 0 and the seek returns false.
      EXPECT_EQ(stream_seek(st, c.offset, c.type), c.ok) << c.offset;
      EXPECT_EQ(stream_tell(st), c.position) << c.offset;
    }
    stream_free(st);
  });
}

TEST_F(FileStreamTest, CopyCountsWholeChunksAndKeepsTail) {
  with_storage([](Storage* s) {
    put(s, "/ext/src", std::string(700, 'x'));
    put(s, "/ext/dst", std::string(1000, 'y'));
    put(s, "/ext/empty", "");
    Stream* from = file_stream_alloc(s);
    Stream* to = file_stream_alloc(s);
    ASSERT_TRUE(file_stream_open(from, "/ext/src", FSAM_READ, FSOM_OPEN_EXISTING));
    ASSERT_TRUE(file_stream_open(to, "/ext/dst", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    // 700 of the 1000 asked: one whole chunk, the short one is dropped.
    EXPECT_EQ(stream_copy(from, to, 1000), 512u);
    EXPECT_EQ(stream_tell(to), 512u);
    // Starts again from the beginning of both streams, so the 512 left by the first copy has no
    // effect, and the final 188 bytes are copied too.
    EXPECT_EQ(stream_copy_full(from, to), 700u);
    stream_free(to);
    stream_free(from);
    EXPECT_EQ(get(s, "/ext/dst"), std::string(700, 'x') + std::string(300, 'y'));

    from = file_stream_alloc(s);
    to = file_stream_alloc(s);
    ASSERT_TRUE(file_stream_open(from, "/ext/empty", FSAM_READ, FSOM_OPEN_EXISTING));
    ASSERT_TRUE(file_stream_open(to, "/ext/dst", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    EXPECT_EQ(stream_copy_full(from, to), 0u);
    stream_free(to);
    stream_free(from);
    EXPECT_EQ(get(s, "/ext/dst").size(), 1000u);
  });
}

bool insert_abc(Stream* stream, void*) { return stream_write(stream, reinterpret_cast<const uint8_t*>("abc"), 3) == 3; }

TEST_F(FileStreamTest, DeleteAndInsert) {
  with_storage([](Storage* s) {
    // clang-format off
    struct { size_t position, del; StreamWriteCB cb; const char* after; size_t new_position; } cases[] = {
        {0, 20, nullptr, "", 0}, {4, 2, insert_abc, "0123abc6789", 7}, {10, 5, insert_abc, "0123456789abc", 13},
    };
    // clang-format on
    for (auto& c : cases) {
      put(s, "/ext/f", "0123456789");
      Stream* st = file_stream_alloc(s);
      ASSERT_TRUE(file_stream_open(st, "/ext/f", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
      stream_seek(st, static_cast<int32_t>(c.position), StreamOffsetFromStart);
      // Deleting 20 bytes of 10 stops at the end. At position 4, removing 45 and inserting abc
      // leaves the position after the new text, 4 + 3 = 7; at the end there is nothing to delete
      // and the text is appended.
      EXPECT_TRUE(st->vtable->delete_and_insert(st, c.del, c.cb, nullptr));
      EXPECT_EQ(stream_tell(st), c.new_position);
      stream_free(st);
      EXPECT_EQ(get(s, "/ext/f"), c.after);
    }
    File* dir = storage_file_alloc(s);
    ASSERT_TRUE(storage_dir_open(dir, "/ext"));
    char name[256];
    FileInfo info;
    while (storage_dir_read(dir, &info, name, sizeof name))
      EXPECT_EQ(std::string(name).find(".scratch"), std::string::npos);
    storage_file_free(dir);
  });
}

}  // namespace
