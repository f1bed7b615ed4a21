// What both end-to-end tests do with skelcastProbe: read the server for a few
// seconds into a CSV file, and split that file's lines into fields.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace E2e {

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

// Runs skelcastProbe against `address` at `rateHz` for `seconds`, writing
// `csvName` in `dir`. Fails the test fatally, with the server's output, when
// the probe does not finish cleanly: call it inside ASSERT_NO_FATAL_FAILURE.
inline void runProbe(const TestSupport::ScratchDir& dir, const std::string& address, int rateHz, int seconds,
                     const std::string& csvName, const TestSupport::ChildProcess& server) {
  using namespace std::chrono_literals;
  TestSupport::ChildProcess probe({TestSupport::binaryDir() + "/skelcastProbe", "--quiet", "--rate",
                                   std::to_string(rateHz), "--duration", std::to_string(seconds), "--csv",
                                   dir.file(csvName), address},
                                  dir.path());
  auto status = probe.wait(60s);
  ASSERT_TRUE(status.has_value()) << "probe did not finish";
  ASSERT_EQ(*status, 0) << probe.err() << "\nserver: " << server.err();
}

}  // namespace E2e
