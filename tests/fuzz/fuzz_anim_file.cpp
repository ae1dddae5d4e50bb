// Animation files (".anim") as the animated-image widget reads them: any
// bytes are refused by the header check or give frames that all lie inside
// the file, of a size the widget's one frame buffer holds, at a rate that
// makes a timer period of at least 10 ms.
#include <cstdint>
#include <cstring>

#include "gui/modules/anim_image/anim_image_file.h"
#include "support/fuzz_runtime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kAnimImageHeaderSize) return 0;
  fuzz_runtime_run(
      [&] {
        AnimImageFileHeader h = anim_image_header_parse(data);
        if (!anim_image_validate_header(&h, size)) return;
        uint32_t frame_size = anim_image_header_frame_size(&h);
        if (frame_size == 0 || frame_size > kAnimImageMaxFrameSize) fuzz_fail("a frame the widget cannot hold");
        if (h.fps == 0 || 1000 / h.fps < 10) fuzz_fail("a timer period below 10 ms");
        static uint8_t frame[kAnimImageMaxFrameSize];
        for (uint32_t i = 0; i < h.frame_count; ++i) {
          uint64_t at = anim_image_header_frame_offset(&h, i);
          if (at + frame_size > size) fuzz_fail("a frame past the end of the file");
          std::memcpy(frame, data + at, frame_size);
        }
      },
      10'000);
  return 0;
}
