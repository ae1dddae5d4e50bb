// Forced into every firmware source: the firmware's own allocations go to
// the system heap, its stdio calls to the calling thread's standard output
// and input (print/print_routing.h). Standard headers are read first so
// their declarations keep the C library's names.
#pragma once

#ifdef __cplusplus
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#else
#include <stdlib.h>
#include <string.h>
#endif

#include "kova/core/memmgr.h"

#define malloc(size) memmgr_malloc(size)
#define free(block) memmgr_free(block)
#define calloc(count, size) memmgr_calloc(count, size)
#define realloc(block, size) memmgr_realloc(block, size)
#define strdup(text) memmgr_strdup(text)

#include "kova/core/check.h"
#define abort() kova_crash("AbortHandler")

#include "print/print_routing.h"
