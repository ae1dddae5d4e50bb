// The audio service against the simulated SAI output and amplifier, in
// virtual time: sound files on the card played and compared sample for
// sample with what the simulator's WAV output holds, after the volume rule.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/host_audio.h"
#include "board/host_board.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "service_settings_file.h"
#include "storage_fixture.h"
#include "toolbox/json_config/json_config.h"

namespace {

using Samples = std::vector<int16_t>;

// Every value from -32768 up, then down again: a file that tells any two
// of its samples apart and covers both ends.
Samples pattern(size_t n) {
  Samples s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(static_cast<uint16_t>(i * 7919u + 0x8000u));
  return s;
}

std::string bytes_of(const Samples& s) {
  std::string b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<char>(s[i] & 0xFF);
    b[2 * i + 1] = static_cast<char>((static_cast<uint16_t>(s[i]) >> 8) & 0xFF);
  }
  return b;
}

Samples at_volume(Samples s, float volume) {
  if (volume < 1.0f) {
    for (int16_t& v : s) v = static_cast<int16_t>(std::lroundf(static_cast<float>(v) * volume));
  }
  return s;
}

class AudioTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    wav_ = ::testing::TempDir() + "audio-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid()) + ".wav";
    std::string error;
    ASSERT_TRUE(host_audio_wav_create(wav_, &error)) << error;
    ASSERT_TRUE(host_audio_wav_open(wav_, &error)) << error;
  }
  void TearDown() override {
    host_audio_close();
    if (HasFailure()) std::cerr << log();
    std::filesystem::remove(wav_);
    StorageTest::TearDown();
  }

  void put_file(const std::string& path, const std::string& bytes) {
    static std::string p, b;
    p = path;
    b = bytes;
    with_storage([](Storage* storage) {
      File* f = storage_file_alloc(storage);
      ASSERT_TRUE(storage_file_open(f, p.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
      ASSERT_EQ(storage_file_write(f, b.data(), b.size()), b.size());
      storage_file_close(f);
      storage_file_free(f);
    });
  }

  // Runs `body` with the service started (as the table does) and its record open.
  void with_audio(std::function<void(Audio*)> body) {
    run_thread(
        [&] {
          KovaThread* t = kova_thread_alloc_service("AudioSrv", 2048, audio_srv, nullptr);
          kova_thread_set_appid(t, "audio");
          kova_thread_start(t);
          auto* audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
          body(audio);
          kova_record_close(RECORD_AUDIO);
        },
        120'000);
  }

  // Waits until the amplifier is off again (at most `ms`).
  static bool wait_until_quiet(uint32_t ms = 10'000) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
      kova_delay_ms(10);
      if (ns4168_model_mode(host_board_amplifier()) == 0) return true;
    }
    return false;
  }

  // What the WAV output holds; the run's output closed first.
  Samples heard() {
    host_audio_close();
    uint32_t rate = 0;
    Samples s;
    std::string error;
    EXPECT_TRUE(host_audio_wav_read(wav_, &rate, &s, &error)) << error;
    EXPECT_EQ(rate, kHostAudioRateHz);
    return s;
  }

  // The file's samples, then only silence, and the output stopped within
  // two halves and a batch of frames after the end was found.
  void expect_played(const Samples& expected) {
    Samples got = heard();
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    for (size_t i = expected.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "sample " << i << " after the end";
    EXPECT_LT(got.size(), expected.size() + 3 * kAudioHalfSamples + 64);
  }

  // Runs `body` in a thread of the service's application id ("/data" is
  // the service's folder).
  void as_audio(void (*body)()) {
    run_thread([body] { service_settings_file_call("audio", body); });
  }

  std::string wav_;
};

}  // namespace

TEST(AudioVolume, ScalingRoundsHalvesAwayFromZero) {
  struct Case {
    int16_t in;
    float volume;
    int16_t out;
  } cases[] = {{3, 0.5f, 2},         {-3, 0.5f, -2},         {1, 0.5f, 1},           {-1, 0.5f, -1},
               {32767, 0.5f, 16384}, {-32768, 0.5f, -16384}, {-32768, 1.0f, -32768}, {32767, 1.0f, 32767},
               {1000, 0.0f, 0},      {12345, 1.5f, 12345}};
  for (const Case& c : cases) {
    int16_t v = c.in;
    audio_adjust_volume(&v, 1, c.volume);
    EXPECT_EQ(v, c.out) << c.in << " x " << c.volume;
  }
}

TEST_F(AudioTest, A5000ByteFileIsHeardAsItIsThenSilenceAndTheOutputStops) {
  const Samples file = pattern(2500);
  put_file("/ext/short.snd", bytes_of(file));
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/short.snd"));
    ASSERT_TRUE(wait_until_quiet());
  });
  expect_played(file);
}

