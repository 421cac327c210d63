// Hand-built damage for every bound the reader sets on what a file may claim: looping
// continuation blocks, soft-link and external-link cycles, B-tree nodes and heap blocks that
// point to themselves, counts larger than their block, undefined addresses in every chunk
// index, chunk sizes larger than the file and LZ4 blocks that claim more than they hold.
//
// The cases patch bytes of series written by libhdf5 (through the fixture writer), at places
// found by parsing the files here, independently of the reader: object header addresses come
// from libhdf5, messages from walking the headers, index structures from their signatures
// (TREE, SNOD, FAHD, FADB, EAIB, EADB, BTHD, BTLF, FRHP) and chunk addresses from libhdf5's
// chunk information. Each case then runs the host's whole sequence through the module in a
// forked child with a time bound, and states what the host must see: the header's error flag,
// the flag of every frame (0: exactly the frame libhdf5 reads, converted and masked) and the
// lines that name the failure. Reader-level cases state the exception type.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "h5/btree/H5BTreeVersion2.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/file/FileSpan.h"
#include "h5/file/MetadataChecksum.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/heap/H5FractalHeap.h"
#include "support/AllocationLimit.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"
#include "support/HostRun.h"
#include "support/IsolatedCases.h"
#include "support/MetadataSeal.h"

namespace {

using namespace fixture;

const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

constexpr const char* kDetector = "/entry/instrument/detector";
constexpr const char* kDetectorSpecific = "/entry/instrument/detector/detectorSpecific";
constexpr const char* kMaskPath = "/entry/instrument/detector/detectorSpecific/pixel_mask";
constexpr const char* kFramesPath = "/entry/data/data";

// Header message types (HDF5 file format, "Header Message Types").
constexpr uint16_t kDataspaceMessage = 0x0001;
constexpr uint16_t kLayoutMessage = 0x0008;
constexpr uint16_t kFilterMessage = 0x000B;
constexpr uint16_t kAttributeMessage = 0x000C;
constexpr uint16_t kContinuationMessage = 0x0010;
constexpr uint16_t kSymbolTableMessage = 0x0011;

// ---------------------------------------------------------------------------------------------
// A written file's bytes, read, patched and written back.

class FileImage {
 public:
  explicit FileImage(std::string path) : path_(std::move(path)), bytes_(readFileBytes(path_)) {}
  ~FileImage() = default;

  uint64_t size() const { return bytes_.size(); }
  uint64_t get(uint64_t position, int width) const {
    require(position, width);
    uint64_t value = 0;
    for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes_[position + i]);
    return value;
  }
  void put(uint64_t position, uint64_t value, int width) {
    require(position, width);
    for (int i = 0; i < width; ++i) bytes_[position + i] = static_cast<char>(value >> (8 * i));
  }
  // Big-endian, as the filters store their chunk headers.
  uint64_t getBigEndian(uint64_t position, int width) const {
    require(position, width);
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[position + i]);
    return value;
  }
  void putBigEndian(uint64_t position, uint64_t value, int width) {
    require(position, width);
    for (int i = 0; i < width; ++i) bytes_[position + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
  std::vector<uint64_t> find(const std::string& needle, uint64_t from = 0, uint64_t to = UINT64_MAX) const {
    std::vector<uint64_t> found;
    const uint64_t end = std::min<uint64_t>(to, bytes_.size());
    for (uint64_t p = from; p + needle.size() <= end; ++p) {
      if (std::memcmp(bytes_.data() + p, needle.data(), needle.size()) == 0) found.push_back(p);
    }
    return found;
  }
  // The one place of a signature in the file ("TREE": the one version-1 B-tree node of
  // chunks, node type 1, since groups have TREE nodes of type 0 too).
  uint64_t findOne(const std::string& signature) const {
    std::vector<uint64_t> found = find(signature);
    if (signature == "TREE")
      found.erase(std::remove_if(found.begin(), found.end(), [&](uint64_t p) { return get(p + 4, 1) != 1; }),
                  found.end());
    if (found.size() != 1)
      throw std::logic_error(signature + " found " + std::to_string(found.size()) + " times in " + path_);
    return found[0];
  }
  // The one place in [from, to) that holds the 8-byte little-endian value.
  uint64_t findAddress(uint64_t value, uint64_t from, uint64_t to) const {
    std::string needle(8, '\0');
    for (int i = 0; i < 8; ++i) needle[i] = static_cast<char>(value >> (8 * i));
    const std::vector<uint64_t> found = find(needle, from, to);
    if (found.size() != 1)
      throw std::logic_error("address " + std::to_string(value) + " found " + std::to_string(found.size()) +
                             " times in [" + std::to_string(from) + ", " + std::to_string(to) + ") of " + path_);
    return found[0];
  }
  void save() const { writeFileBytes(path_, bytes_); }
  std::vector<char>& bytes() { return bytes_; }

 private:
  void require(uint64_t position, int width) const {
    if (position + static_cast<uint64_t>(width) > bytes_.size())
      throw std::logic_error("patch position " + std::to_string(position) + " outside " + path_);
  }
  std::string path_;
  std::vector<char> bytes_;
};

uint64_t objectAddress(const std::string& file, const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("H5Fopen " + file);
  H5O_info_t info{};
  const herr_t status = H5Oget_info_by_name(f, path.c_str(), &info, H5P_DEFAULT);
  H5Fclose(f);
  if (status < 0) throw std::runtime_error("H5Oget_info_by_name " + path + " in " + file);
  return info.addr;
}

// The stored chunk that holds frame index i (chunks of one frame).
ChunkInfo frameChunk(const std::string& file, uint64_t i) {
  for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(file, kFramesPath)) {
    if (chunk.offset[0] == i) return chunk;
  }
  throw std::logic_error("no chunk of frame index " + std::to_string(i) + " in " + file);
}

// ---------------------------------------------------------------------------------------------
// Object headers, walked here as the HDF5 file format lays them out.

struct Message {
  uint16_t type;
  uint64_t header;  // first byte of the message's own header
  uint64_t data;    // first byte of its data
  uint64_t size;    // bytes of data
};
struct Block {
  uint64_t address, length;
};
struct ParsedHeader {
  int version = 0;
  std::vector<Message> messages;
  std::vector<Block> continuationBlocks;  // in the order met
  // Version 2: the ranges the checksums cover (first chunk, then each continuation block),
  // each checksum right after its range.
  std::vector<Block> checked;

  const Message& first(uint16_t type) const {
    for (const Message& m : messages) {
      if (m.type == type) return m;
    }
    throw std::logic_error("no message of type " + std::to_string(type));
  }
};

