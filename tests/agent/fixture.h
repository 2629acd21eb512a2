// A fixture that swaps the agent's hooks for the length of one test and
// collects the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal.h"
#include "base/log.h"

namespace quillfen::agent {

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = hooks();
    SetLogSinkForTest([this](std::string_view line) { logs.emplace_back(line); });
    std::string tmpl = ::testing::TempDir() + "agent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    hooks() = saved_;
    SetLogSinkForTest({});
    std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Log lines without their time stamp.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (std::string l : logs) {
      l.erase(0, std::string_view("2026/01/31 09:05:07 ").size());
      if (l.ends_with('\n')) l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<std::string> logs;

 private:
  Hooks saved_;
  std::filesystem::path dir_;
};

}  // namespace quillfen::agent
