// Sizes, positions, alignment, the flex layout and scrolling.
//
// How it works. A layout pass walks a root's tree twice: measure() fixes
// every object's size from the top down (percentages of the parent's
// content box, content sizes from the children once they are measured,
// flex grow from the free space of a track), then place() sets the final
// coordinates from the top down (alignment or the parent's flex places,
// then translation and the parent's scroll). Objects whose box moved or
// changed are invalidated at their old and new place.
#include <cstring>

#include "lv_private.h"

namespace {

// Padding is read in one go, so measure(), place() and the scroll code subtract the same four
// values from an outer size to get the content box.
struct Pads {
  int32_t l, r, t, b;
};
Pads pads(const lv_obj_t* obj) {
  return Pads{lv_obj_get_style_pad_left(obj, LV_PART_MAIN), lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
              lv_obj_get_style_pad_top(obj, LV_PART_MAIN), lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN)};
}

// Decides which children a flex container arranges. The ones left out take no room and no gap in a
// track, and place() falls back to their own alignment and x/y. plain_extent() has its own test
// instead, which does count children flagged to ignore the layout.
bool in_layout(const lv_obj_t* obj) {
  return !lv_obj_has_flag_any(obj, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}
bool is_flex(const lv_obj_t* obj) { return lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX; }

// A size value against the parent's content size (-1: not known yet).
int32_t resolve(int32_t v, int32_t parent) {
  // -1 marks a size that is still open; measure() later fills it from the children. In a minimum
  // or maximum the same -1 means there is no such limit, because clamp_size() skips negative
  // limits.
  if (v == LV_SIZE_CONTENT) return -1;
  // A percentage of an unknown parent counts as 0 for now; measure() repeats percent-sized
  // children once the parent's size is fixed. The product is taken in 64 bits so that a large
  // parent size cannot overflow before the division.
  if (LV_COORD_IS_PCT(v)) return parent < 0 ? 0 : int32_t(int64_t(parent) * LV_COORD_GET_PCT(v) / 100);
  return v;
}
// The minimum is applied after the maximum, so it wins when the two contradict each other: v 50
// with max 40 and min 60 gives 60. The result is at least 0.
int32_t clamp_size(int32_t v, int32_t min_v, int32_t max_v, int32_t parent) {
  int32_t mx = resolve(max_v, parent), mn = resolve(min_v, parent);
  if (mx >= 0 && v > mx) v = mx;
  if (mn >= 0 && v < mn) v = mn;
  return v < 0 ? 0 : v;
}

// One child as the flex code sees it, with axes instead of width and height: in a row, main is the
// width and cross the height; in a column it is the other way round. The same arithmetic then
// serves both directions, and only flex_arrange() turns the results back into x and y.
struct Item {
  lv_obj_t* obj;
  int32_t main, cross;        // size
  int32_t m_before, m_after;  // margins on the main axis
  int32_t c_before, c_after;  // and on the cross axis
  uint8_t grow;
};

struct FlexSetup {
  bool row, wrap, reverse;
  int32_t gap_main, gap_cross;
};
FlexSetup flex_setup(const lv_obj_t* obj) {
  uint32_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
  FlexSetup s{};
  s.row = (flow & LV_FLEX_FLOW_COLUMN) == 0;
  s.wrap = (flow & 0x04) != 0;
  s.reverse = (flow & 0x08) != 0;
  int32_t col = lv_obj_get_style_pad_column(obj, LV_PART_MAIN), row = lv_obj_get_style_pad_row(obj, LV_PART_MAIN);
  // Items in a row are separated by the column padding and its tracks by the row padding; a column
  // flow swaps them.
  s.gap_main = s.row ? col : row;
  s.gap_cross = s.row ? row : col;
  return s;
}
// Reads lay_w and lay_h, so the child must have been through measure() before this call. The Item
// is a snapshot: when flex_arrange() measures a grow child again, it has to copy the new sizes
// back into it.
Item make_item(lv_obj_t* c, const FlexSetup& s) {
  Item it{};
  it.obj = c;
  it.main = s.row ? c->lay_w : c->lay_h;
  it.cross = s.row ? c->lay_h : c->lay_w;
  int32_t ml = lv_obj_get_style_margin_left(c, LV_PART_MAIN), mr = lv_obj_get_style_margin_right(c, LV_PART_MAIN);
  int32_t mt = lv_obj_get_style_margin_top(c, LV_PART_MAIN), mb = lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
  it.m_before = s.row ? ml : mt;
  it.m_after = s.row ? mr : mb;
  it.c_before = s.row ? mt : ml;
  it.c_after = s.row ? mb : mr;
  it.grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
  return it;
}

// The items of a flex container in placing order.
uint32_t flex_items(lv_obj_t* obj, const FlexSetup& s, Item* out) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < obj->child_cnt; ++k) {
    // Reversing walks the children backwards before tracks are formed, so with wrapping the last
    // child opens the first track. The caller provides room for child_cnt items in out.
    lv_obj_t* c = obj->children[s.reverse ? obj->child_cnt - 1 - k : k];
    if (in_layout(c)) out[n++] = make_item(c, s);
  }
  return n;
}

