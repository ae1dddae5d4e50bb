// Property output: a key built from parts joined by a separator and a
// formatted value, handed to a callback (the device information and the
// power command print their figures this way).
#pragma once

#include <cstddef>

#include "kova/core/string.h"

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
  KovaString* key;    // scratch for the joined key, owned by the caller
  KovaString* value;  // scratch for the formatted value, owned by the caller
  PropertyValueCallback out;
  char sep;   // placed between key parts
  bool last;  // handed to the callback; the caller marks its last property
  void* context;
} PropertyValueContext;

// Joins the `nparts` text arguments that follow into the key, with `sep`
// between them; the value is `fmt` printed with the remaining arguments, or,
// when `fmt` is null, the next argument as a text. Then calls `out`. A null
// context is a failed check.
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);
