// Test support: a detector series written step by step while it is read, as a detector's file
// writer writes it: a master first (every link, or a virtual master's mappings), then data files
// that grow a frame at a time, by each kind of writer facilities use (libhdf5 with the real
// bitshuffle+LZ4 plugin). For the tests of series read during collection.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "support/H5Handle.h"
#include "support/H5Writer.h"

namespace live {

using fixture::detail::check;
using fixture::detail::checked;
using fixture::detail::Hid;

constexpr int kNx = 24, kNy = 16;
constexpr int kFramesPerFile = 4, kFiles = 2, kFrames = kFramesPerFile * kFiles;
constexpr const char* kFramesPath = "/entry/data/data";

// The stored pixels of frame f (from 0): distinct in every frame, so a misplaced frame shows.
inline std::vector<char> framePixels(int f) {
  std::vector<char> bytes(kNx * kNy * 2);
  for (int k = 0; k < kNx * kNy; ++k) {
    const auto value = static_cast<uint16_t>(1 + f * 997 + k * 7 % 4093);
    std::memcpy(bytes.data() + 2 * k, &value, 2);
  }
  return bytes;
}

inline std::vector<int32_t> maskOverrides() {
  std::vector<int32_t> mask(kNx * kNy, 0);
  mask[2 * kNx + 3] = -1;
  mask[5 * kNx + 7] = -2;
  return mask;
}

inline std::vector<int32_t> expectedFrame(int f) { return endtoend::expectedFrame(framePixels(f), 2, maskOverrides()); }

inline uint64_t fnv1a(const std::vector<char>& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
  return hash;
}

enum class Writer {
  SwmrInOrder,        // SWMR, one data file after the other
  SwmrWithGaps,       // SWMR, chunks written out of order: each pair second frame first
  FlushedInPlace,     // superblock 0, no SWMR, the file flushed after every frame
  LatestWithoutSwmr,  // superblock 3 opened for writing without SWMR: unreadable until closed
  VirtualOverSwmr,    // a virtual master with fixed mappings over SWMR data files
  SwmrKilled,         // SWMR, the writer of data_000001 killed after three of its four frames
};

inline const char* writerName(Writer writer) {
  switch (writer) {
    case Writer::SwmrInOrder: return "swmr_in_order";
    case Writer::SwmrWithGaps: return "swmr_with_gaps";
    case Writer::FlushedInPlace: return "superblock0_flushed_in_place";
    case Writer::LatestWithoutSwmr: return "superblock3_without_swmr";
    case Writer::VirtualOverSwmr: return "virtual_master_over_swmr";
    case Writer::SwmrKilled: return "swmr_writer_killed";
  }
  return "?";
}

constexpr int kKilledAfter = 3;

// One data file written step by step: /entry/data/data of (frames, ny, nx) uint16, one frame
// per chunk, bitshuffle+LZ4, growing along its first dimension.
class LiveDataFile {
 public:
  LiveDataFile(const std::string& path, Writer writer, bool numbers, int firstFrame)
      : writer_(writer), firstFrame_(firstFrame) {
    std::lock_guard lock(fixture::libhdf5Mutex());
    const bool latest = writer != Writer::FlushedInPlace;
    file_ = std::make_unique<fixture::H5Writer>(path, latest ? fixture::Format::Latest : fixture::Format::Earliest);
    fixture::DatasetOptions options;
    options.layout = fixture::Layout::Chunked;
    options.chunk = {1, kNy, kNx};
    options.maxDims = {-1, kNy, kNx};
    options.filter = fixture::Filter::Bitshuffle;
    options.writeData = false;
    file_->dataset(kFramesPath, fixture::u16(), {0, kNy, kNx}, {}, options);
    set_ = checked(H5Dopen2(file_->fileId(), kFramesPath, H5P_DEFAULT), H5Dclose, "H5Dopen2", path);
    if (numbers) {
      writeNumber("image_nr_low", static_cast<uint64_t>(firstFrame) + 1);
      writeNumber("image_nr_high", static_cast<uint64_t>(firstFrame) + kFramesPerFile);
    }
    if (writer != Writer::FlushedInPlace && writer != Writer::LatestWithoutSwmr)
      check(H5Fstart_swmr_write(file_->fileId()), "H5Fstart_swmr_write", path);
    flush();
  }

  // Writes frame index i of this file, the extent grown to hold it first.
  void write(int i) {
    std::lock_guard lock(fixture::libhdf5Mutex());
    extent_ = std::max<hsize_t>(extent_, static_cast<hsize_t>(i) + 1);
    const hsize_t dims[3] = {extent_, kNy, kNx};
    check(H5Dset_extent(set_.get(), dims), "H5Dset_extent", "live data file");
    const Hid space = checked(H5Dget_space(set_.get()), H5Sclose, "H5Dget_space", "live data file");
    const hsize_t start[3] = {static_cast<hsize_t>(i), 0, 0}, count[3] = {1, kNy, kNx};
    check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab",
          "live data file");
    const Hid memory = checked(H5Screate_simple(3, count, nullptr), H5Sclose, "H5Screate_simple", "live data file");
    const std::vector<char> pixels = framePixels(firstFrame_ + i);
    check(H5Dwrite(set_.get(), H5T_NATIVE_UINT16, memory.get(), space.get(), H5P_DEFAULT, pixels.data()), "H5Dwrite",
          "live data file");
    flush();
  }

  void close() {
    std::lock_guard lock(fixture::libhdf5Mutex());
    set_.reset();
    if (file_) file_->close();
    file_.reset();
  }

  ~LiveDataFile() {
    if (file_) close();
  }