void measure(lv_obj_t* obj, int32_t pw, int32_t ph);

// Ends of the tracks: end[i] is one past the last item of track i.
uint32_t flex_tracks(const Item* items, uint32_t n, const FlexSetup& s, int32_t main_size, uint32_t* ends) {
  uint32_t tracks = 0;
  int32_t used = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A grow item has no fixed length yet, so only its margins count when deciding where to wrap.
    int32_t ext = (items[i].grow != 0 ? 0 : items[i].main) + items[i].m_before + items[i].m_after;
    bool new_track = lv_obj_has_flag(items[i].obj, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK);
    // An item starts a new track if it is flagged so, even without wrapping, or if it no longer
    // fits. With size 100, gap 10 and three items of 40, the use goes 40, 90, then 140 would
    // exceed 100, so the ends are 2 and 3. Requiring count > 0 avoids empty tracks and lets an
    // item longer than the container have a track to itself. An open main size (-1) never wraps.
    if (count > 0 && (new_track || (s.wrap && main_size >= 0 && used + s.gap_main + ext > main_size))) {
      ends[tracks++] = i;
      used = 0;
      count = 0;
    }
    used += (count > 0 ? s.gap_main : 0) + ext;
    ++count;
  }
  if (count > 0) ends[tracks++] = n;
  return tracks;
}

