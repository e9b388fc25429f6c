// The test runner: glog to stderr (death tests match fatal texts there), thread-safe death tests
// (the emulated device runs worker threads), one scratch root for the whole run.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "support/norix_test.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made before any test runs, so that every death test's child finds it.
  norix::testing::ScratchRoot();
  return RUN_ALL_TESTS();
}
