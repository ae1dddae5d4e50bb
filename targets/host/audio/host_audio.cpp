/*
 * Takes the amplifier's samples and writes them to a WAV file, a live SDL device or both. The open
 * functions fill the shared `out` and register one sink; from then on sink() feeds whichever
 * outputs are open, and host_audio_close finishes the header and shuts them. All three work under
 * the chip model's mutex, because a close may come from another thread. A WAV file must exist from
 * host_audio_wav_create before host_audio_wav_open, while repair and read work on a path alone and
 * leave `out` untouched.
 */
#include "audio/host_audio.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "board/host_board.h"
#include "soc/host_chip.h"

namespace {

constexpr size_t kHeaderSize = 44;
// The RIFF size field has 32 bits and holds the data size plus 36, so the data may take at most
// 4,294,967,295 - 36 = 4,294,967,259 bytes.
constexpr uint32_t kMaxDataBytes = 0xFFFFFFFFu - (kHeaderSize - 8);
constexpr uint32_t kLiveQueueSeconds = 2;

struct Out {
  FILE* wav = nullptr;
  uint64_t data_bytes = 0;
  uint32_t rate_hz = kHostAudioRateHz;
  bool full = false;  // the file reached the format's 4 GiB
  SDL_AudioDeviceID live = 0;
  bool sink_set = false;
};
Out out;

using Lock = std::lock_guard<HostChipMutex>;

// Bytes are stored one by one, low first, so the file is little-endian whatever the host is.
void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

void header(uint8_t* h, uint32_t rate_hz, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, data_bytes + kHeaderSize - 8);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 1);  // mono
  put32(h + 24, rate_hz);
  put32(h + 28, rate_hz * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

// Our own header: the fixed layout host_audio_wav_create writes.
bool ours(const uint8_t* h, uint32_t* rate_hz) {
  // The two size fields are not compared, so a file whose header was never brought up to date
  // still counts as ours.
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || get32(h + 16) != 16 ||
      get16(h + 20) != 1 || get16(h + 22) != 1 || get16(h + 32) != 2 || get16(h + 34) != 16 ||
      std::memcmp(h + 36, "data", 4) != 0) {
    return false;
  }
  *rate_hz = get32(h + 24);
  return *rate_hz != 0;
}

// Returns false so that callers can end with `return fail(...)`; where a pointer is returned they
// add `, nullptr`. A null `error` drops the text.
bool fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

// Opens an existing file of ours for update; the data's length from the
// file's (a last odd byte is no sample).
FILE* open_ours(const std::string& path, uint32_t* rate_hz, uint64_t* data_bytes, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return fail(error, std::strerror(errno)), nullptr;
  uint8_t h[kHeaderSize];
  if (std::fread(h, 1, sizeof h, f) != sizeof h || !ours(h, rate_hz) || std::fseek(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    return fail(error, "not a WAV file of the simulator's"), nullptr;
  }
  // A file of 1,045 bytes has 1,001 past the header, which gives 1,000 bytes or 500 samples; one
  // with the header alone gives 0.
  const long size = std::ftell(f);
  *data_bytes = size > static_cast<long>(kHeaderSize) ? (static_cast<uint64_t>(size) - kHeaderSize) & ~uint64_t{1} : 0;
  if (*data_bytes > kMaxDataBytes) *data_bytes = kMaxDataBytes & ~1u;
  return f;
}

bool write_header(FILE* f, uint32_t rate_hz, uint64_t data_bytes) {
  uint8_t h[kHeaderSize];
  header(h, rate_hz, static_cast<uint32_t>(data_bytes));
  // The position is put back at the end, so appending could go on after the header is rewritten.
  const long at = std::ftell(f);
  const bool ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, f) == sizeof h;
  return std::fseek(f, at, SEEK_SET) == 0 && ok;
}

void sink(std::span<const int16_t> samples, uint32_t rate_hz, void*) {
  Lock lock(host_chip_model_mutex());
  if (out.wav != nullptr && !out.full) {
    if (out.data_bytes == 0) out.rate_hz = rate_hz;  // the file takes the first samples' rate
    size_t n = samples.size();
    // The last block is cut to the samples that still fit. As the count stays even it ends at
    // 4,294,967,258, the value host_audio_wav_open tests for `full`.
    if (out.data_bytes + 2 * n > kMaxDataBytes) {
      n = static_cast<size_t>((kMaxDataBytes - out.data_bytes) / 2);
      out.full = true;
    }
    uint8_t bytes[2];
    for (size_t i = 0; i < n; ++i) {
      put16(bytes, static_cast<uint16_t>(samples[i]));
      std::fwrite(bytes, 1, 2, out.wav);
    }
    out.data_bytes += 2 * n;
  }
  // A block is queued whole or dropped whole, judged by what already waits: the limit is 2 x
  // 44,642 x 2 = 178,568 bytes at the default rate.
  if (out.live != 0 && SDL_GetQueuedAudioSize(out.live) < kLiveQueueSeconds * rate_hz * 2) {
    SDL_QueueAudio(out.live, samples.data(), static_cast<Uint32>(samples.size_bytes()));
  }
}

