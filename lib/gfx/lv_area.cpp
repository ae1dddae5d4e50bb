// Areas: sizes, intersections, joins and containment.
#include "lv_private.h"

uint32_t lv_area_get_size(const lv_area_t* area) {
  return uint32_t(lv_area_get_width(area)) * uint32_t(lv_area_get_height(area));
}
// Built in a local first, so result may be the same area as a or b. It is written even when
// nothing overlaps and false is returned.
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
  lv_area_t r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
              a->y2 < b->y2 ? a->y2 : b->y2};
  *result = r;
  return r.x1 <= r.x2 && r.y1 <= r.y2;
}
// The smallest area holding both, including any gap between them.
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
  lv_area_t r{a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1, a->x2 > b->x2 ? a->x2 : b->x2,
              a->y2 > b->y2 ? a->y2 : b->y2};
  *result = r;
}
// Edges are inclusive, so areas sharing a single pixel row or column count as touching.
bool lv_area_is_on(const lv_area_t* a, const lv_area_t* b) {
  return !(a->x1 > b->x2 || b->x1 > a->x2 || a->y1 > b->y2 || b->y1 > a->y2);
}
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer) {
  return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 && inner->y2 <= outer->y2;
}
