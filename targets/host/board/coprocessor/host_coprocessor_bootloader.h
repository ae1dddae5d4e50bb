// The radio co-processor's boot loader as the device's updater meets it: a
// text menu and a Kermit receiver on the chip's USART2, entered when the
// co-processor's reset is released with its boot-mode pin (PC7) low.
//
// How it works. The board tells the model of each release of the reset
// line (host_board.h). A boot into the boot loader stops the co-processor's
// normal side on the link (silent, as host_coprocessor_set_silent) and puts
// the loader on USART2 at 115,200 baud 8N1; the next boot into the
// application takes it off again, and the application asks the device for
// a resynchronisation once it is up. The loader is a state machine on the
// bytes it receives, answering at once:
//
//   any byte            "Enter 'U'" prompt; 'U' prints the version line
//                       and the menu ("Change UART Baud Rate", then
//                       "Enter Next Command")
//   'b'                 the rate menu, "5 115200" last; a key 0..5 moves
//                       the loader to that rate; it echoes the first 'U'
//                       at the new rate (the device's auto-baud measures
//                       it), and the next 'U' gets "Baud Rate was updated
//                       successfully!" and the menu again
//   'B' or '4'          the network-processor or the application image:
//                       asks for a slot (0-f or 1-f), then "Send NWP
//                       firmware(*.rps) " or "Send MCU firmware(*.rps)"
//                       and receives one file by Kermit (long packets,
//                       type-1 checks, '#' control quoting)
//   after the transfer  the install: some time later "Upgradation
//                       Successful" (the image is stored in its slot) or
//                       "Upgradation Failed" (not a valid image of the
//                       kind chosen)
//
// An image is valid when it starts with "SIM917 M4 VERSION " (an application
// image) or "SIM917 NWP VERSION " (a network-processor image), VERSION 1 to
// 32 printable characters, the blank after it ending it. After an application
// image was installed, the co-processor's console reports its VERSION.
//
// Faults for tests and the simulator (they hold until changed): a loader
// that stays silent, one that NAKs the first data packet, a slow install,
// one without a version line, and one that moves to a rate 6 % off the one asked for after the baud
// change. Every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HostBootloaderFaults {
  bool silent = false;         // answers nothing at all
  bool nak = false;            // NAKs the first data packet of each transfer
  bool wrong_speed = false;    // the new rate is 6 % above the one chosen
  bool no_version = false;     // prints its menu without the version line
  uint32_t install_ms = 1500;  // from the end of the transfer to the verdict
};
void host_coprocessor_bootloader_set_faults(const HostBootloaderFaults& faults);
HostBootloaderFaults host_coprocessor_bootloader_faults();
// One line of a timed script or an option: "bootloader silent", "bootloader
// nak", "bootloader wrong-speed", "bootloader no-version", "bootloader
// install MS" or "bootloader normal" (no faults). False for anything else.
bool host_coprocessor_bootloader_script_line(std::string_view line);

// True while the co-processor runs its boot loader.
bool host_coprocessor_bootloader_running();
// The menu keys the loader acted on since attach, in order (e.g. "Ub5B0").
std::string host_coprocessor_bootloader_keys();
// Kermit packets it received whole and valid since attach.
uint32_t host_coprocessor_bootloader_packets();

struct HostBootloaderImage {
  bool stack;    // network-processor image
  uint8_t slot;  // 0..15
  std::string version;
  size_t size;
};
// The images installed since the model was made, in slot order.
std::vector<HostBootloaderImage> host_coprocessor_bootloader_images();
// The start of a valid image of the kind, up to its payload.
std::string host_coprocessor_bootloader_image_header(bool stack, std::string_view version);

// Inside the co-processor model: attach and detach with it; the version of
// the application image it runs (the configured one until an install).
void host_coprocessor_bootloader_attach();
void host_coprocessor_bootloader_detach();
std::string host_coprocessor_running_version();
