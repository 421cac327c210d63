// Numbers stored most significant byte first (a datatype's byte order bit), turned into the
// order of the machine zorbel runs on (little-endian) where the decoded elements are: in a
// buffer, or block by block on their way to an ElementSink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/ElementSink.h"

namespace zorbel {

// Reverses the bytes of each of count elements of elementSize bytes at data, in place.
void reverseElementBytes(char* data, size_t count, size_t elementSize);

// Reverses each block in the room of the sink it feeds, right after the decoder wrote it and
// while it is in cache, then hands it on.
class ByteReversingSink final : public ElementSink {
 public:
  ByteReversingSink(ElementSink& next, size_t elementSize) : next_(next), elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t count) override {
    room_ = next_.target(firstElement, count);
    return room_;
  }
  void delivered(uint64_t firstElement, size_t count) override {
    reverseElementBytes(room_, count, elementSize_);
    next_.delivered(firstElement, count);
  }

 private:
  ElementSink& next_;
  size_t elementSize_;
  char* room_ = nullptr;  // the room of the last target
};

}  // namespace zorbel
