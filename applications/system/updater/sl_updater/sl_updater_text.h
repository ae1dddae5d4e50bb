// The boot loader's text as the updater reads it: received bytes are
// appended to one text, each menu state looks for its prompt in it, and a
// prompt seen uses the text up to its end; what came after it stays for the
// next state. While nothing matches, the text is kept bounded, its newest
// part kept, so that a prompt split over two receptions is still seen.
#pragma once

#include "kova/core/string.h"

// True when `text` holds `prompt`; the text up to the prompt's end is used.
bool sl_updater_text_seen(KovaString* text, const char* prompt);
// The line from "BootLoader Version" up to (not including) the CR after it,
// into `version`; the text up to the CR is used. False while not whole.
bool sl_updater_text_version(KovaString* text, KovaString* version);
// Drops the oldest text once there is more than a prompt could need.
void sl_updater_text_bound(KovaString* text);