TEST_F(AudioTest, ALongFileAtHalfVolumeIsHeardSampleForSample) {
  // Seven halves and a part: every refill, the partial last one too.
  const Samples file = pattern(7 * kAudioHalfSamples + 1234);
  put_file("/ext/long.snd", bytes_of(file));
  with_audio([](Audio* audio) {
    audio_set_volume(audio, 0.5f);
    ASSERT_TRUE(audio_play_file(audio, "/ext/long.snd"));
    ASSERT_TRUE(wait_until_quiet());
  });
  expect_played(at_volume(file, 0.5f));
}

// The end of the file must be silence even when the service comes late to
// the half event after it: a half left holding the file's data would be
// heard again until the output stops. A file of three halves ends with the
// half event that comes when its last half has left for the FIFO, 6143 - 8
// frames after the start; a busier thread holds the processor then.
TEST_F(AudioTest, TheEndOfAFileIsNotHeardAgainWhenTheServiceIsLate) {
  const Samples file = pattern(3 * kAudioHalfSamples);
  put_file("/ext/three.snd", bytes_of(file));
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/three.snd"));
    KovaThread* busy = kova_thread_alloc_ex(
        "busy", 1024,
        [](void*) -> int32_t {
          kova_delay_ms(135);
          kova_delay_us(5000);
          return 0;
        },
        nullptr);
    kova_thread_set_priority(busy, KovaThreadPriorityHigh);
    kova_thread_start(busy);
    EXPECT_TRUE(wait_until_quiet());
    kova_thread_join(busy);
    kova_thread_free(busy);
  });
  Samples got = heard();
  ASSERT_GT(got.size(), file.size() + 64);  // the stop came late
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(got[i], file[i]) << "sample " << i;
  for (size_t i = file.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "sample " << i << " after the end";
}

TEST_F(AudioTest, AFileWithAnOddByteDropsTheLastHalfSample) {
  const Samples file = pattern(3000);
  put_file("/ext/odd.snd", bytes_of(file) + "\x7F");
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/odd.snd"));
    ASSERT_TRUE(wait_until_quiet());
  });
  expect_played(file);
}

TEST_F(AudioTest, StopEndsPlaybackAtTheNextHalf) {
  put_file("/ext/long.snd", bytes_of(pattern(20 * kAudioHalfSamples)));
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/long.snd"));
    kova_delay_ms(100);
    audio_stop(audio);
    ASSERT_TRUE(wait_until_quiet(200));
  });
  Samples got = heard();
  EXPECT_GT(got.size(), 4000u);
  EXPECT_LT(got.size(), 100 * 45 + 2 * kAudioHalfSamples + 64);  // 100 ms and at most two halves
}

TEST_F(AudioTest, APlayReplacesTheRunningOneFromTheNewFilesStart) {
  const Samples first = pattern(20 * kAudioHalfSamples);
  Samples second(3000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(i + 1);
  put_file("/ext/first.snd", bytes_of(first));
  put_file("/ext/second.snd", bytes_of(second));
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/first.snd"));
    kova_delay_ms(100);
    ASSERT_TRUE(audio_play_file(audio, "/ext/second.snd"));
    ASSERT_TRUE(wait_until_quiet());
  });
  Samples got = heard();
  // The second file follows what was heard of the first, from its start.
  auto at = std::search(got.begin(), got.end(), second.begin(), second.end());
  ASSERT_NE(at, got.end());
  for (auto it = got.begin(); it != at; ++it) ASSERT_EQ(*it, first[it - got.begin()]);
  for (auto it = at + static_cast<long>(second.size()); it != got.end(); ++it) ASSERT_EQ(*it, 0);
}

