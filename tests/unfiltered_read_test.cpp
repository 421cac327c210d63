// Unfiltered frames read by each route of UnfilteredRead: the first piece through the mapping,
// then the rest through the mapping or with pread (into the host's array for 32-bit pixels,
// else through the thread's room), forced per route so that every route runs whatever the page
// cache holds. Frames are checked against libhdf5's read; a file cut, rewritten or replaced
// under the read is refused or read as mapped, in a child process that must survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "h5/data/ByteOrder.h"
#include "h5/data/Dataset.h"
#include "h5/data/UnfilteredRead.h"
#include "h5/file/H5File.h"
#include "h5/file/MappedReadGuard.h"
#include "plugin/PixelConversion.h"
#include "support/CollectingSink.h"
#include "support/H5Writer.h"
#include "support/IsolatedCases.h"

namespace {

using fixture::Filter;
using zorbel::unfiltered::ForcedRoute;
using Route = zorbel::unfiltered::Route;

constexpr const char* kFrames = "/entry/data/data";

struct RouteCase {
  const char* name;
  Route route;
};
const RouteCase kRoutes[] = {{"probed", Route::Probed}, {"mapping", Route::Mapping}, {"pread", Route::Pread}};

// Frames of 600 x 1000 pixels: more than the first piece (256 KiB) at every width, and not a
// whole number of pread pieces (128 KiB).
fixture::SeriesOptions seriesOf(fixture::ElementType type, bool contiguous) {
  fixture::SeriesOptions series;
  series.nx = 1000;
  series.ny = 600;
  series.frames = 2;
  series.framesPerFile = 2;
  series.pixelType = type;
  series.filter = Filter::None;
  series.contiguousFrames = contiguous;
  return series;
}

// A mask with runs of overrides inside the first piece, across a pread piece's end and in the
// frame's last pixels, so that the fix-up in place meets runs in every part.
std::vector<int32_t> maskOf(size_t pixels) {
  std::vector<int32_t> mask(pixels, 0);
  for (size_t at = 7; at < pixels; at += 40009) mask[at] = -1;
  for (const size_t at : {size_t{1000}, size_t{32768 - 5}, pixels - 3})
    for (size_t k = at; k < at + 10 && k < pixels; ++k) mask[k] = -2;
  return mask;
}

struct TypeCase {
  const char* name;
  fixture::ElementType type;
};
const TypeCase kTypes[] = {{"u8", fixture::u8()},
                           {"u16", fixture::u16()},
                           {"u32", fixture::u32()},
                           {"u16_big_endian", fixture::asBigEndian(fixture::u16())},
                           {"u32_big_endian", fixture::asBigEndian(fixture::u32())}};

// Every route, every width and byte order, chunked (one frame per chunk) and contiguous: the
// elements as libhdf5 reads them, and the host's pixels as the pixel rules make them of those.
TEST(UnfilteredRead, EveryRouteDeliversLibhdf5sFrames) {
  for (const bool contiguous : {false, true}) {
    for (const TypeCase& type : kTypes) {
      fixture::TempDir dir;
      const fixture::SeriesOptions series = seriesOf(type.type, contiguous);
      const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
      const std::string data = written.dataFiles.front();
      const zorbel::MappedReadGuardInstallation guard;
      const H5File file = H5File::mapAfresh(data);
      const Dataset dataset(file, kFrames);
      const auto pixels = static_cast<size_t>(series.nx * series.ny);
      const std::vector<int32_t> mask = maskOf(pixels);
      const zorbel::pixels::MaskRuns runs(mask.data(), pixels);
      const auto size = static_cast<size_t>(type.type.size);
      for (uint64_t frame = 0; frame < 2; ++frame) {
        const std::vector<char> expected = fixture::readFrameWithLibhdf5(data, kFrames, frame);
        std::vector<int32_t> expectedPixels(pixels);
        zorbel::pixels::convertPixels(size, expected.data(), mask.data(), expectedPixels.data(), pixels);
        const std::vector<uint64_t> start = {frame, 0, 0}, count = {1, 600, 1000};
        for (const RouteCase& route : kRoutes) {
          SCOPED_TRACE(std::string(contiguous ? "contiguous, " : "chunked, ") + type.name + ", frame " +
                       std::to_string(frame) + ", " + route.name);
          const ForcedRoute forced(route.route);
          fixture::CollectingSink elements(size);
          dataset.readSelectionTo(start, count, elements, Dataset::NeverWritten::Refuse);
          EXPECT_TRUE(elements.bytes == expected);
          for (const auto stores : {zorbel::pixels::Stores::Ordinary, zorbel::pixels::Stores::Streaming}) {
            std::vector<int32_t> host(pixels + 1, 77);
            {
              zorbel::pixels::FrameConverter converter(runs, host.data(), size, stores);
              dataset.readSelectionTo(start, count, converter, Dataset::NeverWritten::Refuse);
            }
            EXPECT_EQ(host.back(), 77);
            host.pop_back();
            EXPECT_TRUE(host == expectedPixels);
          }
        }
      }
    }
  }
}

enum class Change { CutPastTheFirstPiece, CutOneByteShort, RewrittenInPlace };
struct ChangeCase {
  const char* name;
  Change change;
};
const ChangeCase kChanges[] = {{"cut_past_the_first_piece", Change::CutPastTheFirstPiece},
                               {"cut_one_byte_short_of_the_frame", Change::CutOneByteShort},
                               {"rewritten_in_place", Change::RewrittenInPlace}};

void change(Change how, const std::string& path, const fixture::ChunkInfo& chunk) {
  if (how == Change::RewrittenInPlace) {
    fixture::writeFileBytes(path, fixture::readFileBytes(path));  // same bytes, a new modification time
    return;
  }
  const uint64_t at =
      how == Change::CutOneByteShort ? chunk.address + chunk.size - 1 : (chunk.address + (512 << 10)) / 4096 * 4096;
  if (::truncate(path.c_str(), static_cast<off_t>(at)) != 0) throw std::runtime_error("truncate failed");
}

// A data file cut or rewritten after it was mapped: the frame is refused with its chunk named and
// why, on every route, and the process lives. A 32-bit frame goes into the host's array, a
// big-endian 16-bit one through the thread's room.
TEST(UnfilteredRead, FileChangedUnderTheReadIsRefusedOnEveryRoute) {
  for (const TypeCase& type : {kTypes[2], kTypes[3]}) {
    fixture::TempDir dir;
    const fixture::SeriesOptions series = seriesOf(type.type, false);
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    const std::string data = written.dataFiles.front();
    const std::vector<char> original = fixture::readFileBytes(data);
    const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(data, kFrames);
    ASSERT_EQ(chunks.size(), 2u);
    const fixture::ChunkInfo& last = chunks[1];
    ASSERT_GT(last.size, uint64_t{512} << 10);
    for (const ChangeCase& how : kChanges) {
      for (const RouteCase& route : kRoutes) {
        SCOPED_TRACE(std::string(type.name) + ", " + how.name + ", " + route.name);
        const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
          const zorbel::MappedReadGuardInstallation guard;
          const ForcedRoute forced(route.route);
          const H5File file = H5File::mapAfresh(data);
          const Dataset dataset(file, kFrames);
          change(how.change, data, last);
          const auto size = static_cast<size_t>(type.type.size);
          const std::vector<int32_t> mask(static_cast<size_t>(series.nx * series.ny), 0);
          const zorbel::pixels::MaskRuns runs(mask.data(), mask.size());
          std::vector<int32_t> host(mask.size());
          try {
            zorbel::pixels::FrameConverter converter(runs, host.data(), size);
            dataset.readSelectionTo({1, 0, 0}, {1, 600, 1000}, converter, Dataset::NeverWritten::Refuse);
            return "the frame was delivered";
          } catch (const zorbel::FileChangedError& error) {
            const std::string text = error.what();
            std::string verdict;
            if (text.find("chunk at element (1, 0, 0), byte 0x") == std::string::npos) verdict += "no chunk named; ";
            const bool why = text.find(" (a short read of " + data + ")") != std::string::npos ||
                             text.find(" (a bus error in the mapping of " + data + ")") != std::string::npos ||
                             text.find(" (" + data + " was cut or rewritten)") != std::string::npos;
            if (!why) verdict += "no reason given; ";
            // Cut past the first piece, pread is what finds it.
            if (how.change == Change::CutPastTheFirstPiece && route.route == Route::Pread &&
                text.find(" (a short read of ") == std::string::npos)
              verdict += "not refused by the short read: ";
            return verdict.empty() ? verdict : verdict + text;
          }
        });
        EXPECT_EQ(result.describe(), "");
        fixture::writeFileBytes(data, original);
      }
    }
  }
}

