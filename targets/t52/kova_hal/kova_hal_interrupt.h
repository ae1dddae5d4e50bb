// The interrupt module: interrupt handlers bound at run time, the priority
// scale, the core's interrupt policy and the names of exceptions.
//
// Every interrupt source that a module may use has a KovaHalInterruptId. Its
// vector entry looks up the handler and context installed for that id and
// calls it; an interrupt that fires with no handler installed stops the
// system, and so does installing over an installed handler.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalInterruptIdSdMmc1 = 0,
  KovaHalInterruptIdGPDMA1Channel0 = 1,
  KovaHalInterruptIdGPDMA1Channel1,
  KovaHalInterruptIdGPDMA1Channel2,
  KovaHalInterruptIdGPDMA1Channel3,
  KovaHalInterruptIdGPDMA1Channel4,
  KovaHalInterruptIdGPDMA1Channel5,
  KovaHalInterruptIdGPDMA1Channel6,
  KovaHalInterruptIdGPDMA1Channel7,
  KovaHalInterruptIdGPDMA1Channel8,
  KovaHalInterruptIdGPDMA1Channel9,
  KovaHalInterruptIdGPDMA1Channel10,
  KovaHalInterruptIdGPDMA1Channel11,
  KovaHalInterruptIdGPDMA1Channel12,
  KovaHalInterruptIdGPDMA1Channel13,
  KovaHalInterruptIdGPDMA1Channel14,
  KovaHalInterruptIdGPDMA1Channel15,  // 16
  KovaHalInterruptIdLPDMA1Channel0,
  KovaHalInterruptIdLPDMA1Channel1,
  KovaHalInterruptIdLPDMA1Channel2,
  KovaHalInterruptIdLPDMA1Channel3,  // 20
  KovaHalInterruptIdDMA2D,
  KovaHalInterruptIdGPU2D,       // none on this chip
  KovaHalInterruptIdGPU2DError,  // none on this chip
  KovaHalInterruptIdUsart1,      // 24
  KovaHalInterruptIdUsart2,
  KovaHalInterruptIdUsart3,
  KovaHalInterruptIdUsart6,
  KovaHalInterruptIdUart4,
  KovaHalInterruptIdUart5,
  KovaHalInterruptIdRcc,  // 30
  KovaHalInterruptIdLPUART1,
  KovaHalInterruptIdLPTIM1,
  KovaHalInterruptIdLPTIM2,
  KovaHalInterruptIdLPTIM3,
  KovaHalInterruptIdLPTIM4,
  KovaHalInterruptIdUCPD1,
  KovaHalInterruptIdUSBHS,  // 37
  KovaHalInterruptIdTIM5,   // the front display's line timer
  KovaHalInterruptIdMax,
} KovaHalInterruptId;

// The chip's interrupt number of each id.
// clang-format off
inline constexpr int16_t kova_hal_interrupt_irqn[KovaHalInterruptIdMax] = {
    78,                              // SdMmc1
    29, 30, 31, 32, 33, 34, 35, 36,  // GPDMA1 channels 0..7
    80, 81, 82, 83, 84, 85, 86, 87,  // GPDMA1 channels 8..15
    114, 115, 116, 117,              // LPDMA1 channels 0..3
    118,                             // DMA2D
    0, 0,                            // GPU2D, GPU2DError: not on this chip
    61, 62, 63, 126, 64, 65,         // Usart1, Usart2, Usart3, Usart6, Uart4, Uart5
    9,                               // Rcc
    66, 67, 68, 98, 110,             // LPUART1, LPTIM1..4
    106,                             // UCPD1
    73,                              // USBHS (OTG_HS)
    48,                              // TIM5
};
// clang-format on

// The interrupt controller's priority (0 most urgent) is 10 minus the value.
// The kernel masks 5 to 15, so KamiSama handlers (4) are never masked by it
// and must not call it.
typedef enum : int8_t {
  KovaHalInterruptPriorityLowest = -3,
  KovaHalInterruptPriorityLower = -2,
  KovaHalInterruptPriorityLow = -1,
  KovaHalInterruptPriorityNormal = 0,
  KovaHalInterruptPriorityHigh = 1,
  KovaHalInterruptPriorityHigher = 2,
  KovaHalInterruptPriorityHighest = 3,
  KovaHalInterruptPriorityKamiSama = 6,
} KovaHalInterruptPriority;

typedef void (*KovaHalInterruptISR)(void* context);
typedef struct {
  KovaHalInterruptISR isr;
  void* context;
} KovaHalInterruptISRPair;

// TAMP, PendSV and FPU priorities, FPU exceptions masked, the three faults
// as their own exceptions.
void kova_hal_interrupt_init(void);
// Installs `isr` (removal with null, which also disables the interrupt).
void kova_hal_interrupt_set_isr_ex(KovaHalInterruptId index, KovaHalInterruptPriority priority, KovaHalInterruptISR isr,
                                   void* context);
// At Normal with the kernel running, at KamiSama before.
void kova_hal_interrupt_set_isr(KovaHalInterruptId index, KovaHalInterruptISR isr, void* context);
// Not measured on this target: 0.
uint32_t kova_hal_interrupt_get_time_in_isr_total(void);
// The name of a core exception or chip interrupt (exception number = 16 +
// interrupt number), or null.
const char* kova_hal_interrupt_get_name(uint32_t exception_number);

// The NVIC steps, one line at a time.
void kova_hal_nvic_enable(int16_t irqn);
// The priority in the current priority grouping, as the controller holds it.
uint8_t kova_hal_nvic_encode_priority(uint32_t preemption, uint32_t sub_priority);
