/*
 * Times one frame's trip from the master file to converted pixels by performing each step
 * separately and reading a steady clock between them. The master stays open for the object's
 * lifetime, while each request opens its data file anew and drops it at the end, so opening and
 * releasing are part of the measured cost. Finding the external link, reading the dataset's
 * messages and looking up the chunk are shared by the timed delivery and by the untimed search for
 * a chunk's place. Failures surface as exceptions.
 */
#include "ReaderStages.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "FrameConversion.h"
#include "compression/BitshuffleLz4.h"
#include "h5/chunks/ChunkIndex.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/names/H5Path.h"
#include "h5/names/H5Superblock.h"
#include "plugin/SeriesLayout.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// Client data value of the bitshuffle filter that holds the element size.
constexpr size_t kBitshuffleElementSizeIndex = 2;

std::string framePath(int frame, int framesPerFile) {
  // File numbers start at 1: with 100 frames per file, frames 0 to 99 give 1 and frame 100 gives
  // 2. framesPerFile must be positive, as it is a divisor here and in the modulus that picks the
  // frame inside the file.
  return zorbel::series::frameDatasetPath(static_cast<uint64_t>(frame / framesPerFile + 1));
}

// The data file a master path leads to, and the path inside it.
struct ExternalTarget {
  std::string file;
  H5Path path;
};
ExternalTarget resolveInMaster(const H5File& master, int frame, int framesPerFile) {
  ResolvedPath resolved = H5Superblock(master.extent()).resolve(H5Path(framePath(frame, framesPerFile)));
  if (!resolved.externalFile) throw std::runtime_error("frame dataset is not an external link");
  const std::string& name = resolved.externalFile->fileName;
  // A relative link name is taken from the master's folder, not from the process's working
  // directory.
  return {name.front() == '/' ? name : master.fileDir() + "/" + name, resolved.externalFile->path};
}

// What the dataset's messages say, as Dataset reads them.
struct FrameDataset {
  H5DataLayoutMsg layout;
  H5DataLayoutMsg::Extent extent;
  uint64_t elementSize = 0;
  // Stays 0 without a filter message or with fewer than three client values; deliver then refuses
  // the dataset.
  size_t filterElementSize = 0;
};
FrameDataset readDataset(const H5File& data, const H5Path& path) {
  const ResolvedPath resolved = H5Superblock(data.extent()).resolve(path);
  FrameDataset dataset;
  const H5ObjectHeader& header = resolved.objectHeader;
  // Messages are picked by type, so their order in the header does not matter.
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kDataspaceType: {
        const H5DataspaceMsg dataspace(message.object);
        dataset.extent = {dataspace.dimensions(), dataspace.maximumDimensions()};
        break;
      }
      case H5ObjectHeader::kDatatypeType: dataset.elementSize = H5DatatypeMsg(message.object).dataSize(); break;
      case H5ObjectHeader::kDataLayoutType: dataset.layout = H5DataLayoutMsg(message.object); break;
      case H5ObjectHeader::kFilterPipelineType: {
        const std::vector<int32_t> client = H5FilterMsg(message.object).clientData(0);
        if (client.size() > kBitshuffleElementSizeIndex)
          dataset.filterElementSize = static_cast<size_t>(client[kBitshuffleElementSizeIndex]);
        break;
      }
      default: break;
    }
  }
  return dataset;
}

// Counts the calling thread only, so faults of other threads do not enter the difference taken
// around the touch.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

}  // namespace

const char* stageName(Stage stage) {
  switch (stage) {
    case kResolveMaster: return "resolve in master (to the external link)";
    case kMapDataFile: return "map data file (open, lseek, mmap, close)";
    case kResolveData: return "resolve in data file + dataset messages";
    case kLookup: return "chunk lookup";
    case kTouchChunk: return "first touch of the chunk's pages (faults)";
    case kCheckChunk: return "walk of the block headers (blocksLieInChunk)";
    case kDecodeConvert: return "decode + conversion + mask (fused sink)";
    case kRelease: return "release (munmap)";
    case kStageCount: break;
  }
  return "?";
}

ReaderStages::ReaderStages(const std::string& master, size_t elementSize, size_t pixels, int framesPerFile)
    : master_(master), elementSize_(elementSize), pixels_(pixels), framesPerFile_(framesPerFile) {}

void ReaderStages::deliver(int frame, const int32_t* mask, int32_t* pixels, double seconds[kStageCount],
                           long& touchFaults) const {
  // One more time point than stages: stage s runs from t[s] to t[s + 1].
  Clock::time_point t[kStageCount + 1];
  t[0] = Clock::now();
  const ExternalTarget target = resolveInMaster(master_, frame, framesPerFile_);
  t[1] = Clock::now();
  {
    // The inner scope ends this mapping before t[8] is taken, which is what the release stage
    // measures. The chunk pointer leads into the mapping and must not outlive it.
    const H5File data(target.file);
    t[2] = Clock::now();
    const FrameDataset dataset = readDataset(data, target.path);
    if (dataset.elementSize != elementSize_ || dataset.filterElementSize != elementSize_)
      throw std::runtime_error("frame dataset of an unexpected element size");
    t[3] = Clock::now();
    // With 100 frames per file, frame 250 is index 50 of the third file.
    const auto index = static_cast<uint64_t>(frame % framesPerFile_);
    const auto chunk = findStoredData(dataset.layout, elementSize_, dataset.extent, {index, 0, 0});
    t[4] = Clock::now();
    const long faultsBefore = minorFaults();
    // Touching comes before the header walk and the decode, so that their times do not include the
    // first faults on the chunk's pages.
    touchPages(chunk.data, chunk.size);
    touchFaults = minorFaults() - faultsBefore;
    t[5] = Clock::now();
    const uint64_t bytes = pixels_ * elementSize_;
    if (!zorbel::bitshuffle::blocksLieInChunk(chunk.data, chunk.size, elementSize_, bytes))
      throw std::runtime_error("a block of the chunk does not lie inside it");
    t[6] = Clock::now();
    ConvertingSink sink(mask, pixels, elementSize_);
    // Starts as the full frame's byte count; any other value after decoding is an error.
    size_t decoded = bytes;
    zorbel::bitshuffle::uncompressLz4To(chunk.data, chunk.size, decoded, elementSize_, sink);
    if (decoded != bytes) throw std::runtime_error("chunk decoded to an unexpected size");
    t[7] = Clock::now();
  }
  t[8] = Clock::now();
  // Adds to the caller's totals only once every step has succeeded, so a frame that throws
  // contributes no time. touchFaults, in contrast, is overwritten per call.
  for (size_t s = 0; s < kStageCount; ++s) seconds[s] += std::chrono::duration<double>(t[s + 1] - t[s]).count();
}

ChunkPlace ReaderStages::locate(int frame) const {
  const ExternalTarget target = resolveInMaster(master_, frame, framesPerFile_);
  const H5File data(target.file);
  const FrameDataset dataset = readDataset(data, target.path);
  const auto index = static_cast<uint64_t>(frame % framesPerFile_);
  const auto chunk = findStoredData(dataset.layout, elementSize_, dataset.extent, {index, 0, 0});
  // The mapping ends on return, so the place is given as an offset from the start of the file
  // rather than as a pointer.
  return {target.file, static_cast<uint64_t>(chunk.data - data.fileSpan()), chunk.size};
}

}  // namespace bench
