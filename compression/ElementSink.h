// A consumer of decoded elements, run by run, so that it can use each run while it is still
// in cache (for instance converting pixels as the inverse transform hands them out).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

class ElementSink {
 public:
  // Room for count elements, the elements firstElement .. firstElement + count - 1.
  virtual char* target(uint64_t firstElement, size_t count) = 0;
  // The count elements written to the last target are complete.
  virtual void delivered(uint64_t firstElement, size_t count) = 0;

 protected:
  ~ElementSink() = default;
};

}  // namespace zorbel