 private:
  void flush() {
    if (writer_ == Writer::FlushedInPlace || writer_ == Writer::LatestWithoutSwmr)
      check(H5Fflush(file_->fileId(), H5F_SCOPE_GLOBAL), "H5Fflush", "live data file");
    else
      check(H5Dflush(set_.get()), "H5Dflush", "live data file");
  }

  void writeNumber(const char* name, uint64_t value) {
    const Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, "H5Screate", name);
    const Hid attribute = checked(H5Acreate2(set_.get(), name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                                  H5Aclose, "H5Acreate2", name);
    check(H5Awrite(attribute.get(), H5T_NATIVE_UINT64, &value), "H5Awrite", name);
  }

  Writer writer_;
  int firstFrame_;
  hsize_t extent_ = 0;
  std::unique_ptr<fixture::H5Writer> file_;
  Hid set_;
};

// The states a series passes through, in order.
enum class State { MasterOnly, NoFrames, PartOfFirst, FirstClosed, PartOfSecond, AllClosed };
constexpr State kStates[] = {State::MasterOnly,  State::NoFrames,     State::PartOfFirst,
                             State::FirstClosed, State::PartOfSecond, State::AllClosed};
inline const char* stateName(State state) {
  switch (state) {
    case State::MasterOnly: return "master only";
    case State::NoFrames: return "0 frames";
    case State::PartOfFirst: return "part of the first file";
    case State::FirstClosed: return "first file closed";
    case State::PartOfSecond: return "part of the second file";
    case State::AllClosed: return "all closed";
  }
  return "?";
}

// A series written step by step: the master first (with every link or its virtual mappings),
// then the data files.
class LiveSeries {
 public:
  LiveSeries(const std::string& dir, Writer writer, bool numbers) : dir_(dir), writer_(writer), numbers_(numbers) {
    master_ = dir + "/live_master.h5";
    fixture::H5Writer master(master_, fixture::Format::Earliest);
    const std::string detector = "/entry/instrument/detector";
    master.scalar(detector + "/x_pixel_size", fixture::f64(), 7.5e-05);
    master.scalar(detector + "/y_pixel_size", fixture::f64(), 7.5e-05);
    std::vector<char> mask(kNx * kNy * 4, 0);
    mask[(2 * kNx + 3) * 4] = 1;
    mask[(5 * kNx + 7) * 4] = 2;
    master.dataset(detector + "/detectorSpecific/pixel_mask", fixture::u32(), {kNy, kNx}, mask);
    master.scalarInt(detector + "/detectorSpecific/nimages", fixture::u32(), kFrames);
    master.scalarInt(detector + "/detectorSpecific/ntrigger", fixture::u32(), 1);
    master.group("/entry/data");
    if (writer == Writer::VirtualOverSwmr) {
      std::vector<fixture::VirtualSource> mappings;
      for (int k = 0; k < kFiles; ++k) {
        const uint64_t first = static_cast<uint64_t>(k) * kFramesPerFile;
        mappings.push_back({dataName(k),
                            kFramesPath,
                            {kFramesPerFile, kNy, kNx},
                            {-1, kNy, kNx},
                            fixture::hyperslab({0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {kFramesPerFile, kNy, kNx}),
                            fixture::hyperslab({first, 0, 0}, {1, 1, 1}, {1, 1, 1}, {kFramesPerFile, kNy, kNx})});
      }
      fixture::virtualDataset(master, kFramesPath, fixture::u16(), {kFrames, kNy, kNx}, {}, mappings);
    } else {
      for (int k = 0; k < kFiles; ++k)
        master.externalLink("/entry/data/" + dataName(k).substr(0, 11), dataName(k), kFramesPath);
    }
    master.close();
  }

  static std::string dataName(int k) {
    char name[32];
    std::snprintf(name, sizeof name, "data_%06d.h5", k + 1);
    return name;
  }
  std::string dataPath(int k) const { return dir_ + "/" + dataName(k); }
  const std::string& master() const { return master_; }

  // Writes what the state adds to the one before it.
  void advanceTo(State state) {
    switch (state) {
      case State::MasterOnly: break;
      case State::NoFrames: startFirstFile(); break;
      case State::PartOfFirst:
        if (writer_ == Writer::SwmrKilled) break;  // its writer is a process of its own
        writeFrames(*files_[0], 0, 2);
        break;
      case State::FirstClosed:
        if (writer_ != Writer::SwmrKilled) {
          writeFrames(*files_[0], 2, kFramesPerFile);
          files_[0]->close();
        }
        break;
      case State::PartOfSecond:
        files_.push_back(std::make_unique<LiveDataFile>(dataPath(1), writer_, numbers_, kFramesPerFile));
        writeFrames(*files_[1], 0, 1);
        break;
      case State::AllClosed:
        writeFrames(*files_[1], 1, kFramesPerFile);
        files_[1]->close();
        break;
    }
  }

 private:
  void startFirstFile() {
    if (writer_ != Writer::SwmrKilled) {
      files_.push_back(std::make_unique<LiveDataFile>(dataPath(0), writer_, numbers_, 0));
      return;
    }
    // A writer that dies with the file open: its consistency flags stay set for good.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LiveDataFile file(dataPath(0), writer_, numbers_, 0);
      for (int i = 0; i < kKilledAfter; ++i) file.write(i);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    files_.push_back(nullptr);
  }

  void writeFrames(LiveDataFile& file, int from, int to) {
    if (writer_ == Writer::SwmrWithGaps) {
      // Each pair's second frame first: between the two the first is a chunk never written.
      for (int i = from; i < to; i += 2) {
        if (i + 1 < to) file.write(i + 1);
        file.write(i);
      }
      return;
    }
    for (int i = from; i < to; ++i) file.write(i);
  }

  std::string dir_, master_;
  Writer writer_;
  bool numbers_;
  std::vector<std::unique_ptr<LiveDataFile>> files_;
};

}  // namespace live
