// The test framework's report is host output, even when an expectation
// fails inside a firmware thread: without this, its text would go to that
// thread's standard output (the firmware's log) and its memory would come
// from the firmware heap.
#include <gtest/gtest.h>

#include "heap/host_heap.h"

namespace {

using ::testing::TestEventListener;

class HostSideListener : public TestEventListener {
 public:
  explicit HostSideListener(TestEventListener* inner) : inner_(inner) {}
  ~HostSideListener() override { delete inner_; }

#define FORWARD(event, type)               \
  void event(const type& value) override { \
    HostContext host;                      \
    inner_->event(value);                  \
  }
  FORWARD(OnTestProgramStart, ::testing::UnitTest)
  FORWARD(OnEnvironmentsSetUpStart, ::testing::UnitTest)
  FORWARD(OnEnvironmentsSetUpEnd, ::testing::UnitTest)
  FORWARD(OnTestSuiteStart, ::testing::TestSuite)
  FORWARD(OnTestStart, ::testing::TestInfo)
  FORWARD(OnTestDisabled, ::testing::TestInfo)
  FORWARD(OnTestPartResult, ::testing::TestPartResult)
  FORWARD(OnTestEnd, ::testing::TestInfo)
  FORWARD(OnTestSuiteEnd, ::testing::TestSuite)
  FORWARD(OnEnvironmentsTearDownStart, ::testing::UnitTest)
  FORWARD(OnEnvironmentsTearDownEnd, ::testing::UnitTest)
  FORWARD(OnTestProgramEnd, ::testing::UnitTest)
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  FORWARD(OnTestCaseStart, ::testing::TestCase)
  FORWARD(OnTestCaseEnd, ::testing::TestCase)
#endif
#undef FORWARD

  void OnTestIterationStart(const ::testing::UnitTest& unit, int iteration) override {
    HostContext host;
    inner_->OnTestIterationStart(unit, iteration);
  }
  void OnTestIterationEnd(const ::testing::UnitTest& unit, int iteration) override {
    HostContext host;
    inner_->OnTestIterationEnd(unit, iteration);
  }

 private:
  TestEventListener* inner_;
};

[[maybe_unused]] const bool g_installed = [] {
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  if (printer != nullptr) {
    listeners.Append(new HostSideListener(printer));
  }
  return true;
}();

}  // namespace