// Both outputs share the one sink. Whichever opens first registers it, and it stays registered
// after a close, when sink() finds nothing open.
void set_sink() {
  if (out.sink_set) return;
  ns4168_model_set_sink(host_board_amplifier(), sink, nullptr);
  out.sink_set = true;
}

}  // namespace

bool host_audio_wav_create(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(error, std::strerror(errno));
  uint8_t h[kHeaderSize];
  header(h, kHostAudioRateHz, 0);
  const bool wrote = std::fwrite(h, 1, sizeof h, f) == sizeof h;
  // fclose comes first in the test, so the file is closed even after a short write, and an error
  // in flushing counts too.
  if (std::fclose(f) != 0 || !wrote) return fail(error, std::strerror(errno));
  return true;
}

bool host_audio_wav_open(const std::string& path, std::string* error) {
  Lock lock(host_chip_model_mutex());
  if (out.wav != nullptr) return fail(error, "a WAV output is open already");
  uint32_t rate = 0;
  uint64_t data = 0;
  FILE* f = open_ours(path, &rate, &data, error);
  if (f == nullptr) return false;
  // Past a last odd byte of an earlier boot that ended mid-write.
  if (std::fseek(f, static_cast<long>(kHeaderSize + data), SEEK_SET) != 0) {
    std::fclose(f);
    return fail(error, std::strerror(errno));
  }
  out.wav = f;
  out.rate_hz = rate;
  out.data_bytes = data;
  out.full = data >= (kMaxDataBytes & ~1u);
  set_sink();
  return true;
}

bool host_audio_wav_repair(const std::string& path, std::string* error) {
  uint32_t rate = 0;
  uint64_t data = 0;
  FILE* f = open_ours(path, &rate, &data, error);
  if (f == nullptr) return false;
  const bool ok = write_header(f, rate, data);
  return std::fclose(f) == 0 && ok ? true : fail(error, std::strerror(errno));
}

bool host_audio_wav_read(const std::string& path, uint32_t* rate_hz, std::vector<int16_t>* samples,
                         std::string* error) {
  uint64_t data = 0;
  FILE* f = open_ours(path, rate_hz, &data, error);
  if (f == nullptr) return false;
  uint8_t h[kHeaderSize];
  std::fseek(f, 0, SEEK_SET);
  const bool header_read = std::fread(h, 1, sizeof h, f) == sizeof h;
  // The header's count, unless the file is shorter.
  const uint64_t counted = header_read ? std::min<uint64_t>(get32(h + 40) & ~1u, data) : 0;
  // A header still at 0, from a boot that did not close the file, gives no samples until
  // host_audio_wav_repair has run.
  std::vector<uint8_t> bytes(counted);
  const bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!header_read || !ok) return fail(error, "short read");
  samples->resize(bytes.size() / 2);
  for (size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<int16_t>(get16(&bytes[2 * i]));
  return true;
}

bool host_audio_live_open(std::string* reason) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(reason, SDL_GetError());
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(kHostAudioRateHz);
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 2048;
  // With no callback the samples come from SDL_QueueAudio, and with no obtained spec SDL converts
  // when the device wants another format.
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (device == 0) {
    // Copied before the subsystem is shut, which could change SDL's message.
    std::string why = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return fail(reason, why.empty() ? "no sound device" : why);
  }
  // SDL opens a device paused; this starts it.
  SDL_PauseAudioDevice(device, 0);
  Lock lock(host_chip_model_mutex());
  out.live = device;
  set_sink();
  return true;
}

void host_audio_close() {
  Lock lock(host_chip_model_mutex());
  if (out.wav != nullptr) {
    // The counts come from what sink() added, and need the handle still open. Clearing the handles
    // afterwards makes a second call do nothing.
    write_header(out.wav, out.rate_hz, out.data_bytes);
    std::fclose(out.wav);
    out.wav = nullptr;
  }
  if (out.live != 0) {
    SDL_CloseAudioDevice(out.live);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    out.live = 0;
  }
}
