#pragma once
// Shared helpers of the motion-conversion tests.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "motion/motion_conversion.hpp"
#include "motion/plain_trc_rows.hpp"

namespace kinovel::testing {

inline std::string read_motion_fixture(const std::string& name) {
  const std::string path = std::string(KINOVEL_SOURCE_DIR) + "/core/tests/fixtures/motion/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing fixture " << path;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The CSV text of a conversion that must succeed, or a description of the
// error so that a failed comparison shows what went wrong.
inline std::string csv_or_error(const CoreResult<ByteBuffer>& result) {
  if (result) return std::string(result->view());
  return "<error> " + result.error().message();
}

// The full message of a conversion that must fail.
inline std::string error_message(const CoreResult<ByteBuffer>& result) {
  if (result) return "<no error, CSV:> " + std::string(result->view());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Internal);
  return result.error().message();
}

// The scans this machine can run, the portable one first.
inline std::vector<motion::RowScan> available_scans() {
  std::vector<motion::RowScan> scans = {motion::RowScan::Portable};
  if (motion::best_row_scan() != motion::RowScan::Portable) scans.push_back(motion::RowScan::Sse2);
  if (motion::best_row_scan() == motion::RowScan::Avx2) scans.push_back(motion::RowScan::Avx2);
  return scans;
}

}  // namespace kinovel::testing
