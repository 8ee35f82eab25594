#pragma once
// One private Xvfb with openbox for all the tests of a suite: started before the suite's first test
// and stopped after its last. Each test skips, saying why, where it could not start; a fixture's
// own SetUp calls XvfbSuite::SetUp() first and returns when IsSkipped().

#include <gtest/gtest.h>

#include <string>

#include "platform/workspace/testing/xvfb_session.h"

namespace platform::workspace::testing {

class XvfbSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    why_.clear();
    session_ = XvfbSession::start(true, &why_).release();
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (session_ == nullptr) GTEST_SKIP() << "Xvfb with openbox could not start here: " << why_;
  }

  static inline XvfbSession* session_ = nullptr;
  static inline std::string why_;
};

}  // namespace platform::workspace::testing
