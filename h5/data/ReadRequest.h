// What a read of a dataset's selection asks besides the selection itself: where the elements go
// (a sink, or a caller's buffer behind one), what storage never written gives, and where the
// stored bytes the read comes to are noted. Every storage kind reads through one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compression/ElementSink.h"
#include "h5/file/FileSpan.h"
#include "h5/file/H5File.h"

// What a read gives where storage was never written (contiguous data never allocated, no
// chunk index, a chunk never written): the fill value, as libhdf5 reads it, or
// std::out_of_range for data that must have been stored (a frame, a pixel mask).
enum class NeverWritten { Fill, Refuse };

// Stored bytes inside one file's mapping.
struct FilePart {
  FileSpan file;  // the whole mapping
  FileSpan bytes;
};

// A read of a selection as a storage kind receives it (Dataset::read).
struct ReadRequest {
  // Streamed: the sink sees elements only once they are proven (a selection of one chunk
  // straight from its decoder, any other decoded whole first), so a damaged chunk reaches it
  // not at all. InPlace: the sink is a caller's buffer of the whole selection (SelectionBuffer),
  // which the read assembles in place and may leave partly written when it fails.
  enum class Delivery { Streamed, InPlace };

  zorbel::ElementSink& sink;
  Delivery delivery = Delivery::Streamed;
  NeverWritten unwritten = NeverWritten::Fill;
  // With it, the stored bytes the read takes are appended as the read comes to them, so that a
  // caller can let their pages go when done, also after a read that failed part-way.
  std::vector<FilePart>* reached = nullptr;

  // Notes size stored bytes at data, inside file's mapping, in reached (when given).
  void note(const H5File& file, const char* data, uint64_t size) const;
};

// Appends size stored bytes at data, inside file's mapping, to parts (when given).
inline void notePart(std::vector<FilePart>* parts, const H5File& file, const char* data, uint64_t size) {
  if (parts) parts->push_back({file.extent(), FileSpan(data, size)});
}

inline void ReadRequest::note(const H5File& file, const char* data, uint64_t size) const {
  notePart(reached, file, data, size);
}

// The sink of an InPlace read: a caller's buffer that holds the whole selection, in C order.
class SelectionBuffer final : public zorbel::ElementSink {
 public:
  SelectionBuffer(char* out, size_t elementSize) : out_(out), elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t /*count*/) override { return out_ + firstElement * elementSize_; }
  void delivered(uint64_t /*firstElement*/, size_t /*count*/) override {}
  void deliverFrom(const char* data, uint64_t firstElement, size_t count, size_t elementSize) override {
    char* room = target(firstElement, count);
    if (room != data) std::memcpy(room, data, count * elementSize);
  }

 private:
  char* out_;
  size_t elementSize_;
};