// A half event that the old output raised just before a new play stopped
// it waits in the service's loop behind the play: it must not refill a half
// of the new output, which the DMA is then playing.
TEST_F(AudioTest, AHalfEventOfTheReplacedOutputIsNotTakenForTheNewOnes) {
  const Samples first = pattern(20 * kAudioHalfSamples);
  Samples second(5 * kAudioHalfSamples + 500);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(i % 30000 + 1);
  put_file("/ext/first.snd", bytes_of(first));
  put_file("/ext/second.snd", bytes_of(second));
  with_audio([](Audio* audio) {
    ASSERT_TRUE(audio_play_file(audio, "/ext/first.snd"));
    // The first half event comes some 46 ms after the start: hold the
    // processor over it, then ask for the next play at once.
    static Audio* a;
    a = audio;
    KovaThread* busy = kova_thread_alloc_ex(
        "busy", 2048,
        [](void*) -> int32_t {
          kova_delay_ms(35);
          kova_delay_us(20'000);
          audio_play_file(a, "/ext/second.snd");
          return 0;
        },
        nullptr);
    kova_thread_set_priority(busy, KovaThreadPriorityHigh);
    kova_thread_start(busy);
    kova_thread_join(busy);
    kova_thread_free(busy);
    ASSERT_TRUE(wait_until_quiet());
  });
  Samples got = heard();
  auto at = std::search(got.begin(), got.end(), second.begin(), second.begin() + 16);
  ASSERT_NE(at, got.end());
  const size_t start = static_cast<size_t>(at - got.begin());
  ASSERT_GE(got.size(), start + second.size());
  for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(got[start + i], second[i]) << "sample " << i;
}

TEST_F(AudioTest, MissingAndEmptyFilesAreRefusedAndNothingPlays) {
  put_file("/ext/empty.snd", "");
  with_audio([](Audio* audio) {
    EXPECT_FALSE(audio_play_file(audio, "/ext/none.snd"));
    EXPECT_FALSE(audio_play_file(audio, "/ext/empty.snd"));
    kova_delay_ms(100);
  });
  EXPECT_NE(log().find("Failed to open file: /ext/none.snd"), std::string::npos);
  EXPECT_NE(log().find("Failed to load file data: /ext/empty.snd"), std::string::npos);
  EXPECT_EQ(ns4168_model_samples_heard(host_board_amplifier()), 0u);
  EXPECT_TRUE(heard().empty());
}

// Outside values (a request, a settings file) above 1 play at full volume
// and below 0 mute; neither stops the system.
TEST_F(AudioTest, AVolumeOutOfRangeIsClampedStoredAndAnnounced) {
  static int announced;
  announced = 0;
  with_audio([](Audio* audio) {
    kova_pubsub_subscribe(
        audio_get_pubsub(audio),
        [](const void* m, void*) {
          if (static_cast<const AudioEvent*>(m)->type == AudioEventVolumeUpdate) ++announced;
        },
        nullptr);
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 1.0f);  // the default
    audio_set_volume(audio, 1.5f);
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 1.0f);
    audio_set_volume(audio, -0.25f);
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.0f);
    audio_set_volume(audio, 0.25f);
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.25f);
  });
  EXPECT_EQ(announced, 3);
}

TEST_F(AudioTest, AStoredVolumeOutOfRangePlaysAtTheNearestEnd) {
  as_audio([] { json_config_write_single_number("/data/audio.json", "volume", 7.0f); });
  with_audio([](Audio* audio) { EXPECT_FLOAT_EQ(audio_get_volume(audio), 1.0f); });
}

TEST_F(AudioTest, TheVolumeIsKeptInTheServicesSettings) {
  with_audio([](Audio* audio) {
    audio_set_volume(audio, 0.5f);
    audio_get_volume(audio);
  });
  static float stored;
  stored = -1;
  as_audio([] {
    const float fallback = -1;
    json_config_read_single_number("/data/audio.json", "volume", &stored, &fallback);
  });
  EXPECT_FLOAT_EQ(stored, 0.5f);
}
