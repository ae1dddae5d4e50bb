// The dummy application: its launch argument (or "Hello There") centred on
// both displays; Start plays DUMMY_SOUND_PATH. Short Back ends it only when
// it was started without a text.
#pragma once

#include <cstdint>

#define DUMMY_DEFAULT_TEXT "Hello There"
#define DUMMY_SOUND_PATH "/ext/audio/test.snd"

// The thread body (row "Dummy" of the debug application table); `args` is
// the text, or null.
int32_t dummy_app(void* args);
