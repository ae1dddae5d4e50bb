#!/usr/bin/env bash
# The layering check on small dependency listings: each case is an object
# with its source and one header (or a link edge between two targets), the
# exit status the check must give, and a text its output must hold.
set -uo pipefail
check="$(dirname "$0")/../../scripts/check_layers.sh"
listing=$(mktemp)
links=$(mktemp)
map=$(mktemp)
trap 'rm -f "$listing" "$links" "$map"' EXIT
failures=0
run_case() {  # source header status text [map]
  printf 'x.o: #deps 2, deps mtime 1 (VALID)\n    %s\n    %s\n' "$1" "$2" >"$listing"
  out=$(bash "$check" --deps "$listing" ${5:+--map "$5"} 2>&1)
  status=$?
  if [ "$status" != "$3" ] || [[ $out != *"$4"* ]]; then
    echo "FAIL: $1 with $2: status $status (want $3), output: $out"
    failures=$((failures + 1))
  fi
}
run_case applications/services/intercom/intercom.cpp targets/t52/kova_hal/kova_hal_gpio.h 0 "1 firmware objects"
run_case applications/services/intercom/intercom.cpp targets/host/soc/host_chip_registers.h 1 \
  "applications/services/intercom/intercom.cpp includes targets/host/soc/host_chip_registers.h"
run_case targets/t52/src/main.cpp lib/kernel/kernel/kernel.h 1 "targets/t52/src/main.cpp includes lib/kernel"
run_case core_libs/lib/kova/kova.cpp lib/kernel/kernel/kernel.h 1 "kova.cpp includes lib/kernel"
run_case core_libs/lib/kova/core/thread.cpp lib/kernel/kernel/kernel.h 0 "keep to the seams"
run_case core_libs/lib/kova/core/check.cpp targets/host/soc/host_chip.h 1 "check.cpp includes targets/host"
run_case targets/t52/kova_hal/kova_hal_gpio.cpp targets/host/soc/host_chip.h 0 "keep to the seams"
run_case targets/t52/kova_hal/kova_hal_os.cpp lib/kernel/kernel/kernel.h 0 "keep to the seams"
run_case lib/fat/fatfs_volume.cpp lib/kernel/kernel/kernel.h 1 "fatfs_volume.cpp includes lib/kernel"
# The kernel's controller is the host's and the tests': not even the two
# doors of the kernel's seam include it.
run_case core_libs/lib/kova/core/thread.cpp lib/kernel/kernel/kernel_controller.h 1 \
  "thread.cpp includes lib/kernel/kernel/kernel_controller.h crosses the seam of lib/kernel/kernel/kernel_controller.h"
run_case targets/t52/kova_hal/kova_hal_os.cpp lib/kernel/kernel/kernel_controller.h 1 \
  "crosses the seam of lib/kernel/kernel/kernel_controller.h"
run_case targets/host/board/firmware/cli_stdio/cli_stdio.cpp lib/kernel/kernel/kernel_controller.h 1 \
  "crosses the seam of lib/kernel/kernel/kernel_controller.h"
run_case applications/services/gui/gui.cpp lib/kernel/kernel/kernel_controller.h 1 \
  "crosses the seam of lib/kernel/kernel/kernel_controller.h"
run_case targets/host/start/host_start.cpp lib/kernel/kernel/kernel_controller.h 2 "no firmware objects"
run_case tests/lib/kernel/test_time.cpp lib/kernel/kernel/kernel_controller.h 2 "no firmware objects"
# Up the layers: a library, a driver or the core runtime including a
# service, an application or the tables; the same layer and lower ones pass.
run_case lib/drivers/bh1730/bh1730.cpp applications/services/light_sensor/light_sensor.h 1 \
  "bh1730.cpp includes applications/services/light_sensor/light_sensor.h (layer drivers below services)"
run_case core_libs/lib/kova/core/log.cpp lib/cli/cli.h 1 "(layer core below libraries)"
run_case applications/services/gui/gui.cpp applications/main/clock/clock.h 1 "(layer services below applications)"
run_case applications/main/clock/clock.cpp lib/firmware_applications_t52/applications.h 1 \
  "(layer applications below startup)"