// Sizes the grow items of every track and returns the content extent.
void flex_arrange(lv_obj_t* obj, int32_t cw, int32_t ch, bool place_items, int32_t* ext_w, int32_t* ext_h) {
  // Called by measure() in two ways: with place_items false to learn the extent of a content-sized
  // container, where cw or ch may be -1, and with place_items true once the final size is known.
  // Children must already be measured, and the second call shares out the grow space again for the
  // final size.
  FlexSetup s = flex_setup(obj);
  uint32_t cnt = obj->child_cnt;
  Item* items = static_cast<Item*>(lv_malloc((cnt + 1) * sizeof(Item)));
  uint32_t* ends = static_cast<uint32_t*>(lv_malloc((cnt + 1) * sizeof(uint32_t)));
  uint32_t n = flex_items(obj, s, items);
  int32_t main_size = s.row ? cw : ch, cross_size = s.row ? ch : cw;
  uint32_t tracks = flex_tracks(items, n, s, main_size, ends);
  lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(obj, LV_PART_MAIN);
  lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(obj, LV_PART_MAIN);
  lv_flex_align_t track_place = lv_obj_get_style_flex_track_place(obj, LV_PART_MAIN);

  // Grow, and each track's main use and cross size.
  int32_t max_main = 0, total_cross = 0;
  int32_t* track_cross = static_cast<int32_t*>(lv_malloc((tracks + 1) * sizeof(int32_t)));
  int32_t* track_used = static_cast<int32_t*>(lv_malloc((tracks + 1) * sizeof(int32_t)));
  uint32_t begin = 0;
  for (uint32_t t = 0; t < tracks; ++t) {
    uint32_t end = ends[t];
    int32_t fixed = 0;
    uint32_t grow_sum = 0;
    for (uint32_t i = begin; i < end; ++i) {
      fixed += items[i].m_before + items[i].m_after + (i > begin ? s.gap_main : 0);
      if (items[i].grow != 0)
        grow_sum += items[i].grow;
      else
        fixed += items[i].main;
    }
    // Free space exists only against a known main size. While that is open, grow items keep their
    // measured length, which therefore counts towards the container's content size.
    if (grow_sum > 0 && main_size >= 0) {
      int32_t free_space = main_size - fixed;
      if (free_space < 0) free_space = 0;
      uint32_t acc = 0;
      int32_t prev = 0;
      for (uint32_t i = begin; i < end; ++i) {
        if (items[i].grow == 0) continue;
        acc += items[i].grow;
        // Shares are cut from a running total rather than rounded one by one, so the pixels add up
        // exactly. With 100 free and three items of grow 1, the cuts fall at 33, 66 and 100 and
        // the items get 33, 33 and 34.
        int32_t upto = int32_t(int64_t(free_space) * acc / grow_sum);
        items[i].main = upto - prev;
        prev = upto;
        lv_obj_t* c = items[i].obj;
        if (s.row) {
          // The force flag makes measure() keep this length instead of reading the style again,
          // and it also bypasses the minimum and maximum. It stays set until the parent's own
          // measure() clears it, so a later repeat for percent sizes keeps the length too.
          c->lay_force_w = true;
          c->lay_w = items[i].main;
        } else {
          c->lay_force_h = true;
          c->lay_h = items[i].main;
        }
        // The child's contents depend on its new length, for example wrapped content getting
        // taller in a narrower box, so its subtree is measured again and its cross size read back.
        measure(c, cw, ch);
        items[i].cross = s.row ? c->lay_h : c->lay_w;
      }
    }
    int32_t used = 0, cross = 0;
    for (uint32_t i = begin; i < end; ++i) {
      used += items[i].m_before + items[i].main + items[i].m_after + (i > begin ? s.gap_main : 0);
      int32_t c = items[i].c_before + items[i].cross + items[i].c_after;
      if (c > cross) cross = c;
    }
    track_used[t] = used;
    track_cross[t] = cross;
    if (used > max_main) max_main = used;
    total_cross += cross + (t > 0 ? s.gap_cross : 0);
    begin = end;
  }
  // One track fills the cross size of the container.
  if (tracks == 1 && !s.wrap && cross_size >= 0) {
    track_cross[0] = cross_size;
    total_cross = cross_size;
  }
  if (ext_w != nullptr) *ext_w = s.row ? max_main : total_cross;
  if (ext_h != nullptr) *ext_h = s.row ? total_cross : max_main;

  if (place_items) {
    // Turns free space into an offset before the first entry and an extra gap between entries; it
    // serves items within a track as well as tracks within the container. With 60 free and 3
    // entries: evenly gives first 15 and extra 15, around gives first 10 and extra 20, between
    // gives first 0 and extra 30. If the content is too long, free space is negative, and end or
    // centre then shifts the start to before the box.
    auto spread = [](lv_flex_align_t place, int32_t free_space, uint32_t count, int32_t* first, int32_t* extra) {
      *first = 0;
      *extra = 0;
      switch (place) {
        case LV_FLEX_ALIGN_END: *first = free_space; break;
        case LV_FLEX_ALIGN_CENTER: *first = free_space / 2; break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
          *extra = free_space / int32_t(count + 1);
          *first = *extra;
          break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
          *extra = free_space / int32_t(count);
          *first = *extra / 2;
          break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN: *extra = count > 1 ? free_space / int32_t(count - 1) : 0; break;
        default: break;
      }
    };
    int32_t cross_free = (cross_size >= 0 ? cross_size : total_cross) - total_cross;
    int32_t cross_pos, cross_extra;
    spread(track_place, cross_free, tracks, &cross_pos, &cross_extra);
    begin = 0;
    for (uint32_t t = 0; t < tracks; ++t) {
      uint32_t end = ends[t];
      int32_t main_free = (main_size >= 0 ? main_size : max_main) - track_used[t];
      int32_t pos, extra;
      spread(main_place, main_free, end - begin, &pos, &extra);
      for (uint32_t i = begin; i < end; ++i) {
        const Item& it = items[i];
        int32_t mpos = pos + it.m_before;
        // Room left for this item across its track, margins included. A track of 50 with an item
        // of 20 and margins of 5 leaves 20, so centre moves the item by 10 and end by 20; other
        // placements leave it at the track's start.
        int32_t room = track_cross[t] - it.c_before - it.cross - it.c_after;
        int32_t cpos = cross_pos + it.c_before;
        if (cross_place == LV_FLEX_ALIGN_END)
          cpos += room;
        else if (cross_place == LV_FLEX_ALIGN_CENTER)
          cpos += room / 2;
        it.obj->lay_placed = true;
        // Positions are relative to the container's content box. Padding, translation and scroll
        // are left for place() to add, which is why lay_placed must tell it that these values are
        // valid.
        it.obj->lay_x = s.row ? mpos : cpos;
        it.obj->lay_y = s.row ? cpos : mpos;
        pos += it.m_before + it.main + it.m_after + s.gap_main + extra;
      }
      cross_pos += track_cross[t] + s.gap_cross + cross_extra;
      begin = end;
    }
  }
  lv_free(track_used);
  lv_free(track_cross);
  lv_free(ends);
  lv_free(items);
}

// The children's extent for a content size, without a layout.
void plain_extent(const lv_obj_t* obj, int32_t* ext_w, int32_t* ext_h) {
  int32_t w = 0, h = 0;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) {
    const lv_obj_t* c = obj->children[i];
    if (lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
    lv_align_t a = lv_obj_get_style_align(c, LV_PART_MAIN);
    int32_t x = lv_obj_get_style_x(c, LV_PART_MAIN), y = lv_obj_get_style_y(c, LV_PART_MAIN);
    // An offset adds to the extent only when it is measured from the left or top edge. Centred and
    // right- or bottom-aligned children depend on the parent's size, which is what is being worked
    // out, so they count with their bare size.
    bool left = a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_BOTTOM_LEFT || a == LV_ALIGN_LEFT_MID;
    bool top = a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_TOP_MID || a == LV_ALIGN_TOP_RIGHT;
    // Children aligned outside the box add nothing to it. The comparison relies on the outside
    // alignments being the last values of the enum.
    if (a >= LV_ALIGN_OUT_TOP_LEFT) continue;
    int32_t r = (left ? x : 0) + c->lay_w, b = (top ? y : 0) + c->lay_h;
    if (r > w) w = r;
    if (b > h) h = b;
  }
  *ext_w = w;
  *ext_h = h;
}

