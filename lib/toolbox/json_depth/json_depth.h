// The nesting of a JSON text, measured before a recursive parser (cJSON)
// sees it: such a parser takes stack for each level, and the device's
// readers run on small stacks.
#pragma once

#include <cstddef>

// True when no object or array of the text lies deeper than `max_depth`
// levels; brackets inside strings do not count. Says nothing of whether the
// text is valid JSON.
bool json_depth_fits(const char* text, size_t size, int max_depth);