run_case applications/main/clock/clock.cpp applications/system/message/message.h 0 "keep to the seams and the layers"
run_case lib/firmware_applications_t52/applications.cpp applications/main/clock/clock.h 0 "keep to the seams"
# The core runtime reaches the hardware only through the table the hardware
# modules fill in; the SAI output sits over the amplifier's driver, a layer
# of its own; the console's table of commands is the start-up's.
run_case core_libs/lib/kova/core/check.cpp targets/t52/kova_hal/kova_hal_cortex.h 1 \
  "check.cpp includes targets/t52/kova_hal/kova_hal_cortex.h (layer core below libraries)"
run_case targets/t52/kova_hal/kova_hal.cpp core_libs/lib/kova/core/hardware.h 0 "keep to the seams"
run_case targets/t52/kova_hal/kova_hal_gpio.cpp lib/drivers/ns4168/ns4168.h 1 "(layer libraries below drivers)"
run_case targets/t52/kova_hal/kova_hal_sai.cpp lib/drivers/ns4168/ns4168.h 0 "keep to the seams"
run_case targets/t52/kova_hal/kova_hal_sai.cpp targets/host/soc/host_chip.h 0 "keep to the seams"
run_case applications/services/cli_t52/cli_t52.cpp applications/system/tar/tar_cli.h 1 \
  "(layer services below applications)"
run_case lib/firmware_applications_t52/cli_commands.cpp applications/system/tar/tar_cli.h 0 "keep to the seams"
run_case applications/services/gui/gui.cpp lib/gfx/lvgl.h 0 "keep to the seams"
# A service's client is a library, in the service's folder: libraries use
# it and not the service's own files, and it does not use them either.
run_case lib/toolbox/stream/file_stream.cpp applications/services/storage/client/storage.h 0 "keep to the seams"
run_case lib/toolbox/stream/file_stream.cpp applications/services/storage/storage_i.h 1 \
  "file_stream.cpp includes applications/services/storage/storage_i.h (layer libraries below services)"
run_case applications/services/storage/client/storage_client.cpp applications/services/storage/storage_i.h 1 \
  "(layer libraries below services)"
run_case applications/services/storage/storage_processing.cpp applications/services/storage/client/storage_message.h 0 \
  "keep to the seams"
run_case lib/toolbox/fetch/fetch_client.cpp applications/services/network/network_client.h 0 "keep to the seams"
run_case lib/toolbox/fetch/fetch_client.cpp applications/services/network/network.h 1 \
  "(layer libraries below services)"
# A later line of a layer adds paths to it and leaves it in its place.
printf 'layer low a/\nlayer high b/\nlayer low b/client\n' >"$map"
run_case a/x.cpp b/client.h 0 "keep to the seams" "$map"
run_case b/client.cpp b/service.h 1 "b/client.cpp includes b/service.h (layer low below high)" "$map"
run_case b/service.cpp a/x.h 0 "keep to the seams" "$map"
# The host build's own firmware-side folder: its modules use the firmware's
# layers and the host's models; no firmware, the hardware modules included,
# includes or links them (the board's start code, host code, attaches them).
run_case targets/host/board/firmware/card_setup/card_setup.cpp applications/services/storage/storage.h 0 \
  "keep to the seams"
run_case targets/host/board/firmware/cli_stdio/cli_stdio.cpp applications/services/cli_t52/cli_t52.h 0 \
  "keep to the seams"
run_case targets/host/board/firmware/hal_host/hal_host.cpp targets/host/console/host_console.h 0 "keep to the seams"
run_case applications/services/desktop/desktop.cpp targets/host/board/firmware/card_setup/card_setup.h 1 \
  "card_setup.h crosses the seam of targets/host/board/firmware/"
run_case targets/t52/kova_hal/kova_hal_sdmmc.cpp targets/host/board/firmware/hal_host/hal_host.h 1 \
  "crosses the seam of targets/host/board/firmware/"
run_case lib/firmware_applications_t52/applications.cpp targets/host/board/firmware/cli_stdio/cli_stdio.h 1 \
  "crosses the seam of targets/host/board/firmware/"