// Cuts the file inside the last page of a frame when the frame's first run arrives, and writes it
// whole again, and longer than before, once the last run was copied: the mapping read zeros
// after the cut on the page that holds the new end, and then the file looks as if it had only
// grown, as a writer that starts over and writes more leaves it.
class CutAndRegrownWhileRead final : public zorbel::ElementSink {
 public:
  CutAndRegrownWhileRead(std::string path, std::vector<char> original, uint64_t cutAt, uint64_t elements)
      : path_(std::move(path)), original_(std::move(original)), cutAt_(cutAt), elements_(elements) {}
  char* target(uint64_t /*firstElement*/, size_t count) override {
    run_.resize(count * 4);
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) override { deliverFrom(run_.data(), firstElement, count, 4); }
  void deliverFrom(const char* data, uint64_t firstElement, size_t count, size_t elementSize) override {
    if (firstElement == 0 && ::truncate(path_.c_str(), static_cast<off_t>(cutAt_)) != 0)
      throw std::runtime_error("truncate failed");
    bytes.insert(bytes.end(), data, data + count * elementSize);
    if (firstElement + count == elements_) {
      std::vector<char> longer = original_;
      longer.resize(longer.size() + 8192, '\x01');
      fixture::writeFileBytes(path_, longer);
    }
  }
  std::vector<char> bytes;