// Fixes lay_w and lay_h of obj and its subtree; pw and ph are the parent's content size, -1 where
// still open. It may run several times for one object in a single pass, and the last run counts.
// An object's own force flags are read here but cleared by its parent, since flex_arrange() sets
// them just before calling this.
void measure(lv_obj_t* obj, int32_t pw, int32_t ph) {
  Pads p = pads(obj);
  int32_t w = obj->lay_force_w ? obj->lay_w : resolve(lv_obj_get_style_width(obj, LV_PART_MAIN), pw);
  int32_t h = obj->lay_force_h ? obj->lay_h : resolve(lv_obj_get_style_height(obj, LV_PART_MAIN), ph);
  int32_t min_w = lv_obj_get_style_min_width(obj, LV_PART_MAIN), max_w = lv_obj_get_style_max_width(obj, LV_PART_MAIN);
  int32_t min_h = lv_obj_get_style_min_height(obj, LV_PART_MAIN),
          max_h = lv_obj_get_style_max_height(obj, LV_PART_MAIN);
  if (w >= 0 && !obj->lay_force_w) w = clamp_size(w, min_w, max_w, pw);
  if (h >= 0 && !obj->lay_force_h) h = clamp_size(h, min_h, max_h, ph);
  int32_t cw = w >= 0 ? w - p.l - p.r : -1, ch = h >= 0 ? h - p.t - p.b : -1;
  if (cw < -1) cw = 0;
  if (ch < -1) ch = 0;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) {
    lv_obj_t* c = obj->children[i];
    // Flags left from the previous pass are dropped before the child is measured, so that a child
    // that lost its grow value or left the flex layout goes back to its style size and alignment.
    c->lay_force_w = c->lay_force_h = false;
    c->lay_placed = false;
    measure(c, cw, ch);
  }
  if (w < 0 || h < 0) {
    int32_t ew = 0, eh = 0;
    if (is_flex(obj))
      flex_arrange(obj, cw, ch, false, &ew, &eh);
    else
      plain_extent(obj, &ew, &eh);
    // The event hands over the known content size, with -1 for an open axis, so a handler can work
    // out one side from the other, as a text's height from its width. The larger of its answer and
    // the children's extent is used.
    lv_point_t self{w >= 0 ? cw : -1, h >= 0 ? ch : -1};
    lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &self);
    if (self.x > ew) ew = self.x;
    if (self.y > eh) eh = self.y;
    if (w < 0) w = clamp_size(ew + p.l + p.r, min_w, max_w, pw);
    if (h < 0) h = clamp_size(eh + p.t + p.b, min_h, max_h, ph);
    // Children sized in percent of a content-sized parent follow its final size.
    int32_t fcw = w - p.l - p.r, fch = h - p.t - p.b;
    // In a parent whose width came out as 200 from a sibling, a child of 50% was first measured as
    // 0 and now becomes 100. The parent's size is not computed again afterwards, which keeps the
    // two from chasing each other.
    for (uint32_t i = 0; i < obj->child_cnt; ++i) {
      lv_obj_t* c = obj->children[i];
      int32_t sw = lv_obj_get_style_width(c, LV_PART_MAIN), sh = lv_obj_get_style_height(c, LV_PART_MAIN);
      if (LV_COORD_IS_PCT(sw) || LV_COORD_IS_PCT(sh)) measure(c, fcw, fch);
    }
  }
  obj->lay_w = w;
  obj->lay_h = h;
  // Runs for fixed and content-sized containers alike, since the free space for grow and placement
  // is known only now. It also measures grow children again where their length is shared out.
  if (is_flex(obj)) flex_arrange(obj, w - p.l - p.r, h - p.t - p.b, true, nullptr, nullptr);
}

