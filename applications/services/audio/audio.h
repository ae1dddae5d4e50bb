// The audio service: plays sound files from the card, one at a time, and
// keeps the playback volume.
//
// How it works. A sound file (".snd") is raw PCM: mono, signed 16-bit
// little-endian, 44.1 kHz, no header. The service streams it through one
// circular buffer of two halves that the SAI output plays for ever: when the
// DMA has played a half, its interrupt raises a custom event of the
// "AudioSrv" thread (1 the first half, 2 the second), which reads the next
// 4096 bytes of the file into that half, scaled by the volume and padded
// with silence, while the other half plays. At the end of the file the half
// is filled with silence and the output stops at the next half event. The
// volume lives in "/data/audio.json" under "volume" and each change is
// announced on the service's channel.
#pragma once

#include <cstdint>

#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/pubsub.h"
#include "storage/client/storage.h"

#define RECORD_AUDIO "audio"

inline constexpr uint32_t kAudioBufferSamples = 4096;
inline constexpr uint32_t kAudioHalfSamples = kAudioBufferSamples / 2;

typedef enum : uint8_t {
  AudioBufferIndexPing = 1,  // samples 0..2047
  AudioBufferIndexPong = 2,  // samples 2048..4095
  AudioBufferIndexBoth = 3,
} AudioBufferIndex;

typedef enum : uint8_t {
  AudioMessageTypePlayFile = 0,
  AudioMessageTypeStop = 1,
  AudioMessageTypeSetVolume = 2,
  AudioMessageTypeGetVolume = 3,
} AudioMessageType;

typedef struct {
  AudioMessageType type;
  KovaApiLock lock;
  bool* result;
  union {
    const char* file_name;
    float set_volume;
    float* get_volume;
  };
} AudioMessage;

typedef enum : uint8_t {
  AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
  AudioEventType type;
} AudioEvent;

typedef struct {
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;
  Storage* storage;
  File* file;
  KovaPubSub* event_pubsub;
  int16_t buffer[kAudioBufferSamples];
  float volume;  // 0.0 .. 1.0
  bool should_stop;
  bool playing;           // the output runs; half events of a stopped one are stale
  uint32_t started_tick;  // the output's start
} Audio;

int32_t audio_srv(void* context);

// True once playback of `path` has started (replacing any running one).
bool audio_play_file(Audio* audio, const char* path);
// Returns at once; the output stops at the next half event.
void audio_stop(Audio* audio);
// A volume above 1 counts as 1 and one below 0 as 0; NaN is a programming
// error. Returns at once.
void audio_set_volume(Audio* audio, float volume);
float audio_get_volume(Audio* audio);
// The AudioEvent channel.
KovaPubSub* audio_get_pubsub(Audio* audio);

// Each sample times the volume, rounded half away from zero; a volume of 1
// (or more) leaves the samples as they are.
void audio_adjust_volume(int16_t* samples, uint32_t count, float volume);
