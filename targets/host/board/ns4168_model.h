// The NS4168 amplifier as its CTRL pin (PC7) drives it.
//
// How it works. The model watches the line and times each low stretch in
// clock time. A low of more than 100 us turns the amplifier off (shutdown);
// the rising edge after it is pulse one. Each low of 0.5 to 100 us after
// that is one more pulse. Once the line has stayed high for 200 us the count
// is latched as the mode (1 to 12; 2 is not a named mode). A pull-down
// inside the chip holds the line low while nothing drives it.
//
// The samples it plays come from the SAI's serial line (host_soc_sai.cpp):
// while it is on they go to its sink, the simulator's sound output or a
// test's; while it is off they are lost, as on the board.
//
// On this board PC7 is also the radio co-processor's boot-mode pin, so
// the model also notes every mode change and shutdown with its time, which
// shows when a co-processor reset disturbs the amplifier.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct Ns4168Model;
struct HostBoardChip;

Ns4168Model* ns4168_model_alloc();
void ns4168_model_free(Ns4168Model* model);
// Watches the CTRL pin of its board row (host_board_chip.h; the board's is
// PC7) and puts the chip's pull-down on it; null removes both.
void ns4168_model_attach(Ns4168Model* model, const HostBoardChip* chip);

// 0: off (or still counting pulses); otherwise the latched pulse count.
uint8_t ns4168_model_mode(Ns4168Model* model);
// Every change as "on:<count>" or "off", separated by spaces, since the
// last clear.
std::string ns4168_model_history(Ns4168Model* model);
void ns4168_model_clear_history(Ns4168Model* model);
// The length in nanoseconds of each low pulse of the last pulse train.
std::string ns4168_model_pulses(Ns4168Model* model);

// Where the sound goes: `sink` gets the samples played, in order, with their
// rate, in the chip's clock context (it must not block). It stays across
// attaches; null: nowhere.
using Ns4168Sink = void (*)(std::span<const int16_t> samples, uint32_t rate_hz, void* context);
void ns4168_model_set_sink(Ns4168Model* model, Ns4168Sink sink, void* context);
// The SAI's frames at `rate_hz`, one sample each (chip locked).
void ns4168_model_play(Ns4168Model* model, std::span<const int16_t> samples, uint32_t rate_hz);
// Samples heard (played while on) and lost (played while off) since attach.
uint64_t ns4168_model_samples_heard(Ns4168Model* model);
uint64_t ns4168_model_samples_lost(Ns4168Model* model);
