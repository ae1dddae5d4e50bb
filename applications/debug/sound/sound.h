// The sound test: for each of the keys Start, Back and Ok a selector on the
// back display lists the sounds of its folder on the card
// (/ext/sound/START, /ext/sound/BACK, /ext/sound/OK: the ".snd" files, by
// name without the extension, or "No data"); pressing the key plays the
// chosen one. Holding Back ends it.
#pragma once

#include <cstdint>

#define SOUND_NO_DATA "No data"

// Whether a folder entry's name is a sound file: it ends in ".snd" (so
// "a.snd.snd" is one and "tone.snd.bak" is not).
bool sound_is_sound_file(const char* name);

// The thread body (row "Sound" of the debug application table).
int32_t sound_app(void* args);
