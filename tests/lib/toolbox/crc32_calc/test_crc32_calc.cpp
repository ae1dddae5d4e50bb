/*
 * Checks the CRC-32 against known values, then checks that a result can be passed back in to carry
 * on over the next piece of data.
 */
#include <gtest/gtest.h>

#include <string>

#include "toolbox/crc32_calc/crc32_calc.h"

TEST(Crc32Test, KnownValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"123456789", 0xCBF43926u},
           {"", 0x00000000u},
           {"a", 0xE8B7BE43u},
           {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
           {std::string(32, '\0'), 0x190A55ADu},
           {std::string(32, '\xFF'), 0xFF6CAB0Bu},
       }) {
    EXPECT_EQ(crc32_calc_buffer(0, c.data.data(), c.data.size()), c.crc) << "'" << c.data << "'";
  }
}

TEST(Crc32Test, ContinuesAcrossCalls) {
  const std::string data = "123456789";
  // Splits at 0 and 9 leave one piece empty, and an empty piece must hand the CRC back unchanged.
  for (size_t split = 0; split <= data.size(); split++) {
    uint32_t crc = crc32_calc_buffer(0, data.data(), split);
    crc = crc32_calc_buffer(crc, data.data() + split, data.size() - split);
    EXPECT_EQ(crc, 0xCBF43926u) << "split at " << split;
  }
}