// Gives the top left corner of a w by h box relative to the parent's content box of pw by ph. With
// pw 100 and w 30, x is 0 at the left, 35 in the middle and 70 at the right; the outside
// alignments give -30 or 100 where they lie beside the box. A child larger than the parent gets a
// negative middle or end position.
void align_point(lv_align_t a, int32_t pw, int32_t ph, int32_t w, int32_t h, int32_t* x, int32_t* y) {
  switch (a) {
    case LV_ALIGN_DEFAULT:
    case LV_ALIGN_TOP_LEFT:
      *x = 0;
      *y = 0;
      break;
    case LV_ALIGN_TOP_MID:
      *x = (pw - w) / 2;
      *y = 0;
      break;
    case LV_ALIGN_TOP_RIGHT:
      *x = pw - w;
      *y = 0;
      break;
    case LV_ALIGN_BOTTOM_LEFT:
      *x = 0;
      *y = ph - h;
      break;
    case LV_ALIGN_BOTTOM_MID:
      *x = (pw - w) / 2;
      *y = ph - h;
      break;
    case LV_ALIGN_BOTTOM_RIGHT:
      *x = pw - w;
      *y = ph - h;
      break;
    case LV_ALIGN_LEFT_MID:
      *x = 0;
      *y = (ph - h) / 2;
      break;
    case LV_ALIGN_RIGHT_MID:
      *x = pw - w;
      *y = (ph - h) / 2;
      break;
    case LV_ALIGN_CENTER:
      *x = (pw - w) / 2;
      *y = (ph - h) / 2;
      break;
    case LV_ALIGN_OUT_TOP_LEFT:
      *x = 0;
      *y = -h;
      break;
    case LV_ALIGN_OUT_TOP_MID:
      *x = (pw - w) / 2;
      *y = -h;
      break;
    case LV_ALIGN_OUT_TOP_RIGHT:
      *x = pw - w;
      *y = -h;
      break;
    case LV_ALIGN_OUT_BOTTOM_LEFT:
      *x = 0;
      *y = ph;
      break;
    case LV_ALIGN_OUT_BOTTOM_MID:
      *x = (pw - w) / 2;
      *y = ph;
      break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT:
      *x = pw - w;
      *y = ph;
      break;
    case LV_ALIGN_OUT_LEFT_TOP:
      *x = -w;
      *y = 0;
      break;
    case LV_ALIGN_OUT_LEFT_MID:
      *x = -w;
      *y = (ph - h) / 2;
      break;
    case LV_ALIGN_OUT_LEFT_BOTTOM:
      *x = -w;
      *y = ph - h;
      break;
    case LV_ALIGN_OUT_RIGHT_TOP:
      *x = pw;
      *y = 0;
      break;
    case LV_ALIGN_OUT_RIGHT_MID:
      *x = pw;
      *y = (ph - h) / 2;
      break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM:
      *x = pw;
      *y = ph - h;
      break;
    default:
      *x = 0;
      *y = 0;
      break;
  }
}

// Collects the objects whose size changed during place(), so that their events go out after the
// whole tree has its final coordinates. lv_obj_layout_root() owns and frees the array.
struct Changed {
  lv_obj_t** objs;
  uint32_t cnt, cap;
};

void place(lv_obj_t* obj, int32_t x, int32_t y, Changed* changed) {
  lv_area_t old = obj->coords;
  // Areas include their last pixel: x 10 with width 20 ends at 29, and a width of 0 gives x2 = x1
  // - 1.
  lv_area_t now{x, y, x + obj->lay_w - 1, y + obj->lay_h - 1};
  if (memcmp(&old, &now, sizeof(now)) != 0) {
    // A hidden object that moves shows nowhere, before or after.
    const bool shown = lv_obj_is_visible(obj);
    // Invalidation reads obj->coords, so it has to run once before and once after the assignment;
    // otherwise the old place would keep its stale picture.
    if (shown) lv_obj_invalidate(obj);
    obj->coords = now;
    if (shown) lv_obj_invalidate(obj);
    // A mere move is not recorded, only a change of width or height.
    if (lv_area_get_width(&old) != obj->lay_w || lv_area_get_height(&old) != obj->lay_h) {
      if (changed->cnt == changed->cap) {
        changed->cap = changed->cap == 0 ? 8 : changed->cap * 2;
        changed->objs = static_cast<lv_obj_t**>(lv_realloc(changed->objs, changed->cap * sizeof(lv_obj_t*)));
      }
      changed->objs[changed->cnt++] = obj;
    }
  }
  Pads p = pads(obj);
  int32_t cw = obj->lay_w - p.l - p.r, ch = obj->lay_h - p.t - p.b;
  // The origin for the children: inside the padding, shifted back by the scroll. A layout pass
  // therefore keeps the scroll position, and arrives at the same place as scroll_raw() moving the
  // subtree directly.
  int32_t ox = x + p.l - obj->scroll_x, oy = y + p.t - obj->scroll_y;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) {
    lv_obj_t* c = obj->children[i];
    int32_t cx, cy;
    // Children placed by flex ignore their align, x and y styles.
    if (c->lay_placed) {
      cx = c->lay_x;
      cy = c->lay_y;
    } else {
      align_point(lv_obj_get_style_align(c, LV_PART_MAIN), cw, ch, c->lay_w, c->lay_h, &cx, &cy);
      cx += lv_obj_get_style_x(c, LV_PART_MAIN);
      cy += lv_obj_get_style_y(c, LV_PART_MAIN);
    }
    // Translation comes last and is not part of any measured size, so it shifts a child without
    // moving its siblings or growing the parent.
    cx += lv_obj_get_style_translate_x(c, LV_PART_MAIN);
    cy += lv_obj_get_style_translate_y(c, LV_PART_MAIN);
    place(c, ox + cx, oy + cy, changed);
  }
}

