// /api/time: GET reads the clock (the RTC keeps local time) with the time
// zone's offset; "timestamp" POST (?timestamp=YYYY-MM-DDTHH:MM:SS, local
// time, or UTC with a final "Z") sets it.
#pragma once

#include <cstdint>
#include <string>

#include "datetime/datetime.h"
#include "mongoose.h"

// "+HH:MM" or "-HH:MM"; an offset of 0 reads "+00:00".
std::string http_api_time_format(const DateTime* datetime, int32_t offset_minutes);
// A time text as local time: the six fields as digits, "-", "T" and ":"
// between them, a UTC text (final "Z") moved by the offset; the date is
// normalised (30 February is 2 March) and must lie in 2000..2099.
bool http_api_time_parse_timestamp(struct mg_str text, int32_t offset_minutes, DateTime* datetime);
// "H:M" with an optional "-" (which also makes "-0:30" -30 minutes): hours
// x 60 plus the minutes, signed by the text; -720..840.
bool http_api_time_parse_timezone(struct mg_str text, int32_t* offset_minutes);

void* http_api_time_alloc(void);
