// The Lottie player: plays a Lottie file (the launch argument, or
// LOTTIE_PLAYER_DEFAULT_PATH) on the front display and names it on the back
// ("Playing animation:" or "Failed to load:"); each encoder step shifts the
// "wave_offset" slot by 0.2; Short Back ends it.
#pragma once

#include <cstdint>

#define LOTTIE_PLAYER_DEFAULT_PATH "/ext/apps_assets/lottie_player/wave.json"

// The thread body (row "Lottie Player" of the debug application table).
int32_t lottie_player_app(void* args);
