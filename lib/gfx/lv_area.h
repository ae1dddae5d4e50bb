// Points, areas and the special coordinates.
#pragma once

#include <cstdint>

typedef struct {
  int32_t x;
  int32_t y;
} lv_point_t;

// Both corners belong to the area: x1 0 and x2 9 are 10 pixels wide. An area with x2 below x1 is
// empty.
typedef struct {
  int32_t x1;
  int32_t y1;
  int32_t x2;
  int32_t y2;
} lv_area_t;

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
uint32_t lv_area_get_size(const lv_area_t* area);
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_on(const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer);

// Special coordinates: percentages and the content size.
#define LV_COORD_TYPE_SHIFT 29
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
// True for positive values with bit 29 or 30 set; negative coordinates are always plain.
#define LV_COORD_IS_SPEC(x) ((((x) & ~(3 << LV_COORD_TYPE_SHIFT)) != (x)) && (x) > 0)
#define LV_COORD_PLAIN(x) ((x) & ~LV_COORD_TYPE_SPEC)
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_PCT_POS_MAX 1000
// 2001 lies just above the range LV_COORD_IS_PCT accepts, so the content size is never taken for a
// percentage.
#define LV_SIZE_CONTENT (LV_COORD_TYPE_SPEC | 2001)
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= 2000)
// Stored values above 1000 are negative percentages: 1050 reads back as 1000 - 1050 = -50.
#define LV_COORD_GET_PCT(x) \
  (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))
int32_t lv_pct(int32_t x);
#define LV_PCT(x) lv_pct(x)
#define LV_DPI_DEF 130
