/*
 * Connects script lines to the simulated card slot, and judges a card image by its length. The
 * script part hands each line to a handler that moves the card. The image part reads the partition
 * table in the first sector and compares the furthest partition end with the file's size.
 */
#include "sim_card.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include "board/sd_card.h"
#include "sim_script.h"

namespace {

bool card_line(std::string_view line) {
  if (line != "card pull" && line != "card insert") return false;
  host_sd_card_set_inserted(line == "card insert");
  return true;
}

}  // namespace

bool sim_card_start_script(const std::string& path) {
  return path.empty() || sim_script_start(path, "card", card_line);
}

bool sim_card_image_whole(const std::string& path, uint64_t least_mib, std::string* problem) {
  constexpr uint64_t kMib = 1024 * 1024;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;
  // The card in the slot is the image's whole MiB.
  const uint64_t card_mib = static_cast<uint64_t>(st.st_size) / kMib;
  uint8_t mbr[512] = {};
  std::ifstream image(path, std::ios::binary);
  image.read(reinterpret_cast<char*>(mbr), sizeof mbr);
  uint64_t end = 0;  // the end of the last partition, in bytes
  // An image shorter than 512 bytes fails the read and one without the 55 AA signature has no
  // table; either way `end` stays 0 and only `least_mib` counts.
  if (image && mbr[510] == 0x55 && mbr[511] == 0xAA) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t* entry = mbr + 446 + 16 * i;
      auto word = [&](int at) {
        return uint64_t{entry[at]} | uint64_t{entry[at + 1]} << 8 | uint64_t{entry[at + 2]} << 16 |
               uint64_t{entry[at + 3]} << 24;
      };
      // An entry that is no partition (a boot sector's code) is passed over.
      if (entry[4] == 0 || entry[4] == 0xEE || (entry[0] != 0 && entry[0] != 0x80)) continue;
      // Start sector plus sector count, in 512-byte sectors: 8192 + 2097152 gives 1077936128
      // bytes, which is 1028 MiB.
      end = std::max(end, (word(8) + word(12)) * 512);
    }
  }
  // Rounded up, while the card's size is rounded down, so a partition ending one sector past 1028
  // MiB needs 1029.
  const uint64_t need_mib = std::max(least_mib, (end + kMib - 1) / kMib);
  if (card_mib >= need_mib) return true;
  *problem = "the card image '" + path + "' holds " + std::to_string(card_mib) + " MiB, but " +
             (end > card_mib * kMib ? "its partitions reach " + std::to_string(need_mib) + " MiB: it was cut short"
                                    : "the device's partitions need " + std::to_string(need_mib) + " MiB");
  return false;
}