// Moves an object and its subtree, for scrolling.
void move_tree(lv_obj_t* obj, int32_t dx, int32_t dy) {
  obj->coords.x1 += dx;
  obj->coords.x2 += dx;
  obj->coords.y1 += dy;
  obj->coords.y2 += dy;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) move_tree(obj->children[i], dx, dy);
}

}  // namespace

void lv_obj_layout_root(lv_obj_t* root) {
  lv_display_t* d = root->display;
  int32_t w = d != nullptr ? d->hor_res : 0, h = d != nullptr ? d->ver_res : 0;
  root->lay_force_w = root->lay_force_h = false;
  measure(root, w, h);
  Changed changed{nullptr, 0, 0};
  place(root, 0, 0, &changed);
  // Sent only after placing is finished, so handlers read final coordinates for the entire tree.
  for (uint32_t i = 0; i < changed.cnt; ++i) lv_obj_send_event(changed.objs[i], LV_EVENT_SIZE_CHANGED, nullptr);
  lv_free(changed.objs);
}

// Lays out the whole display of the object, not just its subtree; null means the default display.
void lv_obj_update_layout(const lv_obj_t* obj) {
  lv_display_update_layout(obj != nullptr ? lv_obj_get_display(obj) : lv_display_get_default());
}

void lv_display_update_layout(lv_display_t* d) {
  if (d == nullptr) return;
  // Size-change handlers may change styles again: settle a few rounds.
  for (int round = 0; round < 8 && d->layout_dirty; ++round) {
    // Cleared before the work, so that a change made by a handler during this round marks the
    // layout dirty again and earns another round. After 8 rounds the flag may still be set, and
    // the rest is left to the next call.
    d->layout_dirty = false;
    lv_obj_t* roots[] = {d->bottom_layer, d->act_scr, d->top_layer, d->sys_layer};
    for (lv_obj_t* r : roots)
      if (r != nullptr) lv_obj_layout_root(r);
  }
}

// The position and size setters below write styles and leave coords alone; place() turns the
// styles into coordinates. Code that needs the result at once calls lv_obj_update_layout() before
// reading it.
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
  lv_obj_set_x(obj, x);
  lv_obj_set_y(obj, y);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, 0); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, 0); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
  lv_obj_set_width(obj, w);
  lv_obj_set_height(obj, h);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { lv_obj_set_style_width(obj, w, 0); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { lv_obj_set_style_height(obj, h, 0); }
// The padding is added as it is now: 100 with paddings of 10 sets a width of 120. Changing the
// padding later changes the content width, not this outer width.
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w) {
  lv_obj_set_width(obj, w + lv_obj_get_style_pad_left(obj, 0) + lv_obj_get_style_pad_right(obj, 0));
}
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h) {
  lv_obj_set_height(obj, h + lv_obj_get_style_pad_top(obj, 0) + lv_obj_get_style_pad_bottom(obj, 0));
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }
// The offsets are added to the aligned position, so with a right alignment x_ofs -10 leaves a gap
// of 10 inside the right edge.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
  lv_obj_set_align(obj, align);
  lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }

// Undoes what place() added: with the parent at 100, padding 10, scroll 20 and the object at 95,
// the result is 95 - 100 - 10 + 20 = 5. Alignment and translation remain included, so this can
// differ from the x style.
int32_t lv_obj_get_x(const lv_obj_t* obj) {
  if (obj->parent == nullptr) return obj->coords.x1;
  return obj->coords.x1 - obj->parent->coords.x1 - lv_obj_get_style_pad_left(obj->parent, 0) + obj->parent->scroll_x;
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
  if (obj->parent == nullptr) return obj->coords.y1;
  return obj->coords.y1 - obj->parent->coords.y1 - lv_obj_get_style_pad_top(obj->parent, 0) + obj->parent->scroll_y;
}
int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
  return lv_obj_get_width(obj) - lv_obj_get_style_pad_left(obj, 0) - lv_obj_get_style_pad_right(obj, 0);
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
  return lv_obj_get_height(obj) - lv_obj_get_style_pad_top(obj, 0) - lv_obj_get_style_pad_bottom(obj, 0);
}
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }
// Looks only at the hidden flags of the object and its ancestors, not at whether it lies within
// the screen or its screen is the active one.
bool lv_obj_is_visible(const lv_obj_t* obj) {
  for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
    if (lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
  }
  return true;
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
  lv_display_t* d = lv_obj_get_display(obj);
  if (d == nullptr || lv_area_get_width(area) <= 0 || lv_area_get_height(area) <= 0) return;
  lv_display_invalidate_area(d, area);
}
void lv_obj_invalidate(const lv_obj_t* obj) { lv_obj_invalidate_area(obj, &obj->coords); }
void lv_obj_invalidate_unchanged(const lv_obj_t* obj) {
  lv_display_t* d = lv_obj_get_display(obj);
  if (d == nullptr || lv_area_get_width(&obj->coords) <= 0 || lv_area_get_height(&obj->coords) <= 0) return;
  lv_display_invalidate_unchanged(d, &obj->coords);
}

