/*
 * Holds the constant tables behind the custom status's look: lights, transitions and indicator
 * animations. The first two have one row per value of their enums, so a new enum value needs a row
 * at the same position.
 */
#include "custom/custom_presets.h"

// CustomStatusLightsTypeWork is 1 and so stands for the second row, a static red of 150.
const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {.b = 0, .g = 0, .r = 0}},
    {StatusLightsPresetStaticColor, {.b = 0, .g = 0, .r = 150}},
};

// In CustomTransitionType order: the black fade, the Select mask.
// clang-format off
const TransitionOverlayPreset custom_transitions[CustomTransitionTypeMax] = {
    {TransitionOverlayTypeColor, TransitionOverlayBlendModeNormal, {200, 200}, TransitionOverlayEffectNone,
     {.color = {.b = 0, .g = 0, .r = 0}}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {100, 1000}, TransitionOverlayEffectPress,
     {.file_path = CUSTOM_ANIMATION("transition_select_72x16.anim")}},
};
// clang-format on

const TimerIndicatorAnimSources custom_indicator_anim_sources = {
    .states = {CUSTOM_ANIMATION("NULL_WORK"), CUSTOM_ANIMATION("NULL_REST"),
               CUSTOM_ANIMATION("keepout_label_72x16.anim"), CUSTOM_ANIMATION("NULL_REST_BIG")},
    .transitions = {CUSTOM_ANIMATION("custom_label_transition_70x14.anim")},
};
