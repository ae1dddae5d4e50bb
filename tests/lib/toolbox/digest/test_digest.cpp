/*
 * Checks MD5 and SHA-256 against known vectors, then uses the buffer functions as the reference
 * for the stream ones. Every digest is compared as hex text, which tests the conversion along the
 * way.
 */
#include <gtest/gtest.h>

#include <string>

#include "../stream/mem_stream.h"
#include "toolbox/digest/digest_hex.h"
#include "toolbox/digest/md5_calc.h"
#include "toolbox/digest/sha256_calc.h"

namespace {

// The string starts with "old" in it, so the result is right only if digest_to_hex_string replaces
// the text instead of appending.
std::string hex(const uint8_t* digest, size_t size) {
  KovaString* text = kova_string_alloc_set_str("old");
  digest_to_hex_string(digest, size, text);
  std::string result = kova_string_get_cstr(text);
  kova_string_free(text);
  return result;
}

std::string md5_of(const std::string& data) {
  uint8_t out[MD5_CALC_DIGEST_SIZE];
  md5_calc_buffer(data.data(), data.size(), out);
  return hex(out, sizeof(out));
}

std::string sha256_of(const std::string& data) {
  uint8_t out[SHA256_CALC_DIGEST_SIZE];
  sha256_calc_buffer(data.data(), data.size(), out);
  return hex(out, sizeof(out));
}

}  // namespace

TEST(DigestTest, KnownVectorsAsLowerCaseHex) {
  struct Case {
    std::string data;
    const char* md5;
    const char* sha256;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(md5_of(c.data), c.md5) << c.data.size() << " bytes";
    EXPECT_EQ(sha256_of(c.data), c.sha256) << c.data.size() << " bytes";
  }
}

TEST(DigestTest, StreamDigestCoversTheRestOfTheStreamInChunks) {
  // 70001 bytes: several SHA-256 chunks and many MD5 chunks, the last partial.
  std::vector<uint8_t> bytes = pattern(70001);
  for (size_t start : {size_t{0}, size_t{12345}}) {
    MemStream md5_stream(bytes);
    MemStream sha_stream(bytes);
    // A digest starts at the stream's current position and does not rewind: from 12345, the
    // remaining 57656 bytes are digested and counted. Each algorithm has its own stream because
    // reading uses it up.
    md5_stream.position = sha_stream.position = start;
    uint8_t md5_out[MD5_CALC_DIGEST_SIZE];
    uint8_t sha_out[SHA256_CALC_DIGEST_SIZE];
    EXPECT_EQ(md5_calc_stream(md5_stream.stream(), md5_out), bytes.size() - start);
    EXPECT_EQ(sha256_calc_stream(sha_stream.stream(), sha_out), bytes.size() - start);
    std::string rest(bytes.begin() + static_cast<long>(start), bytes.end());
    EXPECT_EQ(hex(md5_out, sizeof(md5_out)), md5_of(rest));
    EXPECT_EQ(hex(sha_out, sizeof(sha_out)), sha256_of(rest));
  }
}

TEST(DigestTest, AShortReadShowsInTheDigestedCount) {
  MemStream stream(pattern(5000));
  // The stream gives out after 1000 of its 5000 bytes. The returned count is what tells the
  // caller, since a digest is still produced, and it is the valid one of those first 1000 bytes.
  stream.read_limit = 1000;
  uint8_t out[SHA256_CALC_DIGEST_SIZE];
  EXPECT_EQ(sha256_calc_stream(stream.stream(), out), 1000u);
  EXPECT_EQ(hex(out, sizeof(out)), sha256_of(std::string(stream.data.begin(), stream.data.begin() + 1000)));
}
