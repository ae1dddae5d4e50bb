// The Lottie service on the card: files of our own rendered by rlottie at
// the frame the elapsed time gives, in virtual time; broken files refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "lottie/lottie_service.h"
#include "lottie_fixture.h"
#include "storage_files.h"
#include "storage_fixture.h"

namespace {

struct Frames {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> ticks;
  size_t size = 0;
};

void on_frame(const uint8_t* buffer, void* context) {
  HostContext host;  // the test's record of frames is no firmware memory
  auto* f = static_cast<Frames*>(context);
  f->frames.emplace_back(buffer, buffer + f->size);
  f->ticks.push_back(kova_get_tick());
}

// The left-most column of the red square in a 16 x 16 frame's row 8; -1: none.
int square_left(const std::vector<uint8_t>& frame) {
  for (int x = 0; x < 16; ++x) {
    const uint8_t* p = &frame[size_t(8 * 16 + x) * 4];  // B, G, R, A
    if (p[3] == 0xFF && p[2] == 0xFF && p[1] == 0 && p[0] == 0) return x;
  }
  return -1;
}

class LottieTest : public StorageTest {
 protected:
  // Starts the service and runs `body` with it and the storage client.
  void with_service(std::function<void(LottieService*, Storage*)> body) {
    run_thread(
        [&] {
          KovaThread* thread = kova_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
          kova_thread_set_appid(thread, "lottie");
          kova_thread_start(thread);
          auto* service = static_cast<LottieService*>(kova_record_open(RECORD_LOTTIE));
          auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
          body(service, storage);
          kova_record_close(RECORD_STORAGE);
          kova_record_close(RECORD_LOTTIE);
        },
        120'000);
  }
};

}  // namespace

// 60 frames at 30 a second: a 33 ms timer, the first frame at once, the
// square where the frame of the elapsed time puts it, and a wrap after
// frame 59.
TEST_F(LottieTest, AnAnimationPlaysAtItsRateAndWraps) {
  with_service([&](LottieService* service, Storage* storage) {
    ASSERT_TRUE(storage_test_put(storage, "/ext/box.json", lottie_test_file()));
    Frames frames;
    LottieServiceTask* task = lottie_service_task_alloc(service, on_frame, &frames);
    LottieServiceTaskInfo info{};
    EXPECT_FALSE(lottie_service_task_get_info(task, &info));
    EXPECT_FALSE(lottie_service_task_start(task));
    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/box.json"));
    ASSERT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_width, 16);
    EXPECT_EQ(info.canvas_height, 16);
    EXPECT_EQ(info.stride, 64u);
    EXPECT_EQ(info.canvas_buf_size, 1024u);
    frames.size = info.canvas_buf_size;
    uint32_t start = kova_get_tick();
    ASSERT_TRUE(lottie_service_task_start(task));
    kova_delay_ms(1);
    ASSERT_EQ(frames.frames.size(), 1u);
    EXPECT_EQ(frames.ticks[0], start);
    EXPECT_EQ(square_left(frames.frames[0]), 2);  // frame 0: centre 4
    kova_delay_ms(1000);
    // One frame per 33 ms tick.
    EXPECT_EQ(frames.frames.size(), 1u + 1000 / 33);
    EXPECT_EQ(frames.ticks[1] - start, 33u);
    // At 990 ms: frame 29.7, drawn as 30: the centre halfway, at 8.
    EXPECT_EQ(square_left(frames.frames.back()), 6);
    kova_delay_ms(1050);
    // Past frame 59 the animation starts again near the left.
    EXPECT_LT(square_left(frames.frames.back()), 4);
    lottie_service_task_free(task);
  });
}

TEST_F(LottieTest, ASingleFrameRendersOnceWithoutATimer) {
  with_service([&](LottieService* service, Storage* storage) {
    ASSERT_TRUE(storage_test_put(storage, "/ext/one.json", lottie_test_file("30", "1")));
    Frames frames;
    frames.size = 1024;
    LottieServiceTask* task = lottie_service_task_alloc(service, on_frame, &frames);
    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/one.json"));
    ASSERT_TRUE(lottie_service_task_start(task));
    kova_delay_ms(500);
    EXPECT_EQ(frames.frames.size(), 1u);
    lottie_service_task_free(task);
  });
}

