// An element sink that keeps every run it is handed, and checks that the runs come in
// element order without gaps and that each is reported delivered where it was asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compression/ElementSink.h"

namespace fixture {

class CollectingSink final : public zorbel::ElementSink {
 public:
  explicit CollectingSink(size_t elementSize) : elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t count) override {
    EXPECT_EQ(firstElement, next_);
    run_.assign(count * elementSize_, '\0');
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) override {
    EXPECT_EQ(firstElement, next_);
    EXPECT_EQ(count * elementSize_, run_.size());
    bytes.insert(bytes.end(), run_.begin(), run_.end());
    next_ += count;
  }

  std::vector<char> bytes;  // everything delivered, in order

 private:
  size_t elementSize_;
  uint64_t next_ = 0;
  std::vector<char> run_;
};

}  // namespace fixture
