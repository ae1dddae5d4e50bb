/*
 * Compares a name's last four characters, case-sensitively; a bare ".snd" fails.
 */
#include <cstring>

#include "sound/sound.h"

bool sound_is_sound_file(const char* name) {
  const size_t length = std::strlen(name);
  return length > 4 && std::strcmp(name + length - 4, ".snd") == 0;
}
