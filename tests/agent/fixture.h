// A fixture that swaps the agent's hooks for the length of one test, with a
// folder for the files the hooks read and the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include "agent/internal.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace quillfen::agent {

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = hooks(); }
  void TearDown() override { hooks() = saved_; }

  testenv::TempDir dir{"agent"};
  testenv::LogCapture logs;

 private:
  Hooks saved_;
};

}  // namespace quillfen::agent
