// A test fixture for tests that start commands: a scratch directory of its
// own, and every case must leave this process's descriptors and children
// as they were.
#ifndef VANTIX_TESTS_NOTHING_LEFT_H
#define VANTIX_TESTS_NOTHING_LEFT_H

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/process_util.h"
#include "support/scratch_dir.h"

namespace vantix_test {

class NothingLeftTest : public ScratchDirTest {
 protected:
  void SetUp() override { fdsBefore_ = OpenFds(); }
  void TearDown() override {
    EXPECT_EQ(OpenFds(), fdsBefore_) << "descriptors left open";
    EXPECT_TRUE(HasNoChildren()) << "children left";
  }

 private:
  std::map<int, std::string> fdsBefore_;
};

}  // namespace vantix_test

#endif  // VANTIX_TESTS_NOTHING_LEFT_H