void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) { lv_obj_set_style_layout(obj, uint16_t(layout), 0); }
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
  lv_obj_set_style_flex_flow(obj, flow, 0);
  lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_place) {
  lv_obj_set_style_flex_main_place(obj, main_place, 0);
  lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
  lv_obj_set_style_flex_track_place(obj, track_place, 0);
  lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
  lv_obj_set_style_flex_grow(obj, grow, 0);
  // The grow value changes how the parent shares its space, so the parent's layout is what must be
  // redone.
  if (obj->parent != nullptr) lv_obj_mark_layout_as_dirty(obj->parent);
}

// ---- Scrolling ------------------------------------------------------------------

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) { obj->scrollbar_mode = mode; }
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) { return obj->scrollbar_mode; }
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->scroll_dir = dir; }
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) { obj->snap_x = align; }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->snap_y = align; }
// A positive scroll position means the content has moved left or up by that many pixels.
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }

// The children's box with margins; false without children.
static bool children_box(const lv_obj_t* obj, lv_area_t* box) {
  bool any = false;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) {
    const lv_obj_t* c = obj->children[i];
    // Floating and hidden children do not extend the range that can be scrolled.
    if (lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
    lv_area_t a{c->coords.x1 - lv_obj_get_style_margin_left(c, 0), c->coords.y1 - lv_obj_get_style_margin_top(c, 0),
                c->coords.x2 + lv_obj_get_style_margin_right(c, 0),
                c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0)};
    if (any)
      lv_area_join(box, box, &a);
    else
      *box = a;
    any = true;
  }
  return any;
}
// The four distances tell how much content lies beyond each edge, padding included; zero or less
// means there is none. With the box at 0, padding 10 and the first child at -20, 30 pixels are
// hidden above. They are taken from coords, so they are only as fresh as the last layout.
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) {
  lv_area_t b;
  if (!children_box(obj, &b)) return 0;
  return obj->coords.y1 + lv_obj_get_style_pad_top(obj, 0) - b.y1;
}
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
  lv_area_t b;
  if (!children_box(obj, &b)) return 0;
  return b.y2 + lv_obj_get_style_pad_bottom(obj, 0) - obj->coords.y2;
}
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) {
  lv_area_t b;
  if (!children_box(obj, &b)) return 0;
  return obj->coords.x1 + lv_obj_get_style_pad_left(obj, 0) - b.x1;
}
int32_t lv_obj_get_scroll_right(lv_obj_t* obj) {
  lv_area_t b;
  if (!children_box(obj, &b)) return 0;
  return b.x2 + lv_obj_get_style_pad_right(obj, 0) - obj->coords.x2;
}

// dx and dy move the content, so the scroll position changes by the opposite sign. Children are
// shifted directly without a layout pass, and the scroll event comes last so that its handlers see
// the new coordinates.
static void scroll_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
  if (dx == 0 && dy == 0) return;
  obj->scroll_x -= dx;
  obj->scroll_y -= dy;
  for (uint32_t i = 0; i < obj->child_cnt; ++i) move_tree(obj->children[i], dx, dy);
  lv_obj_invalidate(obj);
  lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

static void scroll_x_anim(void* var, int32_t v) {
  auto* obj = static_cast<lv_obj_t*>(var);
  // The animation supplies an absolute position, which becomes a step from the current one: at 10
  // with v 15, dx is -5 and the position ends at 15.
  scroll_raw(obj, obj->scroll_x - v, 0);
}
static void scroll_y_anim(void* var, int32_t v) {
  auto* obj = static_cast<lv_obj_t*>(var);
  scroll_raw(obj, 0, obj->scroll_y - v);
}
static void scroll_anim_done(lv_anim_t* a) {
  // Passes the animation as the parameter, whereas the immediate path in scroll_animated() passes
  // null, so handlers must cope with both.
  lv_obj_send_event(static_cast<lv_obj_t*>(a->var), LV_EVENT_SCROLL_END, a);
}

static void scroll_animated(lv_obj_t* obj, lv_anim_exec_xcb_t exec, int32_t from, int32_t to) {
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, obj);
  lv_anim_set_exec_cb(&a, exec);
  lv_anim_set_values(&a, from, to);
  lv_anim_set_duration(&a, 200);
  lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
  lv_anim_set_completed_cb(&a, scroll_anim_done);
  // The handler may change the animation, as a menu sets the duration to 0.
  if (lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK) return;
  // A zero duration without a start delay, which the library keeps as a negative act_time, jumps
  // straight to the target. A running scroll on this axis is removed first, or its next step would
  // overwrite the new position.
  if (a.duration <= 0 && a.act_time >= 0) {
    lv_anim_delete(obj, exec);
    exec(obj, to);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
    return;
  }
  lv_anim_start(&a);
}

