// What the board's amplifier plays, out of the simulator: into a WAV file
// (mono, 16-bit PCM, at the SAI's frame rate) and live through the host's
// sound output (SDL2).
//
// How it works. One sink on the amplifier model (ns4168_model.h) takes the
// samples played while the amplifier is on, in the chip's clock context,
// and hands them to the outputs that are open. The WAV file is made once
// for a run (host_audio_wav_create) and every boot appends to it, so the
// sound of a run survives its resets; its header counts the samples up to
// the last flush, and host_audio_wav_repair counts them from the file's
// length after a boot that could not say goodbye. The live output queues
// what it gets and drops what would queue more than two seconds (a run in
// virtual time plays faster than the host listens).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The frame rate of the board's SAI at its 160 MHz clock.
inline constexpr uint32_t kHostAudioRateHz = 44'642;

// Makes `path` an empty WAV file (replacing what was there).
bool host_audio_wav_create(const std::string& path, std::string* error);
// Appends what the amplifier plays to `path`, a WAV file that
// host_audio_wav_create made (anything else is refused).
bool host_audio_wav_open(const std::string& path, std::string* error);
// The header's counts set from the file's length (a boot ended without
// host_audio_close); false when `path` is not such a WAV file.
bool host_audio_wav_repair(const std::string& path, std::string* error);
// The samples and rate of such a WAV file (tests, tools).
bool host_audio_wav_read(const std::string& path, uint32_t* rate_hz, std::vector<int16_t>* samples, std::string* error);

// Plays what the amplifier plays on the host's default sound device. False,
// with the reason in `reason`, when there is none (nothing then plays).
bool host_audio_live_open(std::string* reason);

// Writes out the WAV file's last samples and its header, and stops the live
// output. Any thread; safe to call again.
void host_audio_close();
