#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_sai.h"
#include "toolbox/json_config/json_config.h"

#define TAG "Audio"

namespace {

constexpr const char* kConfigPath = "/data/audio.json";
constexpr const char* kConfigKey = "volume";
constexpr uint32_t kQueueSize = 8;
constexpr float kDefaultVolume = 1.0f;
// A half plays for 46 ms: no half event of a new output comes sooner than
// that after its start.
constexpr uint32_t kFirstHalfEventMs = 20;

float clamp_volume(float volume) { return std::clamp(volume, 0.0f, 1.0f); }

void put(Audio* audio, const AudioMessage& message) {
  kova_check(kova_message_queue_put(audio->message_queue, &message, KovaWaitForever) == KovaStatusOk);
}

void output_stop(Audio* audio) {
  kova_hal_sai_stop();
  audio->playing = false;
}

// Reads the file's next bytes into `count` samples at `at`: scaled, the
// rest silence. The read is bounded by the half it fills; a last odd byte
// is no sample. Returns the bytes read.
size_t audio_load(Audio* audio, int16_t* at, uint32_t count) {
  const size_t bytes = storage_file_read(audio->file, at, count * sizeof(int16_t));
  const uint32_t samples = static_cast<uint32_t>(bytes / sizeof(int16_t));
  audio_adjust_volume(at, samples, audio->volume);
  std::fill(at + samples, at + count, int16_t{0});
  return bytes;
}

// One half after it has been played. At the end of the file the half is
// silenced, not left holding the file's end to be heard again.
void audio_load_file_data(Audio* audio, AudioBufferIndex index) {
  int16_t* half = audio->buffer + (index == AudioBufferIndexPing ? 0 : kAudioHalfSamples);
  if (audio_load(audio, half, kAudioHalfSamples) == 0) audio->should_stop = true;
}

bool close_file(Audio* audio) { return !storage_file_is_open(audio->file) || storage_file_close(audio->file); }

bool audio_handle_play_file(Audio* audio, const char* path) {
  output_stop(audio);
  audio->should_stop = false;
  if (!close_file(audio)) return false;
  if (!storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open file: %s", path);
    storage_file_close(audio->file);  // a failed open still marks the handle open
    return false;
  }
  if (audio_load(audio, audio->buffer, kAudioBufferSamples) == 0) {
    KOVA_LOG_E(TAG, "Failed to load file data: %s", path);
    close_file(audio);
    return false;
  }
  kova_hal_sai_start();
  audio->playing = true;
  audio->started_tick = kova_get_tick();
  return true;
}

void audio_handle_set_volume(Audio* audio, float volume) {
  audio->volume = volume;
  if (json_config_write_single_number(kConfigPath, kConfigKey, volume) != JsonConfigStatusOk) {
    KOVA_LOG_W(TAG, "Failed to store the volume");
  }
  AudioEvent event{AudioEventVolumeUpdate};
  kova_pubsub_publish(audio->event_pubsub, &event);
}

void audio_message_queue_callback(void*, void* context) {
  auto* audio = static_cast<Audio*>(context);
  AudioMessage m;
  kova_check(kova_message_queue_get(audio->message_queue, &m, 0) == KovaStatusOk);
  bool result = false;
  switch (m.type) {
    case AudioMessageTypePlayFile: result = audio_handle_play_file(audio, m.file_name); break;
    case AudioMessageTypeStop: audio->should_stop = true; break;
    case AudioMessageTypeSetVolume: audio_handle_set_volume(audio, m.set_volume); break;
    case AudioMessageTypeGetVolume:
      kova_check(m.get_volume != nullptr);
      *m.get_volume = audio->volume;
      break;
    default: kova_crash("Audio: unknown message");
  }
  if (m.result != nullptr) *m.result = result;
  if (m.lock != nullptr) api_lock_unlock(m.lock);
}

void audio_custom_event_callback(uint32_t events, void* context) {
  auto* audio = static_cast<Audio*>(context);
  // Events of an output already stopped are stale, those of one that a
  // play replaced too: raised just before the play stopped it, they waited
  // in the loop behind the play.
  if (!audio->playing || kova_get_tick() - audio->started_tick < kova_ms_to_ticks(kFirstHalfEventMs)) return;
  if (audio->should_stop) {
    output_stop(audio);
    close_file(audio);
    return;
  }
  // Both halves played before either was refilled: the DMA is playing one
  // of them again, which must not be written under it.
  if ((events & AudioBufferIndexBoth) == AudioBufferIndexBoth) {
    KOVA_LOG_W(TAG, "Possible SAI underrun");
    output_stop(audio);
    close_file(audio);
    return;
  }
  if (events & AudioBufferIndexPing) audio_load_file_data(audio, AudioBufferIndexPing);
  if (events & AudioBufferIndexPong) audio_load_file_data(audio, AudioBufferIndexPong);
}

void audio_sai_callback(KovaHalSaiEvent event, void* context) {
  auto* audio = static_cast<Audio*>(context);
  kova_event_loop_set_custom_event(audio->event_loop,
                                   event == KovaHalSaiEventHalfTransfer ? AudioBufferIndexPing : AudioBufferIndexPong);
}

Audio* audio_alloc() {
  auto* audio = new Audio{};
  audio->event_loop = kova_event_loop_alloc();
  audio->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(AudioMessage));
  audio->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  audio->file = storage_file_alloc(audio->storage);
  float volume = kDefaultVolume;
  json_config_read_single_number(kConfigPath, kConfigKey, &volume, &kDefaultVolume);
  // The file is outside input: a value out of range plays at the nearest end.
  audio->volume = std::isnan(volume) ? kDefaultVolume : clamp_volume(volume);
  kova_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, KovaEventLoopEventIn,
                                          audio_message_queue_callback, audio);
  kova_event_loop_set_custom_event_callback(audio->event_loop, audio_custom_event_callback, audio);
  kova_hal_sai_set_buffer(audio->buffer, kAudioBufferSamples);
  kova_hal_sai_set_callback(audio_sai_callback, audio);
  audio->event_pubsub = kova_pubsub_alloc();
  kova_record_create(RECORD_AUDIO, audio);
  return audio;
}

}  // namespace

