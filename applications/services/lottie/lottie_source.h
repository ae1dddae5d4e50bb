// Lottie files as the service takes them from the card: read, checked and
// made ready for rlottie (the service's reader of outside input).
#pragma once

#include <rlottie.h>

#include <memory>
#include <string>

// Parses the JSON, drops image assets that name external files (rlottie
// would open them itself, outside the storage service), fills the "sid"
// properties from the file's "slots" and then from `slot_overrides` (null:
// none), and returns the text for rlottie; false with a log line when the
// text is not a Lottie document or an override names a slot the animation
// does not have.
bool lottie_source_prepare(const std::string& json, const char* slot_overrides, std::string* out);

// rlottie's animation of prepared text, or null with a log line when its
// size, frame count or frame rate cannot be played.
std::unique_ptr<rlottie::Animation> lottie_source_load(const std::string& prepared);
