// Runtime tuning settings changed for one test and restored when it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "config/tuning.hpp"

namespace vrelmox::testing {

class TuningScope {
 public:
  explicit TuningScope(void (*edit)(RuntimeTuningConfig&)) : saved_(RuntimeTuningConfig::get()) {
    RuntimeTuningConfig changed = saved_;
    edit(changed);
    EXPECT_TRUE(RuntimeTuningConfig::set(changed));
  }
  // Only the payload compression threshold changed.
  explicit TuningScope(std::uint64_t payload_compress_threshold)
      : saved_(RuntimeTuningConfig::get()) {
    RuntimeTuningConfig changed = saved_;
    changed.payload_compress_threshold = payload_compress_threshold;
    EXPECT_TRUE(RuntimeTuningConfig::set(changed));
  }
  ~TuningScope() { (void)RuntimeTuningConfig::set(saved_); }
  TuningScope(const TuningScope&) = delete;
  TuningScope& operator=(const TuningScope&) = delete;

 private:
  RuntimeTuningConfig saved_;
};

}  // namespace vrelmox::testing
