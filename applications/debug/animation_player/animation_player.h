// The animation player: plays an animation file (the launch argument, or
// ANIMATION_PLAYER_DEFAULT_PATH) on the front display, "Running animation"
// on the back, or "Failed to load animation" when the file is missing or
// malformed; Short Back ends it.
#pragma once

#include <cstdint>

#define ANIMATION_PLAYER_DEFAULT_PATH "/ext/animations/test.anim"

// The thread body (row "AnimationPlayer" of the debug application table).
int32_t animation_player_app(void* args);
