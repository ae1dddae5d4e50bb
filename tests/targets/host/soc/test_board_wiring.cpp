// The board's one table of chips, and the wiring check that stops a chip
// hung on a block that cannot take it.

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "board/bh1730_model.h"
#include "board/host_board.h"
#include "board/sd_card.h"
#include "board/ssd1320_model.h"
#include "chip_fixture.h"
#include "soc/host_soc_i2c.h"
#include "soc/host_soc_octospi.h"
#include "soc/host_soc_spi.h"
#include "soc/host_soc_tim.h"
#include "soc/host_soc_ucpd.h"
#include "soc/host_soc_usart.h"

namespace {

// SetUp only makes the data folder, so a test calls configure() before it asks the board or the
// chip for anything.
class BoardWiringTest : public ChipTest {};

bool same(HostPin a, HostPin b) { return a.port == b.port && a.pin == b.pin; }

// The message as a death test's pattern: brackets and dots as they stand.
std::string literally(const std::string& text) {
  // EXPECT_DEATH reads its text as a regular expression, in which "U(S)ART" is a group and matches
  // "USART", not the message as printed. Escaped, it becomes "U\(S\)ART" and matches itself.
  std::string out;
  for (char c : text) {
    if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST_F(BoardWiringTest, EveryChipHasOneRowAndNoTwoShareAnAddressOrAPin) {
  configure(HostCardNone);
  // The bus is part of the key, so the same address on two different buses is no clash.
  std::set<std::pair<const HostPeripheral*, uint16_t>> addresses;
  std::set<std::pair<uint8_t, uint8_t>> pins;
  // Ids run from 0 up to HostBoardChipCount, which is itself no chip: the wiring test below uses
  // it as the id that must fail.
  for (int id = 0; id < HostBoardChipCount; ++id) {
    const HostBoardChip* chip = host_board_chip(static_cast<HostBoardChipId>(id));
    // ASSERT, not EXPECT, because the lines below read through the pointer.
    ASSERT_NE(chip, nullptr);
    SCOPED_TRACE(chip->name);
    // A row out of order would hand callers another chip's pins and bus.
    EXPECT_EQ(chip->id, id);
    EXPECT_NE(chip->bus, nullptr);
    // Addresses are compared for chips on I2C1 only; for chips elsewhere the field goes unchecked.
    if (chip->bus == &host_chip_i2c1) {
      EXPECT_TRUE(addresses.insert({chip->bus, chip->address}).second);
    }
    for (HostPin pin :
         {chip->select, chip->data_command, chip->supply, chip->control, chip->reset, chip->boot, chip->interrupt}) {
      // Several rows may leave a pin unused; without this skip the second such entry would count
      // as a duplicate.
      if (same(pin, kHostBoardNoPin)) continue;
      // The amplifier's CTRL is the co-processor's boot-mode pin: the one
      // pin the board shares, on purpose.
      if (id == HostBoardCoprocessor && same(pin, chip->boot)) continue;
      // insert() reports false in .second when the pin is already taken, by another row or by
      // another role in the same row. The int() casts print numbers where a byte would come out as
      // a character.
      EXPECT_TRUE(pins.insert({pin.port, pin.pin}).second) << int(pin.port) << ":" << int(pin.pin);
    }
  }
  // The loop skipped this pin in the co-processor's row, so the sharing is proved here: if either
  // row moves alone, this fails.
  EXPECT_TRUE(same(host_board_chip(HostBoardCoprocessor)->boot, host_board_chip(HostBoardAmplifier)->control));
  EXPECT_EQ(host_chip_serial_port(host_board_chip(HostBoardCoprocessor)->bus), HostSerialUsart1);
  EXPECT_EQ(host_chip_serial_port(host_board_chip(HostBoardCoprocessor)->aux_bus), HostSerialUsart2);
}

TEST_F(BoardWiringTest, AChipOnABlockThatCannotTakeItFailsTheWiringCheck) {
  // In this style each death test starts the program afresh and runs this test again up to the
  // statement that must die, so the child repeats configure() too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  configure(HostCardNone);
  // Static, so that the captureless lambdas in the table can name them.
  static const HostI2cDeviceOps kNoI2c{};
  static const HostSpiDeviceOps kNoSpi{};
  static const HostSpiDevice kDevice{host_pin('A', 6), kHostSpiNoPin, 3, 8, false};
  struct Case {
    const char* what;
    std::function<void()> attach;
    const char* message;
  } cases[] = {
      {"SPI device on I2C1", [] { host_chip_spi_attach(&host_chip_i2c1, &kDevice, &kNoSpi, nullptr); },
       "an SPI device on a block that is no SPI bus"},
      {"I2C device on SPI1", [] { host_chip_i2c_attach(&host_chip_spi1, 0x29, false, &kNoI2c, nullptr); },
       "an I2C call on a block that is no I2C bus"},
      {"bus held on a U(S)ART", [] { host_chip_i2c_hold_bus(&host_chip_usart1, true); },
       "an I2C call on a block that is no I2C bus"},
      {"column drivers on SPI1", [] { host_chip_octospi_attach(&host_chip_spi1, nullptr, nullptr); },
       "a device on OCTOSPI1's lines hung on another block"},
      {"row registers on OCTOSPI1", [] { host_chip_scan_attach(&host_chip_octospi1, nullptr, nullptr); },
       "row shift registers hung on a block that is no row scan"},
      {"Type-C peer on I2C1", [] { host_chip_ucpd_attach(&host_chip_i2c1, HostUcpdPeer{}); },
       "a Type-C peer on a block that is no UCPD port"},
      {"serial peer on SPI1", [] { host_chip_serial_port(&host_chip_spi1); },
       "a serial peer on a block that is no U(S)ART"},
      // A model given another chip's row.
      {"light sensor on the back display's row",
       [] { bh1730_model_attach(host_board_light_sensor(), host_board_chip(HostBoardBackDisplay)); },
       "an I2C call on a block that is no I2C bus"},
      {"back display on the charger's row",
       [] { ssd1320_model_attach(host_board_back_display(), host_board_chip(HostBoardCharger)); },
       "an SPI device on a block that is no SPI bus"},
      {"card in the charger's row", [] { host_sd_card_attach(host_board_chip(HostBoardCharger), HostCardSdhc, 0); },
       "a memory card in no SDMMC host's slot"},
      {"a chip the board lacks", [] { host_board_chip(HostBoardChipCount); }, "a chip the board does not have"},
  };
  // Each attach runs in a child process, so a miswired chip never reaches the parent's state and
  // the cases don't depend on their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dying is not enough: the output must hold the shared prefix and this case's own message, so
    // a crash for another reason fails the case.
    EXPECT_DEATH(c.attach(), literally(std::string("host chip: wiring check failed: ") + c.message));
  }
}

}  // namespace
