/*
 * Builds a key and a value from one variable argument list and hands both to the callback in the
 * context, reusing the caller's two scratch strings.
 */
#include "toolbox/property/property.h"

#include <cstdarg>

#include "kova/core/check.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
  kova_check(ctx != nullptr && ctx->key != nullptr && ctx->value != nullptr && ctx->out != nullptr);
  va_list args;
  va_start(args, nparts);
  kova_string_reset(ctx->key);
  for (unsigned int i = 0; i < nparts; i++) {
    if (i > 0) kova_string_push_back(ctx->key, ctx->sep);
    kova_string_cat_str(ctx->key, va_arg(args, const char*));
  }
  if (fmt != nullptr) {
    // The loop has taken `nparts` arguments, so `args` now stands at the first value argument.
    kova_string_vprintf(ctx->value, fmt, args);
  } else {
    kova_string_set_str(ctx->value, va_arg(args, const char*));
  }
  va_end(args);
  ctx->out(kova_string_get_cstr(ctx->key), kova_string_get_cstr(ctx->value), ctx->last, ctx->context);
}