// Files that cannot be played are refused before they reach the timer: a
// rate of 0 (an endless duration), no frames, no canvas, no JSON.
TEST_F(LottieTest, BrokenFilesAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {"missing", "", "Failed to open file"},
      {"rate 0", lottie_test_file("0"), "Unsupported timing"},
      {"no frames", lottie_test_file("30", "0"), "Unsupported timing: 0 frames"},
      {"no canvas", lottie_test_file("30", "60", "0"), "Unsupported canvas"},
      {"huge canvas", lottie_test_file("30", "60", "100000"), "Unsupported canvas"},
      {"not JSON", "{\"layers\": [", "Not a Lottie document"},
  };
  with_service([&](LottieService* service, Storage* storage) {
    Frames frames;
    LottieServiceTask* task = lottie_service_task_alloc(service, on_frame, &frames);
    for (const Case& c : cases) {
      std::string path = std::string("/ext/") + c.what + ".json";
      if (!c.text.empty()) {
        ASSERT_TRUE(storage_test_put(storage, path, c.text));
      }
      size_t from = log().size();
      EXPECT_FALSE(lottie_service_task_set_source(task, path.c_str())) << c.what;
      EXPECT_NE(log().find(c.line, from), std::string::npos) << c.what << ": " << log().substr(from);
      LottieServiceTaskInfo info{};
      EXPECT_FALSE(lottie_service_task_get_info(task, &info)) << c.what;
      EXPECT_FALSE(lottie_service_task_start(task)) << c.what;
    }
    EXPECT_TRUE(frames.frames.empty());
    lottie_service_task_free(task);
  });
}

// rlottie has no slots: the service fills "sid" properties itself, from the
// file's own slots and from an override, which must name a slot there is.
TEST_F(LottieTest, SlotsRecolourTheSquare) {
  std::string file = lottie_test_file("30", "60", "16", R"({"sid":"colour","a":0,"k":[1,0,0,1]})");
  file.insert(file.size() - 1, R"(,"slots":{"colour":{"p":{"a":0,"k":[0,0,1,1]}}})");
  with_service([&](LottieService* service, Storage* storage) {
    ASSERT_TRUE(storage_test_put(storage, "/ext/slots.json", file));
    Frames frames;
    frames.size = 1024;
    LottieServiceTask* task = lottie_service_task_alloc(service, on_frame, &frames);
    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/slots.json"));
    ASSERT_TRUE(lottie_service_task_start(task));
    kova_delay_ms(1);
    const uint8_t* px = &frames.frames.back()[size_t(8 * 16 + 3) * 4];
    EXPECT_EQ(px[0], 0xFF) << "blue from the file's slot";
    EXPECT_EQ(px[2], 0x00);
    EXPECT_TRUE(lottie_service_task_override_slot(task, R"({"colour":{"p":{"a":0,"k":[0,1,0,1]}}})"));
    EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"other":{"p":{"a":0,"k":[0,1,0,1]}}})"));
    EXPECT_FALSE(lottie_service_task_override_slot(task, "not json"));
    kova_delay_ms(40);
    px = &frames.frames.back()[size_t(8 * 16 + 3) * 4];
    EXPECT_EQ(px[1], 0xFF) << "green from the override";
    EXPECT_EQ(px[0], 0x00);
    lottie_service_task_free(task);
  });
}

// Rows of different lengths: each row copied alone, never past either end.
TEST(LottieFrameCopy, RowsOfOtherLengthsStayInBounds) {
  std::vector<uint8_t> src(3 * 12);  // 3 rows of 2 pixels and 4 bytes of padding
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
  std::vector<uint8_t> dst(3 * 8, 0);
  lottie_frame_copy(dst.data(), 8, dst.size(), src.data(), 12, src.size(), 2, 3);
  for (size_t y = 0; y < 3; ++y) {
    EXPECT_EQ(std::memcmp(&dst[y * 8], &src[y * 12], 8), 0) << y;
  }
  // A destination shorter than the frame keeps its whole rows only.
  std::vector<uint8_t> small(12, 0);
  lottie_frame_copy(small.data(), 8, small.size(), src.data(), 12, src.size(), 2, 3);
  EXPECT_EQ(std::memcmp(&small[0], &src[0], 8), 0);
  EXPECT_EQ(small[8], 0);
  EXPECT_EQ(lottie_service_stride(72), 288u);
}