 private:
  std::string path_;
  std::vector<char> original_;
  uint64_t cutAt_, elements_;
  std::vector<char> run_;
};

// A frame read while its file is cut inside the frame's last page and then written again past
// its old end: through the mapping the read took zeros, so it is refused as a change (which a
// frame call reads again), never delivered; with pread the read itself falls short.
TEST(UnfilteredRead, FileCutAndWrittenLongerDuringTheReadIsRefused) {
  fixture::TempDir dir;
  const fixture::SeriesOptions series = seriesOf(fixture::u32(), false);
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  const std::string data = written.dataFiles.front();
  const std::vector<char> original = fixture::readFileBytes(data);
  const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(data, kFrames);
  ASSERT_EQ(chunks.size(), 2u);
  const uint64_t end = chunks[1].address + chunks[1].size;
  for (const RouteCase& route : {kRoutes[1], kRoutes[2]}) {
    SCOPED_TRACE(route.name);
    const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
      const zorbel::MappedReadGuardInstallation guard;
      const ForcedRoute forced(route.route);
      const H5File file = H5File::mapAfresh(data);
      const Dataset dataset(file, kFrames);
      CutAndRegrownWhileRead sink(data, original, end - 100, 600 * 1000);
      try {
        dataset.readSelectionTo({1, 0, 0}, {1, 600, 1000}, sink, Dataset::NeverWritten::Refuse);
      } catch (const zorbel::FileChangedDuringReadError& error) {
        return std::string(error.what()).find("chunk at element (1, 0, 0)") == std::string::npos
                   ? std::string("no chunk named: ") + error.what()
                   : std::string();
      }
      return sink.bytes == fixture::readFrameWithLibhdf5(data, kFrames, 1) ? "delivered (its pixels whole)"
                                                                           : "delivered with zeros";
    });
    EXPECT_EQ(result.describe(), "");
    fixture::writeFileBytes(data, original);
  }
}

// A data file replaced (another file renamed over it) after it was mapped: the name leads
// elsewhere, so pread cannot read the mapped file, and the frame is read from the mapping, which
// holds the file as it was; on every route the frame is the mapped file's.
TEST(UnfilteredRead, FileReplacedUnderTheReadGivesTheMappedFrame) {
  fixture::TempDir dir, other;
  const fixture::SeriesOptions series = seriesOf(fixture::u32(), false);
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  fixture::SeriesOptions different = series;
  different.pixel = [](int frame, int row, int column) { return static_cast<uint64_t>(frame + row + column + 5); };
  const fixture::WrittenSeries replacement = fixture::writeSeries(other.path(), different);
  const std::string data = written.dataFiles.front();
  const std::vector<char> expected = fixture::readFrameWithLibhdf5(data, kFrames, 1);
  for (const RouteCase& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const std::string copy = other.file("copy.h5");
    fixture::writeFileBytes(copy, fixture::readFileBytes(replacement.dataFiles.front()));
    const zorbel::MappedReadGuardInstallation guard;
    const ForcedRoute forced(route.route);
    const H5File file = H5File::mapAfresh(data);
    const Dataset dataset(file, kFrames);
    const std::vector<char> before = fixture::readFileBytes(data);
    ASSERT_EQ(std::rename(copy.c_str(), data.c_str()), 0);
    fixture::CollectingSink elements(4);
    dataset.readSelectionTo({1, 0, 0}, {1, 600, 1000}, elements, Dataset::NeverWritten::Refuse);
    EXPECT_TRUE(elements.bytes == expected);
    fixture::writeFileBytes(data, before);
  }
}

}  // namespace
