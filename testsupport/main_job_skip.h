// Tests of the main job (the end-to-end runs and the product installer stand-in's downloads) that cannot run on
// this machine: skipped with the reason, or failed with it where every one of them must run. CI sets CI=true on a
// machine the install script has prepared, so a skip there hides a run that should have happened.
//
//   const std::string reason = e2e::SkipReason();
//   if (!reason.empty()) MAIN_JOB_SKIP() << reason;
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool EveryMainJobTestMustRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace testsupport

// Ends the test (from the test body or SetUp) as skipped or, under CI=true, failed; the reason streams after it.
#define MAIN_JOB_SKIP()                                                                                   \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                            \
                           ::testsupport::EveryMainJobTestMustRun() ? "Not run, which CI=true forbids" : "Skipped", \
                           ::testsupport::EveryMainJobTestMustRun() ? ::testing::TestPartResult::kFatalFailure     \
                                                                    : ::testing::TestPartResult::kSkip)
