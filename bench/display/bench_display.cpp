// bench_display: per frame, the front matrix's encode in the driver and the
// LED model's decode of that stream, and the back panel's L8 to 4-bit
// conversion. Medians of interleaved runs, in microseconds on this host.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "back_display/back_display.h"
#include "bench_mode.h"
#include "board/led_matrix_model.h"
#include "drivers/front_display/front_display_driver.h"

namespace {

const int kRuns = bench_pick(9, 1);
const int kReps = bench_pick(200, 5);

// Mean time of one call within a run: the clock is read only around the whole loop, so its own
// cost is spread over kReps calls.
template <class F>
double time_us(F body) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) body();
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / kReps;
}

// Takes a copy, so sorting leaves the caller's samples in run order. `v` must not be empty; 9
// samples give index 4, the true middle, while an even count would give the upper of the two
// middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  static FrontDisplayDriver driver;
  front_display_index_lut_generate(driver.index_lut);
  front_display_gamma_lut_generate(driver.gamma_lut, 80);
  std::vector<uint8_t> frame(kFrontDisplayFrameSize), black(kFrontDisplayFrameSize, 0);
  // The cast wraps modulo 256: byte 19 is 248 and byte 20 is 5. As 13 is odd, any 256 consecutive
  // bytes hold every value once.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
  static uint8_t stream[kFrontDisplaySpiBufSize];
  LedMatrixModel* model = led_matrix_model_alloc();
  std::vector<uint8_t> grey(kBackDisplayWidth * kBackDisplayHeight);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 7);
  static uint8_t panel[kBackDisplayFrameSize];

  std::vector<double> encode, encode_black, decode, convert;
  // Each pass times all four jobs once, so a slow spell of the host falls on all of them rather
  // than on one.
  for (int run = 0; run < kRuns; ++run) {
    encode.push_back(time_us([&] { led_driver_encode_buffer(&driver, frame.data(), stream); }));
    encode_black.push_back(time_us([&] { led_driver_encode_buffer(&driver, black.data(), stream); }));
    // The black encode has just overwritten `stream`; without this untimed call the decode would
    // be measured on the black frame.
    led_driver_encode_buffer(&driver, frame.data(), stream);
    decode.push_back(time_us([&] { led_matrix_model_decode_stream(model, stream, sizeof stream); }));
    convert.push_back(time_us([&] { buffer_l8_to_l4(grey.data(), panel, kBackDisplayFrameSize); }));
  }
  std::printf("medians of %d interleaved runs of %d frames (us per frame):\n", kRuns, kReps);
  std::printf("%-40s %9.2f   goal 50\n", "front encode (driver, colour frame)", median(encode));
  std::printf("%-40s %9.2f\n", "front encode (driver, black frame)", median(encode_black));
  std::printf("%-40s %9.2f   goal <= %.2f (the encode)\n", "front decode (LED model, 13824 bytes)", median(decode),
              median(encode));
  // A sum of two medians, not the median of per-run sums.
  std::printf("%-40s %9.2f\n", "front path (encode + decode)", median(encode) + median(decode));
  std::printf("%-40s %9.2f\n", "back L8 to 4-bit conversion", median(convert));
  led_matrix_model_free(model);
  return 0;
}