void audio_adjust_volume(int16_t* samples, uint32_t count, float volume) {
  if (!(volume < 1.0f)) return;
  for (uint32_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(std::lroundf(static_cast<float>(samples[i]) * volume));
  }
}

bool audio_play_file(Audio* audio, const char* path) {
  kova_check(audio != nullptr && path != nullptr);
  bool result = false;
  AudioMessage m{};
  m.type = AudioMessageTypePlayFile;
  m.result = &result;
  m.file_name = path;
  kova_api_call(audio->message_queue, &m, &AudioMessage::lock);
  return result;
}

void audio_stop(Audio* audio) {
  kova_check(audio != nullptr);
  AudioMessage m{};
  m.type = AudioMessageTypeStop;
  put(audio, m);
}

void audio_set_volume(Audio* audio, float volume) {
  kova_check(audio != nullptr);
  kova_check(!std::isnan(volume));
  AudioMessage m{};
  m.type = AudioMessageTypeSetVolume;
  m.set_volume = clamp_volume(volume);
  put(audio, m);
}

float audio_get_volume(Audio* audio) {
  kova_check(audio != nullptr);
  float volume = 0;
  AudioMessage m{};
  m.type = AudioMessageTypeGetVolume;
  m.get_volume = &volume;
  kova_api_call(audio->message_queue, &m, &AudioMessage::lock);
  return volume;
}

KovaPubSub* audio_get_pubsub(Audio* audio) {
  kova_check(audio != nullptr);
  return audio->event_pubsub;
}

int32_t audio_srv(void*) {
  Audio* audio = audio_alloc();
  for (;;) kova_event_loop_run(audio->event_loop);
}
