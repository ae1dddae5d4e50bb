// The co-processor model's Matter pairing codes: the standard onboarding
// payload, checked against the well-known codes of the test device with
// discriminator 3840 and passcode 20202021.
#include <gtest/gtest.h>

#include "board/coprocessor/host_coprocessor_matter.h"

namespace {

TEST(CoprocessorMatterCodes, AreTheStandardPayloadOfTheirDiscriminatorAndPasscode) {
  struct Case {
    uint16_t discriminator;
    uint32_t passcode;
    const char* qr;
    const char* manual;
  };
  const Case cases[] = {
      {3840, 20202021, "MT:Y.K9042C00KA0648G00", "34970112332"},
      // The field edges: every bit of both at once, and none but one.
      {4095, 99999998, "MT:Y.K90MBW171DQ36B420", "35759861036"},
      {0, 1, "MT:Y.K9042C00ID0000000", "00000100007"},
  };
  for (const Case& c : cases) {
    const HostCoprocessorMatterCodes codes = host_coprocessor_matter_codes_of(c.discriminator, c.passcode);
    EXPECT_EQ(codes.qr_code, c.qr);
    EXPECT_EQ(codes.manual_code, c.manual);
  }
}

}  // namespace
