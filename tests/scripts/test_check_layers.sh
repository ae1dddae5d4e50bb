#!/usr/bin/env bash
# The layering check on small dependency listings: each case is an object
# with its source and one header, the exit status the check must give, and
# a text its output must hold.
set -uo pipefail
check="$(dirname "$0")/../../scripts/check_layers.sh"
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
failures=0
run_case() {  # source header status text
  printf 'x.o: #deps 2, deps mtime 1 (VALID)\n    %s\n    %s\n' "$1" "$2" >"$listing"
  out=$(bash "$check" --deps "$listing" 2>&1)
  status=$?
  if [ "$status" != "$3" ] || [[ $out != *"$4"* ]]; then
    echo "FAIL: $1 with $2: status $status (want $3), output: $out"
    failures=$((failures + 1))
  fi
}
run_case applications/services/intercom/intercom.cpp targets/t52/kova_hal/kova_hal_gpio.h 0 "1 firmware objects"
run_case applications/services/intercom/intercom.cpp targets/host/chip/host_chip_registers.h 1 \
  "applications/services/intercom/intercom.cpp includes targets/host/chip/host_chip_registers.h"
run_case targets/t52/src/main.cpp lib/kernel/kernel/kernel.h 1 "targets/t52/src/main.cpp includes lib/kernel"
run_case core_libs/lib/kova/kova.cpp lib/kernel/kernel/kernel.h 1 "kova.cpp includes lib/kernel"
run_case core_libs/lib/kova/core/thread.cpp lib/kernel/kernel/kernel.h 0 "keep to the seams"
run_case core_libs/lib/kova/core/check.cpp targets/host/chip/host_chip.h 1 "check.cpp includes targets/host"
run_case targets/t52/kova_hal/kova_hal_gpio.cpp targets/host/chip/host_chip.h 0 "keep to the seams"
run_case targets/t52/kova_hal/kova_hal_os.cpp lib/kernel/kernel/kernel.h 0 "keep to the seams"
run_case lib/fatfs/fatfs_volume.cpp lib/kernel/kernel/kernel.h 1 "fatfs_volume.cpp includes lib/kernel"
# Host code and tests are not firmware.
run_case targets/host/sim/sim_main.cpp lib/kernel/kernel/kernel.h 2 "no firmware objects"
run_case tests/support/x.cpp targets/host/chip/host_chip.h 2 "no firmware objects"
exit $((failures > 0))
