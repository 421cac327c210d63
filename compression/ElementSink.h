// A consumer of decoded elements, run by run, so that it can use each run while it is still
// in cache (for instance converting pixels as the inverse transform hands them out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorbel {

class ElementSink {
 public:
  // Room for count elements, the elements firstElement .. firstElement + count - 1.
  virtual char* target(uint64_t firstElement, size_t count) = 0;
  // The count elements written to the last target are complete.
  virtual void delivered(uint64_t firstElement, size_t count) = 0;
  // Hands over count elements of elementSize bytes that are already decoded at data (a
  // stored chunk, a decoded buffer). By default they are copied to target() and delivered();
  // a sink that can read them where they are overrides it and saves the copy.
  virtual void deliverFrom(const char* data, uint64_t firstElement, size_t count, size_t elementSize) {
    std::memcpy(target(firstElement, count), data, count * elementSize);
    delivered(firstElement, count);
  }
  // Room for all count elements of elementSize bytes at once, in order, which a decoder that
  // writes its output whole may fill and then hand over with deliveredInRoom; nullptr when the
  // sink has none (the default). The room may be the sink's own output, so a decoder that fails
  // after writing into it leaves that output partly written.
  virtual char* wholeRoom(uint64_t /*count*/, size_t /*elementSize*/) { return nullptr; }
  // The count elements from firstElement on, written to their place in wholeRoom, are complete.
  // Handed over in increasing order, also after elements before them were delivered otherwise.
  virtual void deliveredInRoom(uint64_t /*firstElement*/, uint64_t /*count*/) {}

 protected:
  ~ElementSink() = default;
};

// A sink that consumes elements where they lie (deliverFrom); elements that a decoder writes go
// through one run of room first.
class InPlaceSink : public ElementSink {
 public:
  explicit InPlaceSink(size_t elementSize) : elementSize_(elementSize) {}
  char* target(uint64_t /*firstElement*/, size_t count) final {
    run_.resize(count * elementSize_);
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) final {
    deliverFrom(run_.data(), firstElement, count, elementSize_);
  }
  void deliverFrom(const char* data, uint64_t firstElement, size_t count, size_t elementSize) override = 0;

 protected:
  ~InPlaceSink() = default;
  size_t elementSize() const { return elementSize_; }

 private:
  size_t elementSize_;
  std::vector<char> run_;
};

// Hands elements already decoded (count elements of elementSize bytes at data, the elements
// firstElement on) to sink in runs small enough to stay in cache for the consumer.
inline void deliverInRuns(const char* data, size_t count, size_t elementSize, ElementSink& sink,
                          uint64_t firstElement = 0) {
  constexpr size_t kRun = 4096;
  for (size_t first = 0; first < count; first += kRun) {
    const size_t run = count - first < kRun ? count - first : kRun;
    sink.deliverFrom(data + first * elementSize, firstElement + first, run, elementSize);
  }
}

}  // namespace zorbel
