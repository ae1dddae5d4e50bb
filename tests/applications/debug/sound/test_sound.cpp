// Which folder entries the sound test lists: names that end in ".snd".
#include <gtest/gtest.h>

#include "sound/sound.h"

TEST(SoundFileName, OnlyNamesEndingInSndAreSounds) {
  struct Case {
    const char* name;
    bool sound;
  };
  for (const Case& c :
       {Case{"beep.snd", true}, Case{"a.snd.snd", true}, Case{"x.sndfoo", false}, Case{"tone.snd.bak", false},
        Case{"beep.SND", false}, Case{".snd", false}, Case{"snd", false}, Case{"", false}}) {
    EXPECT_EQ(sound_is_sound_file(c.name), c.sound) << c.name;
  }
}
