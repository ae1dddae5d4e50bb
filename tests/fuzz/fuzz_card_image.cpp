// The simulator's check of a data folder's card image at start (its
// partition table against its size): whatever the image holds, the check
// ends, and a refusal always says why. The input is the image itself,
// after one byte for the least size in MiB the device needs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim_card.h"
#include "support/fuzz_fail_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // In the run's own folder (fuzz.sh's work folder), one file a process.
  static const std::string path = "fuzz-card-image-" + std::to_string(getpid()) + ".img";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzz_fail_plain("cannot write the image");
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) fuzz_fail_plain("cannot write the image");
  std::fclose(f);
  std::string problem;
  const bool whole = sim_card_image_whole(path, data[0] % 4, &problem);
  if (!whole && problem.empty()) fuzz_fail_plain("a refusal without its reason");
  if (whole && !problem.empty()) fuzz_fail_plain("a reason without a refusal");
  // An empty image is a new card: always whole.
  if (size == 1 && !whole) fuzz_fail_plain("an empty image refused");
  return 0;
}
