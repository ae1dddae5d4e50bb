// Lottie files as the Lottie service reads them: any text is refused, or is
// prepared and loaded into an animation of bounded size and sane timing
// whose first and last frames render into a buffer of exactly its size.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lottie/lottie_service.h"
#include "lottie/lottie_source.h"
#include "support/fuzz_runtime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLottieMaxFileSize) return 0;
  fuzz_runtime_run(
      [&] {
        std::string text(reinterpret_cast<const char*>(data), size), prepared;
        if (!lottie_source_prepare(text, nullptr, &prepared)) return;
        std::unique_ptr<rlottie::Animation> animation = lottie_source_load(prepared);
        if (animation == nullptr) return;
        size_t w = 0, h = 0;
        animation->size(w, h);
        double fps = animation->frameRate();
        if (w == 0 || h == 0 || w > size_t(kLottieMaxSide) || h > size_t(kLottieMaxSide))
          fuzz_fail("canvas out of bounds");
        if (!std::isfinite(fps) || fps <= 0 || 1000.0 / fps < 1 || animation->totalFrame() == 0)
          fuzz_fail("bad timing");
        std::vector<uint32_t> buffer(w * h);
        for (size_t frame : {size_t(0), animation->totalFrame() - 1}) {
          animation->renderSync(frame, rlottie::Surface(buffer.data(), w, h, lottie_service_stride(int32_t(w))));
        }
      },
      60'000, 65536);
  return 0;
}