ParsedHeader parseHeader(const FileImage& image, uint64_t address) {
  ParsedHeader parsed;
  std::vector<Block> pending;
  if (image.get(address, 1) == 1) {  // version 1: 16-byte prefix, 8-byte message headers
    parsed.version = 1;
    pending.push_back({address + 16, image.get(address + 8, 4)});
    while (!pending.empty()) {
      const Block block = pending.back();
      pending.pop_back();
      for (uint64_t p = block.address; p + 8 <= block.address + block.length;) {
        const Message m{static_cast<uint16_t>(image.get(p, 2)), p, p + 8, image.get(p + 2, 2)};
        parsed.messages.push_back(m);
        if (m.type == kContinuationMessage) {
          const Block next{image.get(m.data, 8), image.get(m.data + 8, 8)};
          parsed.continuationBlocks.push_back(next);
          pending.push_back(next);
        }
        p = m.data + m.size;
      }
    }
    return parsed;
  }
  parsed.version = 2;  // "OHDR", version 2: flags decide the prefix and the message headers
  const uint64_t flags = image.get(address + 5, 1);
  uint64_t p = address + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const int sizeWidth = 1 << (flags & 3);
  const uint64_t messageHeader = 4 + ((flags & 0x04) ? 2 : 0);
  pending.push_back({p + sizeWidth, image.get(p, sizeWidth)});
  parsed.checked.push_back({address, p + sizeWidth + image.get(p, sizeWidth) - address});
  while (!pending.empty()) {
    const Block block = pending.back();
    pending.pop_back();
    for (uint64_t q = block.address; q + messageHeader <= block.address + block.length;) {
      const Message m{static_cast<uint16_t>(image.get(q, 1)), q, q + messageHeader, image.get(q + 1, 2)};
      parsed.messages.push_back(m);
      if (m.type == kContinuationMessage) {
        const Block next{image.get(m.data, 8), image.get(m.data + 8, 8)};
        parsed.continuationBlocks.push_back(next);
        parsed.checked.push_back({next.address, next.length - 4});
        pending.push_back({next.address + 4, next.length - 8});  // "OCHK" before, checksum after
      }
      q = m.data + m.size;
    }
  }
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Series and what the host must receive from them.

struct Series {
  TempDir dir;
  SeriesOptions setup;
  WrittenSeries written;
  int32_t frameCount = 0;
  std::vector<std::vector<int32_t>> trueFrames;  // frame n at n - 1, from libhdf5
  int32_t markedFrame = 0;                       // a frame that the damage chose (kMarkedFrame in the case)

  std::string dataFile(size_t i) const { return written.dataFiles.at(i); }
};

SeriesOptions smallSeries(Format format, Filter filter, int frames = 3, int framesPerFile = 2) {
  SeriesOptions setup;
  setup.format = format;
  setup.dataFormat = format;
  setup.nx = 12;
  setup.ny = 4;
  setup.frames = frames;
  setup.framesPerFile = framesPerFile;
  setup.filter = filter;
  return setup;
}

int32_t overrideOf(uint64_t stored) { return (stored & 1) ? -1 : (stored & 0x1e) ? -2 : 0; }

// The frames as the host must receive them: libhdf5's values, converted and masked.
void computeTrueFrames(Series& series) {
  const DatasetBytes mask = readWithLibhdf5(series.written.master, kMaskPath);
  const size_t n = mask.data.size() / static_cast<size_t>(mask.elementSize);
  for (int frame = 0; frame < series.setup.frames; ++frame) {
    const int perFile = series.setup.framesPerFile;
    const std::string file = perFile == 0 ? series.written.master : series.written.dataFiles[frame / perFile];
    const std::vector<char> raw = readFrameWithLibhdf5(file, kFramesPath, perFile == 0 ? frame : frame % perFile);
    const size_t size = raw.size() / n;
    std::vector<int32_t> pixels(n);
    for (size_t k = 0; k < n; ++k) {
      uint64_t stored = 0, flag = 0;
      std::memcpy(&stored, raw.data() + k * size, size);
      std::memcpy(&flag, mask.data.data() + k * static_cast<size_t>(mask.elementSize),
                  static_cast<size_t>(mask.elementSize));
      int64_t value = static_cast<int64_t>(stored);
      if ((size == 1 && stored == 0xff) || (size == 2 && stored == 0xffff) || (size == 4 && stored > 0x7fffffffu))
        value = -1;
      pixels[k] = overrideOf(flag) != 0 ? overrideOf(flag) : static_cast<int32_t>(value);
    }
    series.trueFrames.push_back(std::move(pixels));
  }
  series.frameCount = series.setup.frames;
}

// A master like the one writeSeries writes, with the groups given `options` and `extra`
// applied before closing; `skip` leaves out one of the metadata datasets.
void writeMaster(const Series& series, const GroupOptions& options, const std::function<void(H5Writer&)>& extra,
                 const std::string& skip = "") {
  const SeriesOptions& setup = series.setup;
  H5Writer master(series.written.master, setup.format);
  for (const char* group : {"/entry", "/entry/instrument", kDetector, kDetectorSpecific, "/entry/data"})
    master.group(group, options);
  const std::string detector = kDetector;
  for (const char* name : {"/x_pixel_size", "/y_pixel_size"}) {
    if (detector + name != skip) master.scalar(detector + name, setup.pixelSizeType, *setup.xPixelSize);
  }
  if (skip != kMaskPath)
    master.dataset(kMaskPath, setup.maskType, {static_cast<uint64_t>(setup.ny), static_cast<uint64_t>(setup.nx)},
                   maskBytes(setup), setup.maskStorage);
  master.scalarInt(std::string(kDetectorSpecific) + "/nimages", setup.countType, setup.frames);
  master.scalarInt(std::string(kDetectorSpecific) + "/ntrigger", setup.countType, 1);
  for (size_t i = 0; i < series.written.dataFiles.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data_%06zu", i + 1);
    const std::string link = std::string("/entry/data/") + name;
    if (link != skip) master.externalLink(link, std::string(name) + ".h5", kFramesPath);
  }
  extra(master);
  master.close();
}

// ---------------------------------------------------------------------------------------------
// Module-level cases.

// Stands for the frame that a case's damage marks, when the frame is known only once written.
constexpr int32_t kMarkedFrame = -1;

struct Expect {
  int32_t header = 0;
  // Flag of each frame named here (0: the true frame); frames not named must be exactly as
  // the undamaged series gives them (the true frame, or -2 past the last).
  std::map<int32_t, int32_t> frames;
  // Text that the module's standard error must contain, in this order.
  std::vector<std::string> lines;
  bool xPixelSizeLost = false;  // x_pixel_size unreadable: read as 0, silently
};

struct ModuleCase {
  std::string name;
  SeriesOptions setup;
  std::function<void(Series&)> damage;  // patches written files, may write new ones
  Expect expect;
  std::vector<int32_t> framesToRead = {};  // empty: 1 to the frame count + 1
};

std::string checkRun(const hostrun::HostRun& run, const Series& series, const Expect& expect) {
  std::ostringstream problem;
  if (!run.brokenPromises.empty()) problem << "broken promise: " << run.brokenPromises.front() << "; ";
  if (run.openFlag != 0) problem << "open failed with " << run.openFlag << "; ";
  if (run.header.error != expect.header)
    problem << "header flag " << run.header.error << ", expected " << expect.header << "; ";
  if (run.header.error == 0) {
    const float pixelSize = static_cast<float>(*series.setup.xPixelSize);
    if (run.header.nx != series.setup.nx || run.header.ny != series.setup.ny ||
        run.header.frameCount != series.frameCount ||
        run.header.xPixelSize != (expect.xPixelSizeLost ? 0.0f : pixelSize) || run.header.yPixelSize != pixelSize)
      problem << "header values differ; ";
    for (const hostrun::FrameResult& frame : run.frames) {
      const bool exists = frame.number >= 1 && frame.number <= series.frameCount;
      const auto named = expect.frames.find(frame.number);
      const int32_t flag = named != expect.frames.end() ? named->second : (exists ? 0 : -2);
      if (frame.flag != flag) {
        problem << "frame " << frame.number << " flag " << frame.flag << ", expected " << flag << "; ";
      } else if (flag == 0 && (!exists || frame.pixels != series.trueFrames[static_cast<size_t>(frame.number - 1)])) {
        problem << "frame " << frame.number << " delivered other pixels than the true frame; ";
      }
    }
  }
  size_t from = 0;
  for (const std::string& line : expect.lines) {
    const size_t at = run.errorOutput.find(line, from);
    if (at == std::string::npos) {
      problem << "no \"" << line << "\" (in this order) on standard error; ";
      break;
    }
    from = at + line.size();
  }
  const std::string text = problem.str();
  return text.empty() ? "ok" : text + "standard error:\n" + run.errorOutput;
}

void runModuleCase(const ModuleCase& c) {
  SCOPED_TRACE(c.name);
  Series series;
  series.setup = c.setup;
  series.written = writeSeries(series.dir.path(), series.setup);
  computeTrueFrames(series);
  c.damage(series);
  std::vector<int32_t> frames = c.framesToRead.empty() ? hostrun::framesOneTo(series.frameCount + 1) : c.framesToRead;
  Expect expect = c.expect;
  for (int32_t& frame : frames) {
    if (frame == kMarkedFrame) frame = series.markedFrame;
  }
  if (const auto marked = expect.frames.find(kMarkedFrame); marked != expect.frames.end()) {
    expect.frames[series.markedFrame] = marked->second;
    expect.frames.erase(marked);
  }
  const isolated::CaseResult result = isolated::runIsolated(
      [&] { return checkRun(hostrun::runHostSequence(module(), series.written.master, frames), series, expect); });
  EXPECT_TRUE(result.finished()) << result.describe();
  EXPECT_EQ(result.text, "ok");
}

// ---- Patches ----

// Recomputes the checksums of a version-2 header (ranges from before the patch), so that the
// reader meets what the patch wrote rather than a checksum mismatch.
void sealHeader(FileImage& image, const ParsedHeader& parsed) {
  for (const Block& range : parsed.checked) fixture::sealMetadata(image.bytes(), range.address, range.length);
}

// The frame dataset's header in a data file, resealed after a patch of its messages.
void sealFrameHeader(FileImage& image, const std::string& file) {
  sealHeader(image, parseHeader(image, objectAddress(file, kFramesPath)));
}

// The same for the version-2 B-tree structures: the header (34 bytes before its checksum),
// and the root node, whose records (and child pointers) the header's fields size.
void sealBTree(FileImage& image, uint64_t header) {
  fixture::sealMetadata(image.bytes(), header, 34);
  const H5BTreeVersion2 tree(FileSpan(image.bytes().data(), image.size()), header);
  const uint64_t root = image.get(header + 16, 8);
  const uint64_t records = image.get(header + 24, 2);
  const uint64_t pointers = tree.depth() > 0 ? (records + 1) * tree.getSizeOfChildPointerMultiplet(tree.depth()) : 0;
  fixture::sealMetadata(image.bytes(), root, 6 + records * tree.recordSize() + pointers);
}

// The frame dataset's header in a data file: the message of a type.
Message frameMessage(const FileImage& image, const std::string& file, uint16_t type) {
  return parseHeader(image, objectAddress(file, kFramesPath)).first(type);
}

// Makes the last continuation block of the object's header hold a continuation message that
// leads back to that very block (an attribute message in it becomes the continuation).
void loopLastContinuationBlock(const std::string& file, const std::string& object) {
  FileImage image(file);
  const uint64_t header = objectAddress(file, object);
  const ParsedHeader parsed = parseHeader(image, header);
  if (parsed.continuationBlocks.empty()) throw std::logic_error(object + " has no continuation block");
  const Block block = parsed.continuationBlocks.back();
  const uint64_t messagesFrom = parsed.version == 1 ? block.address : block.address + 4;
  for (const Message& m : parsed.messages) {
    if (m.type == kAttributeMessage && m.header >= messagesFrom && m.header < block.address + block.length &&
        m.size >= 16) {
      image.put(m.header, kContinuationMessage, parsed.version == 1 ? 2 : 1);
      image.put(m.data, block.address, 8);
      image.put(m.data + 8, block.length, 8);
      // A version-1 header ends after its message count: one more keeps the reading going.
      if (parsed.version == 1) image.put(header + 2, image.get(header + 2, 2) + 1, 2);
      sealHeader(image, parsed);
      image.save();
      return;
    }
  }
  throw std::logic_error("no attribute message in the last continuation block of " + object);
}

// The first block of a version-1 header continued by itself: its continuation message points
// back at the block, and the message count asks for more messages than there are.
void loopFirstBlockV1(const std::string& file, const std::string& object) {
  FileImage image(file);
  const uint64_t header = objectAddress(file, object);
  const ParsedHeader parsed = parseHeader(image, header);
  const Message& continuation = parsed.first(kContinuationMessage);
  image.put(continuation.data, header + 16, 8);
  image.put(continuation.data + 8, image.get(header + 8, 4), 8);
  image.put(header + 2, 0xffff, 2);
  image.save();
}

// Where the chunk address of frame index i is held: the one place from the structure whose
// signature starts the search (a chunk index node or block) to the end of the file.
uint64_t chunkAddressField(const FileImage& image, const std::string& file, uint64_t frameIndex,
                           const std::string& structure) {
  return image.findAddress(frameChunk(file, frameIndex).address, image.findOne(structure), image.size());
}

// Where the frames' fixed or extensible array holds chunk number i, through the reader's own
// view of the array (before the array is changed: the view verifies what it reads).
H5ChunkArrayElementPlace arrayElementPlace(FileImage& image, uint64_t chunkNumber) {
  const FileSpan file(image.bytes().data(), image.size());
  if (!image.find("FAHD").empty()) return H5FixedArrayHeader(file, image.findOne("FAHD")).place(chunkNumber);
  return H5ExtensibleArrayHeader(file, image.findOne("EAHD")).place(chunkNumber);
}

void reseal(FileImage& image, const H5ChunkArrayElementPlace& place) {
  fixture::sealMetadata(image.bytes(), place.checkedStart, place.checkedLength);
}

// The bytes from start that the first checksum ending after position `from` seals, found by
// its value in the undamaged structure (for the small headers and index blocks).
uint64_t sealedLength(FileImage& image, uint64_t start, uint64_t from) {
  for (uint64_t length = from - start; start + length + 4 <= image.size(); ++length)
    if (metadataChecksum(image.bytes().data() + start, length) == image.get(start + length, 4)) return length;
  throw std::logic_error("no checksum after " + std::to_string(from) + " seals the structure at " +
                         std::to_string(start));
}

// patchAt, with the structure's checksum recomputed so that the changed field is read.
void patchSealedAt(const std::string& file, const std::string& signature, uint64_t field, uint64_t value, int width) {
  FileImage image(file);
  const uint64_t start = image.findOne(signature);
  const uint64_t length = sealedLength(image, start, start + field + static_cast<uint64_t>(width));
  image.put(start + field, value, width);
  fixture::sealMetadata(image.bytes(), start, length);
  image.save();
}

// The chunk address of frame index i made undefined; in an array index the block or page
// holding it is resealed, so that the address itself is read.
void undefineChunkAddress(const std::string& file, uint64_t frameIndex, const std::string& structure) {
  FileImage image(file);
  const bool array = structure == "FADB" || structure == "EAIB" || structure == "EADB";
  const H5ChunkArrayElementPlace place = array ? arrayElementPlace(image, frameIndex) : H5ChunkArrayElementPlace{};
  image.put(chunkAddressField(image, file, frameIndex, structure), kUndefinedAddress, 8);
  if (structure == "BTLF") sealBTree(image, image.findOne("BTHD"));
  if (array) reseal(image, place);
  image.save();
}

// An address held in the frame dataset's layout message set to the undefined address.
void undefineLayoutAddress(const std::string& file, uint64_t address) {
  FileImage image(file);
  const Message layout = frameMessage(image, file, kLayoutMessage);
  image.put(image.findAddress(address, layout.data, layout.data + layout.size), kUndefinedAddress, 8);
  sealHeader(image, parseHeader(image, objectAddress(file, kFramesPath)));
  image.save();
}

// Version-1 B-tree of chunks (TREE node type 1), keys of a dataset of rank 3: chunk size (4),
// filter mask (4), four 8-byte offsets (three dimensions and the element).
constexpr uint64_t kTreeFirstKey = 24;
constexpr uint64_t kChunkKeyBytes = 8 + 8 * 4;

// The one node of a small chunk B-tree made an internal node whose first child is itself.
void selfChildChunkBTree(const std::string& file) {
  FileImage image(file);
  const uint64_t node = image.findOne("TREE");
  image.put(node + 5, 1, 1);                                  // node level 1
  image.put(node + kTreeFirstKey + kChunkKeyBytes, node, 8);  // child 0
  image.save();
}

// A group's symbol-table B-tree (superblock version 0 files), from its symbol table message.
uint64_t groupBTree(const FileImage& image, const std::string& file, const std::string& group) {
  return image.get(parseHeader(image, objectAddress(file, group)).first(kSymbolTableMessage).data, 8);
}

void selfChildGroupBTree(const std::string& file, const std::string& group) {
  FileImage image(file);
  const uint64_t node = groupBTree(image, file, group);
  image.put(node + 5, 1, 1);      // level 1
  image.put(node + 32, node, 8);  // child 0, after key 0
  image.save();
}

// The stored chunk of frame index i: the chunk header fields of the LZ4 and bitshuffle
// filters (big-endian): decoded size (8), block size (4), then the first block's length (4).
constexpr uint64_t kChunkTotalSize = 0;
constexpr uint64_t kChunkFirstBlockLength = 12;

void patchChunkBigEndian(const std::string& file, uint64_t frameIndex, uint64_t field, uint64_t value, int width) {
  FileImage image(file);
  image.putBigEndian(frameChunk(file, frameIndex).address + field, value, width);
  image.save();
}

// Version-2 B-tree header (BTHD): depth (2 bytes) at 12, root address (8) at 16, records in the
// root (2) at 24.
constexpr uint64_t kBthdDepth = 12;
constexpr uint64_t kBthdRootRecords = 24;
// Version-2 B-tree internal node of depth 1 over type-10 records of a rank-3 dataset:
// signature, version, type, then 32-byte records (address and three offsets), then child
// pointers of an address and a 1-byte record count.
constexpr uint64_t kBtinRecords = 6;
constexpr uint64_t kChunkRecordBytes = 8 + 3 * 8;

void patchAt(const std::string& file, const std::string& signature, uint64_t field, uint64_t value, int width) {
  FileImage image(file);
  const uint64_t structure = image.findOne(signature);
  image.put(structure + field, value, width);
  if (signature == "BTHD") fixture::sealMetadata(image.bytes(), structure, 34);
  image.save();
}

// A field of one of the frame dataset's header messages, at a position in its data.
void patchFrameMessage(const std::string& file, uint16_t type, uint64_t field, uint64_t value, int width) {
  FileImage image(file);
  const ParsedHeader parsed = parseHeader(image, objectAddress(file, kFramesPath));
  image.put(parsed.first(type).data + field, value, width);
  sealHeader(image, parsed);
  image.save();
}

// Rewrites a data file with libhdf5 alone: the same frames in chunks of one frame, filtered
// by shuffle and then deflate (a pipeline of two filters, which the fixture writer does not
// make).
void writeShuffledDeflatedFrames(const Series& s, const std::string& file, int firstFrame, int frames) {
  std::lock_guard<std::recursive_mutex> lock(libhdf5Mutex());
  std::vector<char> bytes;
  for (int frame = firstFrame; frame < firstFrame + frames; ++frame) {
    const std::vector<char> one = frameBytes(s.setup, frame);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  const hsize_t dims[3] = {static_cast<hsize_t>(frames), static_cast<hsize_t>(s.setup.ny),
                           static_cast<hsize_t>(s.setup.nx)};
  const hsize_t chunk[3] = {1, dims[1], dims[2]};
  const hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 3, chunk);
  H5Pset_shuffle(dcpl);
  H5Pset_deflate(dcpl, 1);
  const hid_t space = H5Screate_simple(3, dims, nullptr);
  const hid_t d = H5Dcreate2(f, kFramesPath, H5T_STD_U16LE, space, lcpl, dcpl, H5P_DEFAULT);
  const herr_t written = H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
  H5Dclose(d);
  H5Sclose(space);
  H5Pclose(dcpl);
  H5Pclose(lcpl);
  if (H5Fclose(f) < 0 || written < 0 || d < 0) throw std::runtime_error("libhdf5 could not write " + file);
}

std::vector<ModuleCase> moduleCases() {
  std::vector<ModuleCase> cases;
  const std::string cannotReadMask = "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM ";
  const std::string resolveLine = "exception during path resolve: ";
  const std::string cannotOpenData = "ZORBEL ERROR: CANNOT OPEN /entry/data/data FROM ";
  // A damaged data_000001 ends the header there: the master's own frames are not tried.
  const std::string cannotOpenFirst = "ZORBEL ERROR: CANNOT OPEN /entry/data/data_000001 FROM ";
  const std::string twice = " twice";

  // ---- Continuation blocks that loop ----
  cases.push_back({"v1 header: continuation block continued by itself",
                   smallSeries(Format::Earliest, Filter::Bitshuffle),
                   [](Series& s) {
    writeMaster(s, {}, [](H5Writer& m) { m.attributes(kMaskPath, 12, 24); });
    loopLastContinuationBlock(s.written.master, kMaskPath);
                   },
                   {-4, {}, {resolveLine, "reaches its block at", twice, cannotReadMask}}});
  cases.push_back({"v1 header: first block continued by itself, count 65535",
                   smallSeries(Format::Earliest, Filter::Bitshuffle),
                   [](Series& s) {
    writeMaster(s, {}, [](H5Writer& m) { m.attributes(kMaskPath, 12, 24); });
    loopFirstBlockV1(s.written.master, kMaskPath);
                   },
                   {-4, {}, {resolveLine, "reaches its block at", twice, cannotReadMask}}});
  for (const Format format : {Format::V108, Format::Latest}) {
    cases.push_back({format == Format::V108 ? "v2 header (V108): continuation block continued by itself"
                                            : "v2 header (Latest): continuation block continued by itself",
                     smallSeries(format, Filter::Lz4),
                     [](Series& s) {
      GroupOptions manyAttributes;
      manyAttributes.attributePhaseChange = std::make_pair(100u, 50u);
      writeMaster(s, manyAttributes, [](H5Writer& m) { m.attributes(kDetectorSpecific, 30, 24); });
      loopLastContinuationBlock(s.written.master, kDetectorSpecific);
                     },
                     {-4, {}, {resolveLine, "reaches its block at", twice, cannotReadMask}}});
  }

  // ---- Soft-link cycles, in symbol-table groups and in link-message groups ----
  const std::string softLinkBound = "more than 64 soft links followed";
  for (const Format format : kAllFormats) {
    const std::string generation = formatName(format);
    cases.push_back({("soft link to itself (" + generation + "): x_pixel_size reads as 0"),
                     smallSeries(format, Filter::Bitshuffle),
                     [](Series& s) {
      const std::string path = std::string(kDetector) + "/x_pixel_size";
      writeMaster(
          s, {}, [&](H5Writer& m) { m.softLink(path, "x_pixel_size"); }, path);
                     },
                     {0, {}, {resolveLine, softLinkBound}, true}});
    cases.push_back({("two soft links to each other (" + generation + "): the mask"),
                     smallSeries(format, Filter::Bitshuffle),
                     [](Series& s) {
      writeMaster(
          s, {},
          [](H5Writer& m) {
        m.softLink(kMaskPath, "/entry/mask_link");
        m.softLink("/entry/mask_link", kMaskPath);
          },
          kMaskPath);
                     },
                     {-4, {}, {resolveLine, softLinkBound, cannotReadMask}}});
  }

  // ---- External-link cycles: a file linking to itself, two files linking to each other ----
  const std::string externalBound = "more than 32 external links followed";
  for (const Format format : kAllFormats) {
    const std::string generation = formatName(format);
    cases.push_back({("external link of the master to itself (" + generation + "): frame 3"),
                     smallSeries(format, Filter::Bitshuffle),
                     [](Series& s) {
      writeMaster(
          s, {},
          [](H5Writer& m) { m.externalLink("/entry/data/data_000002", "series_master.h5", "/entry/data/data_000002"); },
          "/entry/data/data_000002");
                     },
                     {0, {{3, -2}}, {resolveLine, externalBound, "ZORBEL ERROR: CANNOT OPEN FRAME 3"}}});
    cases.push_back({("external links of two files to each other (" + generation + "): the header"),
                     smallSeries(format, Filter::Bitshuffle),
                     [format](Series& s) {
      writeMaster(
          s, {}, [](H5Writer& m) { m.externalLink("/entry/data/data_000001", "other.h5", "/back"); },
          "/entry/data/data_000001");
      H5Writer other(s.dir.file("other.h5"), format);
      other.externalLink("/back", "series_master.h5", "/entry/data/data_000001");
      other.close();
                     },
                     {-4, {}, {resolveLine, externalBound, cannotOpenFirst}}});
  }

  // ---- B-tree nodes that point to themselves ----
  cases.push_back(
      {"version-1 chunk B-tree node whose child is itself",
       smallSeries(Format::Earliest, Filter::Bitshuffle),
       [](Series& s) { selfChildChunkBTree(s.dataFile(0)); },
       {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: malformed file: B-tree node at", "below a node of level 1"}}});
  cases.push_back(
      {"version-1 group B-tree node whose child is itself",
       smallSeries(Format::Earliest, Filter::Bitshuffle),
       [](Series& s) { selfChildGroupBTree(s.written.master, kDetectorSpecific); },
       {-4, {}, {resolveLine, "malformed file: version-1 B-tree node at", "below a node of level 1", cannotReadMask}}});
  {
    // 300 one-pixel frames with two unlimited dimensions: a version-2 B-tree of depth 1.
    SeriesOptions deep = smallSeries(Format::Latest, Filter::None, 300, 300);
    deep.nx = 1;
    deep.ny = 1;
    deep.pixelType = u8();
    deep.frameStorage.maxDims = {-1, -1, 1};
    cases.push_back({"version-2 chunk B-tree internal node whose first child is itself",
                     deep,
                     [](Series& s) {
      FileImage image(s.dataFile(0));
      const uint64_t node = image.findOne("BTIN");
      const uint64_t records = image.get(image.findOne("BTHD") + kBthdRootRecords, 2);
      const uint64_t child0 = node + kBtinRecords + records * kChunkRecordBytes;
      image.put(child0, node, 8);
      image.put(child0 + 8, records, 1);  // the node read again as a leaf of its own records
      sealBTree(image, image.findOne("BTHD"));
      image.save();
                     },
                     // The node read again as a leaf lacks the leaf signature.
                     {0,
                      {{1, -2}, {2, -2}},
                      {"ZORBEL ERROR: malformed file: no version-2 B-tree node (signature BTLF) at",
                       "ZORBEL ERROR: malformed file: no version-2 B-tree node (signature BTLF) at"}},
                     {1, 2, 299, 300, 301}});
    cases.push_back({"version-2 chunk B-tree of depth 65535",
                     deep,
                     [](Series& s) { patchAt(s.dataFile(0), "BTHD", kBthdDepth, 0xffff, 2); },
                     {0, {{1, -2}, {300, -2}}, {"ZORBEL ERROR: malformed file: version-2 B-tree"}},
                     {1, 300, 301}});
  }

  // ---- Counts larger than their block ----
  cases.push_back(
      {"symbol table node claiming 65535 symbols",
       smallSeries(Format::Earliest, Filter::Bitshuffle),
       [](Series& s) {
    FileImage image(s.written.master);
    const uint64_t node = groupBTree(image, s.written.master, kDetectorSpecific);
    const uint64_t symbols = image.get(node + 32, 8);  // child 0: the symbol table node
    image.put(symbols + 6, 0xffff, 2);
    image.save();
       },
       {-4, {}, {resolveLine, "malformed file: symbol table node at", "with 65535 entries", cannotReadMask}}});
  cases.push_back(
      {"group B-tree node claiming 65535 entries",
       smallSeries(Format::Earliest, Filter::Bitshuffle),
       [](Series& s) {
    FileImage image(s.written.master);
    image.put(groupBTree(image, s.written.master, kDetectorSpecific) + 6, 0xffff, 2);
    image.save();
       },
       {-4,
        {},
        {resolveLine, "malformed file: version-1 B-tree node at", "lies beyond the end of the file", cannotReadMask}}});
  cases.push_back({"chunk B-tree node claiming 65535 entries",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) { patchAt(s.dataFile(0), "TREE", 6, 0xffff, 2); },
                   {0,
                    {{1, -2}, {2, -2}},
                    {"ZORBEL ERROR: malformed file: chunk B-tree node keys", "lies beyond the end of the file"}}});
  cases.push_back({"version-1 header counting 65535 messages ends at its last block",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    image.put(objectAddress(s.dataFile(0), kFramesPath) + 2, 0xffff, 2);
    image.save();
                   },
                   {0, {}, {}}});
  cases.push_back({"version-1 header whose first block is longer than the file",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    image.put(objectAddress(s.dataFile(0), kFramesPath) + 8, 0xfffffff0, 4);
    image.save();
                   },
                   {-4, {}, {resolveLine, "malformed file: object header block", cannotOpenFirst}}});
  // The master holds frames of its own as well: a damaged data_000001 must not send the
  // header to them (they are another dataset's frames).
  cases.push_back({"damaged data_000001 beside the master's own frames",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) {
    writeMaster(s, {}, [&s](H5Writer& m) {
      std::vector<char> frames;
      for (int f = 0; f < s.setup.frames; ++f) {
        const std::vector<char> bytes = frameBytes(s.setup, s.setup.frames - 1 - f);
        frames.insert(frames.end(), bytes.begin(), bytes.end());
      }
      m.dataset(
          kFramesPath, s.setup.pixelType,
          {static_cast<uint64_t>(s.setup.frames), static_cast<uint64_t>(s.setup.ny), static_cast<uint64_t>(s.setup.nx)},
          frames);
    });
    FileImage image(s.dataFile(0));
    image.put(objectAddress(s.dataFile(0), kFramesPath) + 8, 0xfffffff0, 4);
    image.save();
                   },
                   {-4, {}, {resolveLine, "malformed file: object header block", cannotOpenFirst}}});
  cases.push_back({"version-2 header whose chunk 0 is longer than the file",
                   smallSeries(Format::Latest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    const uint64_t header = objectAddress(s.dataFile(0), kFramesPath);
    const uint64_t flags = image.get(header + 5, 1);
    const uint64_t field = header + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    image.put(field, (uint64_t{1} << (8 * (1 << (flags & 3)))) - 1, 1 << (flags & 3));
    image.save();
                   },
                   {-4, {}, {resolveLine, "malformed file: object header block", cannotOpenFirst}}});
  {
    SeriesOptions btree = smallSeries(Format::Latest, Filter::Lz4);
    btree.frameStorage.maxDims = {-1, -1, 12};
    cases.push_back({"version-2 B-tree root claiming 65535 records",
                     btree,
                     [](Series& s) { patchAt(s.dataFile(0), "BTHD", kBthdRootRecords, 0xffff, 2); },
                     {0,
                      {{1, -2}, {2, -2}},
                      {"ZORBEL ERROR: malformed file: version-2 B-tree node at",
                       "65535 records at depth 0 exceed its node size"}}});
  }
  // More than 1024 elements make the array paged; the page bitmap of 2^30 pages, and the
  // checksum after it, lie beyond the file: the chunks are refused, not misread.
  cases.push_back({"fixed array claiming 2^40 elements has a page bitmap beyond the file",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) { patchSealedAt(s.dataFile(0), "FAHD", 8, uint64_t{1} << 40, 8); },
                   {0,
                    {{1, -2}, {2, -2}},
                    {"ZORBEL ERROR: malformed file: fixed array data block at", "lies beyond the end of the file",
                     "ZORBEL ERROR: malformed file: fixed array data block at", "lies beyond the end of the file"}}});
  cases.push_back({"frame dataspace of rank 255",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) { patchFrameMessage(s.dataFile(0), kDataspaceMessage, 1, 0xff, 1); },
                   {-4, {}, {"ZORBEL ERROR: Dataspace Message rank 255 not supported."}}});
  cases.push_back({"filter pipeline claiming 255 filters",
                   smallSeries(Format::Latest, Filter::Lz4),
                   [](Series& s) { patchFrameMessage(s.dataFile(0), kFilterMessage, 1, 0xff, 1); },
                   {-4, {}, {"ZORBEL ERROR: malformed file: filter pipeline message at", "exceeds the message of"}}});

  // ---- Undefined addresses in every chunk index ----
  const std::string cannotOpenFrame2 = "ZORBEL ERROR: CANNOT OPEN FRAME 2";
  cases.push_back({"undefined chunk address: version-1 B-tree (Earliest)",
                   smallSeries(Format::Earliest, Filter::Bitshuffle),
                   [](Series& s) { undefineChunkAddress(s.dataFile(0), 1, "TREE"); },
                   {0, {{2, -2}}, {cannotOpenFrame2}}});
  cases.push_back({"undefined chunk address: version-1 B-tree (V108)",
                   smallSeries(Format::V108, Filter::Lz4),
                   [](Series& s) { undefineChunkAddress(s.dataFile(0), 1, "TREE"); },
                   {0, {{2, -2}}, {cannotOpenFrame2}}});
  cases.push_back({"undefined chunk address: fixed array",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) { undefineChunkAddress(s.dataFile(0), 1, "FADB"); },
                   {0, {{2, -2}}, {cannotOpenFrame2}}});
  {
    SeriesOptions paged = smallSeries(Format::Latest, Filter::None, 1100, 1100);
    paged.nx = 1;
    paged.ny = 1;
    paged.pixelType = u8();
    cases.push_back({"undefined chunk address: paged fixed array",
                     paged,
                     [](Series& s) { undefineChunkAddress(s.dataFile(0), 1030, "FADB"); },
                     {0, {{1031, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 1031"}},
                     {1, 1030, 1031, 1032, 1100, 1101}});
  }
  {
    SeriesOptions extensible = smallSeries(Format::Latest, Filter::Lz4, 8, 8);
    extensible.frameStorage.maxDims = {-1, 4, 12};
    cases.push_back({"undefined chunk address: extensible array index block",
                     extensible,
                     [](Series& s) { undefineChunkAddress(s.dataFile(0), 1, "EAIB"); },
                     {0, {{2, -2}}, {cannotOpenFrame2}}});
    cases.push_back({"undefined chunk address: extensible array data block",
                     extensible,
                     [](Series& s) { undefineChunkAddress(s.dataFile(0), 5, "EADB"); },
                     {0, {{6, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 6"}}});
  }
  {
    SeriesOptions btree = smallSeries(Format::Latest, Filter::Bitshuffle);
    btree.frameStorage.maxDims = {-1, -1, 12};
    cases.push_back({"undefined chunk address: version-2 B-tree",
                     btree,
                     [](Series& s) { undefineChunkAddress(s.dataFile(0), 1, "BTLF"); },
                     {0, {{2, -2}}, {cannotOpenFrame2}}});
  }
  cases.push_back({"undefined chunk address: single chunk",
                   smallSeries(Format::Latest, Filter::Bitshuffle, 3, 1),
                   [](Series& s) { undefineLayoutAddress(s.dataFile(1), frameChunk(s.dataFile(1), 0).address); },
                   {0, {{2, -2}}, {cannotOpenFrame2}}});
  {
    SeriesOptions implicit = smallSeries(Format::Latest, Filter::None);
    implicit.frameStorage.allocation = Allocation::Early;
    cases.push_back({"undefined chunk address: implicit index",
                     implicit,
                     [](Series& s) { undefineLayoutAddress(s.dataFile(0), frameChunk(s.dataFile(0), 0).address); },
                     {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 1", cannotOpenFrame2}}});
  }
  cases.push_back({"undefined index address: fixed array header",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) { undefineLayoutAddress(s.dataFile(0), FileImage(s.dataFile(0)).findOne("FAHD")); },
                   {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 1", cannotOpenFrame2}}});
  {
    SeriesOptions contiguous = smallSeries(Format::V108, Filter::None);
    contiguous.contiguousFrames = true;
    cases.push_back({"undefined data address: contiguous frames",
                     contiguous,
                     [](Series& s) {
      FileImage image(s.dataFile(0));
      const Message layout = frameMessage(image, s.dataFile(0), kLayoutMessage);
      image.put(layout.data + 2, kUndefinedAddress, 8);  // version 3, class 1, then the address
      sealFrameHeader(image, s.dataFile(0));
      image.save();
                     },
                     {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 1", cannotOpenFrame2}}});
  }

  {
    // 2000 one-pixel frames: an extensible array with secondary blocks, which hold the addresses
    // of data blocks.
    SeriesOptions large = smallSeries(Format::Latest, Filter::None, 2000, 2000);
    large.nx = 1;
    large.ny = 1;
    large.pixelType = u8();
    large.frameStorage.maxDims = {-1, 1, 1};
    // Marks the frame whose chunk address the data block at the first data block pointer of
    // the first secondary block holds, and undefines that pointer or the secondary block's own
    // address in the index block.
    const auto undefineDataBlockOfSecondaryBlock = [](Series& s, bool pointerInIndexBlock) {
      FileImage image(s.dataFile(0));
      const uint64_t secondary = image.find("EASB").at(0);
      // EASB: signature, version, client id, header address (8), block offset (4 for 32-bit
      // element indexes), then the data block addresses.
      const uint64_t dataBlock = image.get(secondary + 18, 8);
      for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(s.dataFile(0), kFramesPath)) {
        std::string needle(8, '\0');
        for (int b = 0; b < 8; ++b) needle[b] = static_cast<char>(chunk.address >> (8 * b));
        if (!image.find(needle, dataBlock, dataBlock + 512).empty()) {
          s.markedFrame = static_cast<int32_t>(chunk.offset[0] + 1);
          break;
        }
      }
      if (s.markedFrame == 0)
        throw std::logic_error("no frame found in the data block at " + std::to_string(dataBlock));
      // The block that holds the pointer is resealed, so that the pointer itself is read.
      if (pointerInIndexBlock) {
        const uint64_t index = image.findOne("EAIB");
        const uint64_t field = image.findAddress(secondary, index, index + 512);
        const uint64_t length = sealedLength(image, index, field + 8);
        image.put(field, kUndefinedAddress, 8);
        fixture::sealMetadata(image.bytes(), index, length);
      } else {
        const uint64_t length = sealedLength(image, secondary, secondary + 18 + 8);
        image.put(secondary + 18, kUndefinedAddress, 8);
        fixture::sealMetadata(image.bytes(), secondary, length);
      }
      image.save();
    };
    cases.push_back({"undefined data block address in an extensible array secondary block",
                     large,
                     [=](Series& s) { undefineDataBlockOfSecondaryBlock(s, false); },
                     {0, {{kMarkedFrame, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME "}},
                     {1, kMarkedFrame, 2000}});
    cases.push_back({"undefined secondary block address in an extensible array index block",
                     large,
                     [=](Series& s) { undefineDataBlockOfSecondaryBlock(s, true); },
                     {0, {{kMarkedFrame, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME "}},
                     {1, kMarkedFrame, 2000}});
  }

  // ---- Fractal heap: a root that claims more rows than its offsets can address ----
  cases.push_back(
      {"fractal heaps of dense groups claiming 65535 root rows",
       smallSeries(Format::Latest, Filter::Lz4),
       [](Series& s) {
    GroupOptions dense;
    dense.linkPhaseChange = std::make_pair(0u, 0u);
    writeMaster(s, dense, [](H5Writer&) {});
    FileImage image(s.written.master);
    for (const uint64_t heap : image.find("FRHP")) {
      image.put(heap + 140, 0xffff, 2);  // rows of the root
      fixture::sealMetadata(image.bytes(), heap, 142);
    }
    image.save();
       },
       {-4, {}, {resolveLine, "malformed file: fractal heap at", "root rows, more than its", cannotReadMask}, true}});

  // ---- Other guards of the reader and the module against what a file claims ----
  cases.push_back({"frame dataset without a layout message",
                   smallSeries(Format::Latest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    image.put(frameMessage(image, s.dataFile(0), kLayoutMessage).header, 0, 1);  // now a NIL message
    sealFrameHeader(image, s.dataFile(0));
    image.save();
                   },
                   {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: object has no data layout message"}}});
  cases.push_back({"bitshuffle client data with element size 0",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) {
    // Filter pipeline message version 2, one entry of id 32008 (with a name
    // length): id, name length, flags, number of values, name, then the values.
    FileImage image(s.dataFile(0));
    const Message filters = frameMessage(image, s.dataFile(0), kFilterMessage);
    if (image.get(filters.data, 1) != 2 || image.get(filters.data + 2, 2) != 32008)
      throw std::logic_error("not a version-2 pipeline starting with bitshuffle");
    const uint64_t values = filters.data + 2 + 8 + image.get(filters.data + 4, 2);
    image.put(values + 4 * 2, 0, 4);  // value 2: the element size
    sealFrameHeader(image, s.dataFile(0));
    image.save();
                   },
                   {0, {{1, -2}, {2, -2}}, {"ZORBEL ERROR: bitshuffle filter without a positive element size"}}});
  cases.push_back({"fixed array of one element for two frames",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) {
    // The header resealed, and the data block sealed after its first element.
    const H5ChunkArrayElementPlace first = [&] {
      FileImage image(s.dataFile(0));
      return arrayElementPlace(image, 0);
    }();
    patchSealedAt(s.dataFile(0), "FAHD", 8, 1, 8);
    FileImage image(s.dataFile(0));
    const uint64_t elementSize = image.get(image.findOne("FAHD") + 6, 1);
    fixture::sealMetadata(image.bytes(), first.checkedStart, first.position + elementSize - first.checkedStart);
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: fixed array index 1 beyond its 1 elements"}}});
  cases.push_back({"frame rows other than the mask's",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) {
    // Dataspace message version 1: version, rank, flags, 5 reserved bytes, then
    // the dimensions (8 bytes each): frames, rows, columns.
    patchFrameMessage(s.dataFile(0), kDataspaceMessage, 8 + 8, 5, 8);
                   },
                   {0,
                    {{1, -2}, {2, -2}},
                    {"ZORBEL ERROR: FRAMES OF /entry/data/data_000001 DO NOT HAVE THE SHAPE OF THE PIXEL MASK"}}});
  {
    // No index bounds a virtual dataset: frames past the true ones would read as fill values.
    SeriesOptions virtualFrames = smallSeries(Format::Earliest, Filter::Lz4, 3, 0);
    virtualFrames.virtualFrames = true;
    cases.push_back({"virtual frame dataset larger than its maximum",
                     virtualFrames,
                     [](Series& s) { patchFrameMessage(s.written.master, kDataspaceMessage, 8, 0xff03, 8); },
                     {-4, {}, {"ZORBEL ERROR: dataset size 65283 above its maximum 3 in dimension 0"}}});
  }
  // A first data file of no frames is one not written yet: no frame has a place.
  cases.push_back({"frame dataset holding no frames",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) { patchFrameMessage(s.dataFile(0), kDataspaceMessage, 8, 0, 8); },  // frames: 0
                   {0, {{1, -2}, {2, -2}, {3, -2}}, {"ZORBEL ERROR: CANNOT OPEN FRAME 3"}}});
  // Once refused, now read: the frames must be the true ones.
  cases.push_back({"frames behind a pipeline of two filters (shuffle, deflate)",
                   smallSeries(Format::Earliest, Filter::None),
                   [](Series& s) { writeShuffledDeflatedFrames(s, s.dataFile(0), 0, 2); },
                   {0, {}, {"ZORBEL ERROR: CANNOT OPEN FRAME 4"}}});
  const auto patchMaskDataspace = [](Series& s, uint64_t field, uint64_t value, int width) {
    FileImage image(s.written.master);
    const Message dataspace = parseHeader(image, objectAddress(s.written.master, kMaskPath)).first(kDataspaceMessage);
    const uint64_t dimensions = image.get(dataspace.data, 1) == 1 ? 8 : 4;  // by the message version
    image.put(dataspace.data + (field == 1 ? 1 : dimensions + field), value, width);
    image.save();
  };
  cases.push_back({"pixel mask of rank 1",
                   smallSeries(Format::V108, Filter::Lz4),
                   [=](Series& s) { patchMaskDataspace(s, 1, 1, 1); },
                   {-4, {}, {cannotReadMask}}});
  cases.push_back({"pixel mask of 65536 x 65536 pixels",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [=](Series& s) {
    patchMaskDataspace(s, 0, 65536, 8);  // rows
    patchMaskDataspace(s, 8, 65536, 8);  // columns
                   },
                   {-4, {}, {cannotReadMask}}});
  {
    SeriesOptions overflow = smallSeries(Format::Latest, Filter::Lz4);
    overflow.nimages = 0x7fffffff;
    overflow.ntrigger = 2;
    cases.push_back({"nimages times ntrigger beyond 32 bits",
                     overflow,
                     [](Series&) {},
                     {-4, {}, {"ZORBEL ERROR: NUMBER OF FRAMES OUT OF RANGE"}}});
  }

  // ---- Chunk sizes larger than the file ----
  cases.push_back({"chunk size in a version-1 B-tree key larger than the file",
                   smallSeries(Format::Earliest, Filter::Bitshuffle),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    const uint64_t node = image.findOne("TREE");
    for (uint64_t i = 0; i < image.get(node + 6, 2); ++i) {
      const uint64_t key = node + kTreeFirstKey + i * (kChunkKeyBytes + 8);
      if (image.get(key + 8, 8) == 1) image.put(key, 0xfffffff0, 4);
    }
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: malformed file: chunk data (", "lies beyond the end of the file"}}});
  cases.push_back({"chunk size in a fixed array element larger than the file",
                   smallSeries(Format::Latest, Filter::Bitshuffle),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    const H5ChunkArrayElementPlace place = arrayElementPlace(image, 1);
    const uint64_t element = chunkAddressField(image, s.dataFile(0), 1, "FADB");
    const int sizeWidth = static_cast<int>(image.get(image.findOne("FAHD") + 6, 1)) - 8 - 4;
    image.put(element + 8, (uint64_t{1} << (8 * sizeWidth)) - 1, sizeWidth);
    reseal(image, place);
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: malformed file: chunk data (", "lies beyond the end of the file"}}});
  cases.push_back({"chunk size of a filtered single chunk larger than the file",
                   smallSeries(Format::Latest, Filter::Lz4, 3, 1),
                   [](Series& s) {
    FileImage image(s.dataFile(1));
    const Message layout = frameMessage(image, s.dataFile(1), kLayoutMessage);
    const uint64_t address =
        image.findAddress(frameChunk(s.dataFile(1), 0).address, layout.data, layout.data + layout.size);
    image.put(address - 12, uint64_t{1} << 40, 8);  // filtered size, then the filter mask, then the address
    sealFrameHeader(image, s.dataFile(1));
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: malformed file: chunk data (", "lies beyond the end of the file"}}});
  cases.push_back({"chunk that starts 8 bytes before the end of the file",
                   smallSeries(Format::Latest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    const H5ChunkArrayElementPlace place = arrayElementPlace(image, 1);
    image.put(chunkAddressField(image, s.dataFile(0), 1, "FADB"), image.size() - 8, 8);
    reseal(image, place);
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: malformed file: chunk data (", "lies beyond the end of the file"}}});
  cases.push_back({"chunk shape of 2^31 - 1 rows",
                   smallSeries(Format::Earliest, Filter::Bitshuffle),
                   [](Series& s) {
    // Layout message version 3: version, class, rank + 1, B-tree address, then the
    // chunk dimensions of 4 bytes: frames, rows, columns, element size.
    patchFrameMessage(s.dataFile(0), kLayoutMessage, 3 + 8 + 4, 0x7fffffff, 4);
                   },
                   {0,
                    {{1, -2}, {2, -2}},
                    {"ZORBEL ERROR: malformed file: a chunk of", "stored bytes cannot hold 51539607528 bytes"}}});

  // ---- LZ4 blocks that claim more than they hold ----
  cases.push_back({"LZ4 block claiming 2^31 - 1 bytes",
                   smallSeries(Format::V108, Filter::Lz4),
                   [](Series& s) { patchChunkBigEndian(s.dataFile(0), 1, kChunkFirstBlockLength, 0x7fffffff, 4); },
                   {0, {{2, -2}}, {"ZORBEL ERROR: LZ4 chunk truncated: block at byte 16 needs 2147483647 bytes"}}});
  cases.push_back({"LZ4 block claiming one byte more than it holds",
                   smallSeries(Format::Latest, Filter::Lz4),
                   [](Series& s) {
    FileImage image(s.dataFile(0));
    const uint64_t chunk = frameChunk(s.dataFile(0), 1).address;
    image.putBigEndian(chunk + kChunkFirstBlockLength, image.getBigEndian(chunk + kChunkFirstBlockLength, 4) + 1, 4);
    image.save();
                   },
                   {0, {{2, -2}}, {"ZORBEL ERROR: LZ4 chunk truncated: block at byte 16 needs"}}});
  cases.push_back({"LZ4 chunk claiming more bytes than a frame",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) { patchChunkBigEndian(s.dataFile(0), 1, kChunkTotalSize, 4 * 12 * 2 + 1, 8); },
                   {0, {{2, -2}}, {"ZORBEL ERROR: DCompression: outBufferSize too small"}}});
  cases.push_back({"LZ4 chunk claiming fewer bytes than a frame",
                   smallSeries(Format::Earliest, Filter::Lz4),
                   [](Series& s) { patchChunkBigEndian(s.dataFile(0), 1, kChunkTotalSize, 4 * 12 * 2 - 2, 8); },
                   {0, {{2, -2}}, {"ZORBEL ERROR: DCompression: Decompressed size of"}}});
  cases.push_back(
      {"bitshuffle block claiming 2^31 - 1 bytes",
       smallSeries(Format::Latest, Filter::Bitshuffle),
       [](Series& s) { patchChunkBigEndian(s.dataFile(0), 1, kChunkFirstBlockLength, 0x7fffffff, 4); },
       {0, {{2, -2}}, {"ZORBEL ERROR: bitshuffle chunk truncated: block at byte 16 needs 2147483647 bytes"}}});
  return cases;
}

class MalformedStructures : public testing::TestWithParam<size_t> {};

TEST_P(MalformedStructures, HostSeesTheExpectedFailureAndNothingElse) { runModuleCase(moduleCases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cases, MalformedStructures, testing::Range<size_t>(0, moduleCases().size()),
                         [](const testing::TestParamInfo<size_t>& param) {
  std::string name = moduleCases().at(param.param).name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// ---------------------------------------------------------------------------------------------
// Reader-level cases: structures that libhdf5 does not write, built byte by byte.

// What a call threw, by kind: "MalformedFileError", "out_of_range", "runtime_error" or "none".
template <typename Call>
std::string thrownBy(Call&& call) {
  try {
    call();
  } catch (const MalformedFileError& error) {
    return std::string("MalformedFileError: ") + error.what();
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range: ") + error.what();
  } catch (const std::runtime_error& error) {
    return std::string("runtime_error: ") + error.what();
  }
  return "none";
}

// A fractal heap (HDF5 file format, "Fractal Heap") of width 4, blocks of 512 bytes, 32-bit
// offsets, whose root indirect block of 4 rows has 2 rows of direct blocks; the entry of row 3
// (an indirect block) points back at the root. Offset 8192 lies in row 3.
constexpr uint64_t kHeapHeader = 0;
constexpr uint64_t kRootIndirectBlock = 256;
constexpr uint64_t kIndirectEntries = 4 + 1 + 8 + 4;  // signature, version, heap header address, block offset

fixture::ByteImage selfContainingHeap() {
  fixture::ByteImage image;
  image.putBytes(kHeapHeader, "FRHP");
  image.put(kHeapHeader + 110, 4, 2);    // table width
  image.put(kHeapHeader + 112, 512, 8);  // starting block size
  image.put(kHeapHeader + 120, 512, 8);  // maximum direct block size: rows 0 and 1 are direct
  image.put(kHeapHeader + 128, 32, 2);   // maximum heap size in bits
  image.put(kHeapHeader + 132, kRootIndirectBlock, 8);
  image.put(kHeapHeader + 140, 4, 2);  // rows of the root indirect block
  image.resize(kRootIndirectBlock);
  fixture::sealMetadata(image.bytes(), kHeapHeader, 142);
  image.putBytes(kRootIndirectBlock, "FHIB");
  image.put(kRootIndirectBlock + 5, kHeapHeader, 8);
  // 8 direct block entries (rows 0 and 1), then the indirect ones: row 3 column 0 is entry 12.
  for (uint64_t entry = 0; entry < 16; ++entry)
    image.put(kRootIndirectBlock + kIndirectEntries + 8 * entry, 4096 + 512 * entry, 8);
  image.put(kRootIndirectBlock + kIndirectEntries + 8 * 12, kRootIndirectBlock, 8);
  image.resize(4096 + 512 * 16);
  fixture::sealMetadata(image.bytes(), kRootIndirectBlock, kIndirectEntries + 8 * 16);
  // The direct block of offset 600 (row 1, entry 1), without checksum (the header's flags).
  image.putBytes(4096 + 512, "FHDB").put(4096 + 512 + 5, kHeapHeader, 8);
  return image;
}

struct ReaderCase {
  std::string name;
  std::function<std::string()> run;  // the call, as thrownBy reports it
  std::string expected;              // its beginning
};

std::vector<ReaderCase> readerCases() {
  return {
      {"fractal heap indirect block that contains itself",
       [] {
    const fixture::ByteImage image = selfContainingHeap();
    return thrownBy([&] { H5FractalHeap(image.file(), kHeapHeader).getHeapObject(8192); });
       },
       "MalformedFileError: malformed file: fractal heap at 0x0 reaches its indirect block at 0x100 twice"},
      {"fractal heap: the same heap, an offset in a direct row still found",
       [] {
    const fixture::ByteImage image = selfContainingHeap();
    return thrownBy([&] {
      if (H5FractalHeap(image.file(), kHeapHeader).getHeapObject(600).address() != 4096 + 512 + 88)
        throw std::logic_error("offset 600 not in the second direct block");
    });
       },
       "none"},
      {"version-1 object header whose continuation block continues itself",
       [] {
    fixture::ByteImage image;
    image.put(0, 1, 1);   // version 1
    image.put(2, 3, 2);   // three messages
    image.put(8, 24, 4);  // first block: one continuation message
    image.put(16, kContinuationMessage, 2).put(18, 16, 2).put(24, 64, 8).put(32, 24, 8);
    image.put(64, kContinuationMessage, 2).put(66, 16, 2).put(72, 64, 8).put(80, 24, 8);
    return thrownBy([&] { H5ObjectHeader(image.file(), 0); });
       },
       "MalformedFileError: malformed file: object header at 0x0 reaches its block at 0x40 twice"},
      };
}

class MalformedReaderStructures : public testing::TestWithParam<size_t> {};

TEST_P(MalformedReaderStructures, EndWithTheExpectedError) {
  const ReaderCase c = readerCases().at(GetParam());
  SCOPED_TRACE(c.name);
  const isolated::CaseResult result = isolated::runIsolated(c.run);
  ASSERT_TRUE(result.finished()) << result.describe();
  EXPECT_EQ(result.text.substr(0, c.expected.size()), c.expected) << result.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedReaderStructures, testing::Range<size_t>(0, readerCases().size()),
                         [](const testing::TestParamInfo<size_t>& param) {
  std::string name = readerCases().at(param.param).name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
