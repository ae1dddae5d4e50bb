/*
 * Defines the screen transitions, one per TavoTransitionType, through two constexpr builders: one
 * for a plain colour fade, one for an animated mask.
 */
#include "tavo/tavo_presets/tavo_presets.h"

namespace {

// Type and payload must agree: a Color overlay fills color, a Mask overlay fills file_path. Each
// builder sets both together so that a table row cannot mix them.
constexpr TransitionOverlayPreset fade(Color color, uint32_t in_ms, uint32_t out_ms) {
  TransitionOverlayPreset p{
      TransitionOverlayTypeColor, TransitionOverlayBlendModeNormal, {in_ms, out_ms}, TransitionOverlayEffectNone, {}};
  p.color = color;
  return p;
}

// The two durations are separate: a row with 100 and 1000 comes in over 100 ms and goes out over a
// full second.
constexpr TransitionOverlayPreset mask(TransitionOverlayBlendMode blend, uint32_t in_ms, uint32_t out_ms,
                                       TransitionOverlayEffect effect, const char* file_path) {
  TransitionOverlayPreset p{TransitionOverlayTypeMask, blend, {in_ms, out_ms}, effect, {}};
  p.file_path = file_path;
  return p;
}

constexpr auto kAdd = TransitionOverlayBlendModeAdd;
constexpr auto kPress = TransitionOverlayEffectPress;
constexpr auto kNone = TransitionOverlayEffectNone;

}  // namespace

// In TavoTransitionType order.
const TransitionOverlayPreset tavo_transitions[TavoTransitionTypeMax] = {
    fade(Color{0, 0, 0}, 200, 200),
    mask(TransitionOverlayBlendModeMultiply, 340, 340, kNone, TAVO_ANIMATIONS_PATH "transition_oval_72x16.anim"),
    mask(kAdd, 250, 250, kNone, TAVO_ANIMATIONS_PATH "transition_skip_72x16.anim"),
    mask(kAdd, 100, 1000, kPress, TAVO_ANIMATIONS_PATH "transition_select_72x16.anim"),
    mask(kAdd, 100, 1000, kPress, TAVO_ANIMATIONS_PATH "transition_select_red_72x16.anim"),
    mask(kAdd, 100, 1000, kPress, TAVO_ANIMATIONS_PATH "transition_select_green_72x16.anim"),
    mask(kAdd, 134, 1000, kNone, TAVO_ANIMATIONS_PATH "transition_done_red_72x16.anim"),
    mask(kAdd, 134, 1000, kNone, TAVO_ANIMATIONS_PATH "transition_done_green_72x16.anim"),
};
