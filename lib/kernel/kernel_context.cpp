// Which context the calling host thread is in. The allocation routing asks
// on every allocation, also while a sanitizer starts a thread and before its
// state for that thread exists, so this file is built without sanitizers.
#include "kernel_internal.h"

using namespace kernel_detail;

bool kernel_in_interrupt() { return t_isr_depth != 0; }

KernelHostContext kernel_host_context() {
  // An interrupt taken inside a clock callback is firmware again.
  if (t_lock_held || (t_clock_callbacks != 0 && t_isr_depth == 0)) {
    return KernelHostContextKernel;
  }
  return t_self != nullptr || t_reset_context ? KernelHostContextFirmware : KernelHostContextHost;
}