// Applies no limits; lv_obj_scroll_by_bounded() does that. Without animation both running scrolls
// are cancelled and only the scroll event is sent. With animation each axis runs separately and
// sends its own begin and end events.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
  if (dx == 0 && dy == 0) return;
  if (anim_en == LV_ANIM_OFF) {
    lv_anim_delete(obj, scroll_x_anim);
    lv_anim_delete(obj, scroll_y_anim);
    scroll_raw(obj, dx, dy);
    return;
  }
  if (dx != 0) scroll_animated(obj, scroll_x_anim, obj->scroll_x, obj->scroll_x - dx);
  if (dy != 0) scroll_animated(obj, scroll_y_anim, obj->scroll_y, obj->scroll_y - dy);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
  // New scroll positions stay where content is.
  int32_t top = lv_obj_get_scroll_top(obj), bottom = lv_obj_get_scroll_bottom(obj);
  int32_t left = lv_obj_get_scroll_left(obj), right = lv_obj_get_scroll_right(obj);
  // At position 30 with 30 hidden above and 110 below, the range is 0 to 140, so dy -200 asks for
  // 230, is held at 140 and scrolls by -110. Negative distances count as 0, so content already
  // past its end is not pulled back by the limit.
  int32_t y = obj->scroll_y - dy, y_lo = obj->scroll_y - (top > 0 ? top : 0),
          y_hi = obj->scroll_y + (bottom > 0 ? bottom : 0);
  int32_t x = obj->scroll_x - dx, x_lo = obj->scroll_x - (left > 0 ? left : 0),
          x_hi = obj->scroll_x + (right > 0 ? right : 0);
  if (y < y_lo) y = y_lo;
  if (y > y_hi) y = y_hi;
  if (x < x_lo) x = x_lo;
  if (x > x_hi) x = x_hi;
  lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim_en);
}

// Takes an absolute position and turns it into a move of the content; the target is not limited to
// where content is.
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
  lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim_en);
}
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
  lv_obj_scroll_by(obj, 0, obj->scroll_y - y, anim_en);
}

// How far to move so that [lo, hi] shows in [view_lo, view_hi].
static int32_t into_view(lv_scroll_snap_t snap, int32_t lo, int32_t hi, int32_t view_lo, int32_t view_hi) {
  switch (snap) {
    case LV_SCROLL_SNAP_START: return view_lo - lo;
    case LV_SCROLL_SNAP_END: return view_hi - hi;
    // With a view of 0 to 99 and an object at 200 to 239, the centres are 49 and 219, so the
    // content moves by -170.
    case LV_SCROLL_SNAP_CENTER: return (view_lo + view_hi) / 2 - (lo + hi) / 2;
    // Without snapping the content moves as little as possible, and not at all if the object
    // already shows. In a view of 0 to 99, an object at 120 to 149 moves by -50 to meet the far
    // edge; one at 120 to 259 does not fit, so its start is brought to the near edge with -120.
    default:
      if (lo < view_lo) return view_lo - lo;
      if (hi > view_hi) return hi - lo > view_hi - view_lo ? view_lo - lo : view_hi - hi;
      return 0;
  }
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
  lv_obj_t* parent = obj->parent;
  if (parent == nullptr || !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) return;
  // The distances below come from coords, so pending style changes must be laid out first.
  lv_obj_update_layout(obj);
  Pads p = pads(parent);
  int32_t dy = into_view(parent->snap_y, obj->coords.y1 - lv_obj_get_style_margin_top(obj, 0),
                         obj->coords.y2 + lv_obj_get_style_margin_bottom(obj, 0), parent->coords.y1 + p.t,
                         parent->coords.y2 - p.b);
  int32_t dx = into_view(parent->snap_x, obj->coords.x1 - lv_obj_get_style_margin_left(obj, 0),
                         obj->coords.x2 + lv_obj_get_style_margin_right(obj, 0), parent->coords.x1 + p.l,
                         parent->coords.x2 - p.r);
  // An axis the parent may not scroll stays put even if the object is out of view on it.
  if ((parent->scroll_dir & LV_DIR_VER) == 0) dy = 0;
  if ((parent->scroll_dir & LV_DIR_HOR) == 0) dx = 0;
  lv_obj_scroll_by_bounded(parent, dx, dy, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
  // Works outwards: each container is then shown within its own parent. Scrolling a container
  // moves its children but not itself, so an inner scroll, even one still animating, does not
  // disturb the distances of the outer ones.
  for (lv_obj_t* o = obj; o != nullptr && o->parent != nullptr; o = o->parent) lv_obj_scroll_to_view(o, anim_en);
}