run_case targets/host/start/host_start.cpp targets/host/board/firmware/card_setup/card_setup.h 2 "no firmware objects"
# Host code and tests are not firmware.
run_case targets/host/sim/sim_main.cpp lib/kernel/kernel/kernel.h 2 "no firmware objects"
run_case tests/support/x.cpp targets/host/soc/host_chip.h 2 "no firmware objects"
# Link edges (FROM FROM_FOLDER TO TO_FOLDER), with a listing that passes.
run_link() {  # edge status text
  printf 'x.o: #deps 2, deps mtime 1 (VALID)\n    lib/cli/cli.cpp\n    lib/cli/cli.h\n' >"$listing"
  printf '%s\n' "$1" >"$links"
  out=$(bash "$check" --deps "$listing" --links "$links" 2>&1)
  status=$?
  if [ "$status" != "$2" ] || [[ $out != *"$3"* ]]; then
    echo "FAIL: link $1: status $status (want $2), output: $out"
    failures=$((failures + 1))
  fi
}
run_link "toolbox_color lib/toolbox/color gui applications/services/gui" 1 \
  "toolbox_color links gui (layer libraries below services)"
run_link "kova_core core_libs/lib/kova/core cli lib/cli" 1 "kova_core links cli (layer core below libraries)"
run_link "kova_core core_libs/lib/kova/core kova_hal targets/t52/kova_hal" 1 \
  "kova_core links kova_hal (layer core below libraries)"
run_link "kova_hal targets/t52/kova_hal drivers_ns4168 lib/drivers/ns4168" 1 \
  "kova_hal links drivers_ns4168 (layer libraries below drivers)"
run_link "cli_t52 applications/services/cli_t52 tar_cli applications/system/tar" 1 \
  "cli_t52 links tar_cli (layer services below applications)"
run_link "clock applications/main/clock firmware_applications_t52 lib/firmware_applications_t52" 1 \
  "clock links firmware_applications_t52 (layer applications below startup)"
run_link "storage applications/services/storage host_chip targets/host/soc" 1 \
  "storage links host_chip crosses the seam of targets/host/"
run_link "gui applications/services/gui gfx lib/gfx" 0 "keep to the seams"
run_link "kova_hal targets/t52/kova_hal host_chip targets/host/soc" 0 "keep to the seams"
# A target of another layer than its folder's (the map's target lines).
run_link "kova_hal_light_sensor targets/t52/kova_hal drivers_bh1730 lib/drivers/bh1730" 0 "keep to the seams"
run_link "kova_hal_sai targets/t52/kova_hal drivers_ns4168 lib/drivers/ns4168" 0 "keep to the seams"
run_link "kova_hal targets/t52/kova_hal kova_hal_sai targets/t52/kova_hal" 1 \
  "kova_hal links kova_hal_sai (layer libraries below drivers)"
run_link "kova_hal targets/t52/kova_hal kova_hal_light_sensor targets/t52/kova_hal" 1 \
  "kova_hal links kova_hal_light_sensor (layer libraries below drivers)"
# The libraries link a service's client and not the service.
run_link "toolbox_file_stream lib/toolbox/stream storage_client applications/services/storage/client" 0 "keep to the seams"
run_link "toolbox_file_stream lib/toolbox/stream storage applications/services/storage" 1 \
  "toolbox_file_stream links storage (layer libraries below services)"
run_link "storage_client applications/services/storage/client storage applications/services/storage" 1 \
  "storage_client links storage (layer libraries below services)"
run_link "toolbox_fetch lib/toolbox/fetch network_client applications/services/network" 0 "keep to the seams"
run_link "toolbox_fetch lib/toolbox/fetch network applications/services/network" 1 \
  "toolbox_fetch links network (layer libraries below services)"
run_link "desktop applications/services/desktop card_setup targets/host/board/firmware/card_setup" 1 \
  "desktop links card_setup crosses the seam of targets/host/board/firmware/"
run_link "kova_hal targets/t52/kova_hal hal_host targets/host/board/firmware/hal_host" 1 \
  "kova_hal links hal_host crosses the seam of targets/host/board/firmware/"
run_link "card_setup targets/host/board/firmware/card_setup storage_client applications/services/storage" 0 \
  "keep to the seams"
run_link "hal_host targets/host/board/firmware/hal_host host_chip targets/host/soc" 0 "keep to the seams"
# Host programs link what they drive.
run_link "host_heap targets/host/heap kova_core core_libs/lib/kova/core" 0 "keep to the seams"
run_link "host_start targets/host/start card_setup targets/host/board/firmware/card_setup" 0 "keep to the seams"
exit $((failures > 0))
