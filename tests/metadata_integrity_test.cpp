// Metadata integrity through the module: one byte of a checksummed structure changed in a
// series libhdf5 wrote, as the host sees it. Unsealed, the damage is refused (-2 for the frames
// the structure serves, -4 when the header needs it) with a line naming the structure and its
// address, and every other frame is still delivered; resealed (checksum recomputed), the module
// meets what the byte now says and still ends every call cleanly. Also: superblocks after a
// user block, and files shorter than their end-of-file address.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "h5/btree/H5BTreeVersion2.h"
#include "h5/file/FileSpan.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/H5Object.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/heap/H5FractalHeap.h"
#include "h5/names/H5Superblock.h"
#include "h5/names/H5SymbolTableEntry.h"
#include "plugin/SeriesLayout.h"
#include "support/HostRun.h"
#include "support/IsolatedCases.h"
#include "support/MetadataSeal.h"

namespace {

using fixture::Format;

constexpr const char* kFrames = "/entry/data/data";
constexpr const char* kNimages = "/entry/instrument/detector/detectorSpecific/nimages";
constexpr int kFramesPerFile = 150;  // enough one-frame chunks for a version-2 B-tree of depth 1

// The series of a row, written by libhdf5.
enum class SeriesKind {
  BTreeChunks,         // superblock 3; frames in two data files, a version-2 B-tree chunk index and
                       // a frame dataset header with a continuation block
  DenseGroup,          // superblock 3; ten data files, so /entry/data keeps its links in a fractal heap
  Version2,            // master of superblock 2
  Version0,            // master of superblock 0
  Version0Throughout,  // master and data files of superblock 0: symbol-table groups everywhere
  // As BTreeChunks (without attributes), with the other chunk indexes of version-2 headers.
  FixedArrayChunks,
  ExtensibleArrayChunks,
  BTreeV1Chunks,  // data files of superblock 2
};

fixture::SeriesOptions seriesOptions(SeriesKind kind) {
  fixture::SeriesOptions s;
  s.nx = 4, s.ny = 2, s.filter = fixture::Filter::None;
  s.format = s.dataFormat = Format::Latest;
  s.frames = 2 * kFramesPerFile, s.framesPerFile = kFramesPerFile;
  s.frameStorage.maxDims = {-1, -1, 4};
  if (kind == SeriesKind::DenseGroup) s.frames = 10, s.framesPerFile = 1, s.frameStorage.maxDims = {};
  if (kind == SeriesKind::Version2) s.format = Format::V108, s.frames = 4, s.framesPerFile = 2;
  if (kind == SeriesKind::Version0) s.format = Format::Earliest, s.frames = 4, s.framesPerFile = 2;
  if (kind == SeriesKind::Version0Throughout)
    s.format = s.dataFormat = Format::Earliest, s.frames = 4, s.framesPerFile = 2;
  if (kind == SeriesKind::FixedArrayChunks) s.frameStorage.maxDims = {};
  if (kind == SeriesKind::ExtensibleArrayChunks) s.frameStorage.maxDims = {-1, 2, 4};
  if (kind == SeriesKind::BTreeV1Chunks) s.dataFormat = Format::V108, s.frameStorage.maxDims = {};
  return s;
}

// Small attributes on the frame dataset, more than its first header chunk holds.
void addAttributes(const std::string& file, const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, fapl);
  ASSERT_GE(f, 0) << file;
  const hid_t object = H5Oopen(f, path.c_str(), H5P_DEFAULT);
  const hsize_t length = 100;
  const hid_t space = H5Screate_simple(1, &length, nullptr);
  const std::vector<unsigned char> bytes(length, 7);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "attribute_" + std::to_string(i);
    const hid_t attribute = H5Acreate2(object, name.c_str(), H5T_STD_U8LE, space, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(H5Awrite(attribute, H5T_NATIVE_UCHAR, bytes.data()), 0);
    H5Aclose(attribute);
  }
  H5Sclose(space);
  H5Oclose(object);
  H5Fclose(f);
  H5Pclose(fapl);
}

struct Series {
  fixture::TempDir dir;
  fixture::SeriesOptions options;
  fixture::WrittenSeries written;
  std::vector<std::vector<int32_t>> trueFrames;  // frame n at n - 1, as libhdf5 reads it

  explicit Series(SeriesKind kind, uint64_t userBlock = 0) : options(seriesOptions(kind)) {
    options.userBlock = userBlock;
    written = fixture::writeSeries(dir.path(), options);
    if (kind == SeriesKind::BTreeChunks) addAttributes(written.dataFiles.at(1), kFrames);
    trueFrames = framesAsLibhdf5Reads();
  }
  // Every frame as libhdf5 reads it through the master's links now, masked as the host sees it.
  std::vector<std::vector<int32_t>> framesAsLibhdf5Reads() const {
    const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
    std::vector<std::vector<int32_t>> frames;
    for (int frame = 0; frame < options.frames; ++frame) {
      const auto raw = fixture::readFrameWithLibhdf5(
          written.master, zorbel::series::frameDatasetPath(static_cast<uint64_t>(frame / options.framesPerFile + 1)),
          static_cast<uint64_t>(frame % options.framesPerFile));
      frames.push_back(endtoend::expectedFrame(raw, 2, mask));
    }
    return frames;
  }
};

// A file's bytes and the reader's own views of them, to find structures by.
struct MappedFile {
  explicit MappedFile(const std::string& name) : path(name), bytes(fixture::readFileBytes(name)) {}
  FileSpan span() const { return FileSpan(bytes.data(), bytes.size()); }
  H5ObjectHeader header(const std::string& object) const {
    return H5Superblock(span()).resolve(H5Path(object)).objectHeader;
  }
  std::string path;
  std::vector<char> bytes;
};

std::optional<H5HeaderMessage> firstMessage(const H5ObjectHeader& header, uint16_t type) {
  for (int i = 0; i < header.numberOfMessages(); ++i)
    if (header.headerMessage(i).type == type) return header.headerMessage(i);
  return std::nullopt;
}

// What a row damages and what the host must then see.
struct Target {
  uint64_t byte = 0;                               // its position in the file
  std::function<void(std::vector<char>&)> reseal;  // empty: nothing checksummed changed
  std::string line;                                // in the error output when refused
  int32_t headerFlag = 0;                          // unsealed
  std::set<int32_t> refusedFrames;                 // unsealed: -2, all others delivered
  bool resealedRefusedAlike = false;               // a signature: refused sealed or not
  bool resealedDeliversAll = false;                // a field the reader does not use
};

std::set<int32_t> framesOfSecondDataFile() {
  std::set<int32_t> frames;
  for (int32_t n = kFramesPerFile + 1; n <= 2 * kFramesPerFile; ++n) frames.insert(n);
  return frames;
}

std::string at(std::string_view structure, uint64_t address) { return std::string(structure) + " at " + hex(address); }

struct ChunkTree {
  H5BTreeVersion2 tree;
  H5BTreeVersion2::Node root, firstLeaf;
};

ChunkTree chunkTree(const MappedFile& file) {
  const auto layout = firstMessage(file.header(kFrames), H5ObjectHeader::kDataLayoutType);
  if (!layout) throw std::logic_error("no layout message");
  ChunkTree t{H5BTreeVersion2(file.span(), H5DataLayoutMsg(layout->object).chunkIndexAddress()), {}, {}};
  t.root = t.tree.getRootNode();
  if (t.tree.depth() != 1) throw std::logic_error("chunk B-tree of depth " + std::to_string(t.tree.depth()));
  t.firstLeaf = t.tree.getChildNode(t.root, 0);
  return t;
}

// The frames whose chunk records lie in a leaf of the second data file: its first scaled
// offset (the frame index in the file) is the third 8-byte word from a record's end.
std::set<int32_t> framesIn(const ChunkTree& t, const H5BTreeVersion2::Node& leaf) {
  std::set<int32_t> frames;
  for (uint64_t j = 0; j < leaf.numberOfRecords; ++j) {
    const H5Object record(t.tree.file(), t.tree.recordAddress(leaf, j));
    frames.insert(static_cast<int32_t>(record.readIntegerAt(t.tree.recordSize() - 24, 8)) + kFramesPerFile + 1);
  }
  return frames;
}

uint64_t leafCheckedLength(const ChunkTree& t) { return 6 + t.firstLeaf.numberOfRecords * t.tree.recordSize(); }

std::function<void(std::vector<char>&)> sealing(uint64_t start, uint64_t checked) {
  return [=](std::vector<char>& bytes) { fixture::sealMetadata(bytes, start, checked); };
}

std::function<void(std::vector<char>&)> headerSealing(uint64_t address) {
  return [=](std::vector<char>& bytes) { fixture::sealObjectHeader(bytes, address); };
}

Target objectHeaderTarget(const MappedFile& file, const std::string& object, int32_t headerFlag,
                          std::set<int32_t> frames) {
  const uint64_t address = file.header(object).address();
  const uint64_t checked = fixture::objectHeaderCheckedLength(file.bytes, address);
  return {address + checked - 1, headerSealing(address), at("object header", address) + " has checksum", headerFlag,
          std::move(frames)};
}

// A byte of the end-of-file address of a superblock of version 2 or 3: checked by the
// checksum over its first 44 bytes, and otherwise not refused, so that resealed, all is read.
Target superblockTarget(int32_t headerFlag, std::set<int32_t> frames) {
  Target target{28, sealing(0, 44), "superblock at 0x0 has checksum", headerFlag, std::move(frames)};
  target.resealedDeliversAll = headerFlag == 0;
  return target;
}

// The frame dataset's chunk index, as its layout message names it: version 3 (a version-1
// B-tree) or version 4 with its index type (3 fixed array, 4 extensible array).
Target withChunkIndex(const MappedFile& f, uint8_t layoutVersion, uint8_t indexType, Target target) {
  const auto layout = firstMessage(f.header(kFrames), H5ObjectHeader::kDataLayoutType);
  if (!layout) throw std::logic_error("no layout message");
  const H5DataLayoutMsg message(layout->object);
  if (message.version() != layoutVersion || (layoutVersion == 4 && message.chunkIndexingType() != indexType))
    throw std::logic_error("the frames use another chunk index");
  return target;
}

struct Row {
  std::string name;
  SeriesKind kind;
  bool inMaster;  // else in the second data file (the header reads the first one's frame dataset)
  std::function<Target(const MappedFile&)> locate;
};

std::vector<Row> rows() {
  using K = SeriesKind;
  return {
      {"frame dataset object header", K::BTreeChunks, false,
       [](const MappedFile& f) { return objectHeaderTarget(f, kFrames, 0, framesOfSecondDataFile()); }},
      {"frame dataset object header, fixed array index", K::FixedArrayChunks, false,
       [](const MappedFile& f) {
    return withChunkIndex(f, 4, 3, objectHeaderTarget(f, kFrames, 0, framesOfSecondDataFile()));
       }},
      {"frame dataset object header, extensible array index", K::ExtensibleArrayChunks, false,
       [](const MappedFile& f) {
    return withChunkIndex(f, 4, 4, objectHeaderTarget(f, kFrames, 0, framesOfSecondDataFile()));
       }},
      {"frame dataset object header, version-1 B-tree index", K::BTreeV1Chunks, false,
       [](const MappedFile& f) {
    return withChunkIndex(f, 3, 0, objectHeaderTarget(f, kFrames, 0, framesOfSecondDataFile()));
       }},
      {"superblock version 2 of a data file", K::BTreeV1Chunks, false,
       [](const MappedFile&) { return superblockTarget(0, framesOfSecondDataFile()); }},
      {"frame dataset continuation block", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const auto continuation = firstMessage(f.header(kFrames), H5ObjectHeader::kContinuationType);
    if (!continuation) throw std::logic_error("the frame dataset header has no continuation block");
    const uint64_t block = continuation->object.readIntegerAt(0, 8);
    const uint64_t length = continuation->object.readIntegerAt(8, 8);
    return Target{block + 4, sealing(block, length - 4), at("object header continuation block", block), 0,
                  framesOfSecondDataFile()};
       }},
      {"version-2 B-tree header", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const ChunkTree t = chunkTree(f);
    // The split percent, which the reader does not use.
    Target target{t.tree.address() + 14, sealing(t.tree.address(), 34), at("version-2 B-tree", t.tree.address()), 0,
                  framesOfSecondDataFile()};
    target.resealedDeliversAll = true;
    return target;
       }},
      {"version-2 B-tree internal node", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const ChunkTree t = chunkTree(f);
    const uint64_t pointers = (t.root.numberOfRecords + 1) * t.tree.getSizeOfChildPointerMultiplet(1);
    return Target{t.tree.recordAddress(t.root, 0),
                  sealing(t.root.address(), 6 + t.root.numberOfRecords * t.tree.recordSize() + pointers),
                  at("version-2 B-tree node", t.root.address()), 0, framesOfSecondDataFile()};
       }},
      {"version-2 B-tree leaf", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const ChunkTree t = chunkTree(f);
    return Target{t.tree.recordAddress(t.firstLeaf, 0), sealing(t.firstLeaf.address(), leafCheckedLength(t)),
                  at("version-2 B-tree node", t.firstLeaf.address()), 0, framesIn(t, t.firstLeaf)};
       }},
      {"version-2 B-tree leaf signature", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const ChunkTree t = chunkTree(f);
    Target target{t.firstLeaf.address() + 3, sealing(t.firstLeaf.address(), leafCheckedLength(t)),
                  "no version-2 B-tree node (signature BTLF) at " + hex(t.firstLeaf.address()), 0,
                  framesIn(t, t.firstLeaf)};
    target.resealedRefusedAlike = true;
    return target;
       }},
      {"version-2 B-tree leaf after its checksum (nothing checksummed)", K::BTreeChunks, false,
       [](const MappedFile& f) {
    const ChunkTree t = chunkTree(f);
    if (leafCheckedLength(t) + 4 >= t.tree.nodeSize()) throw std::logic_error("the first leaf is full");
    return Target{t.firstLeaf.address() + t.tree.nodeSize() - 1, {}, "", 0, {}};
       }},
      {"superblock version 3 of a data file", K::BTreeChunks, false,
       [](const MappedFile&) { return superblockTarget(0, framesOfSecondDataFile()); }},
      {"superblock version 3 of the master", K::BTreeChunks, true,
       [](const MappedFile&) { return superblockTarget(-4, {}); }},
      {"object header of nimages", K::BTreeChunks, true,
       [](const MappedFile& f) { return objectHeaderTarget(f, kNimages, -4, {}); }},
      {"superblock version 2 of the master", K::Version2, true,
       [](const MappedFile&) { return superblockTarget(-4, {}); }},
      {"superblock version 0: free-space version", K::Version0, true,
       [](const MappedFile&) {
    return Target{9, {}, "superblock free-space storage version 255 not supported.", -4, {}};
       }},
      {"superblock version 0: base address", K::Version0, true,
       [](const MappedFile&) {
    // Read as libhdf5 reads it: from the superblock's position, with a warning.
    return Target{24, {}, "ZORBEL WARNING: superblock at 0x0 has base address 0xff", 0, {}};
       }},
      {"dense group's fractal heap direct block", K::DenseGroup, true,
       [](const MappedFile& f) {
    const auto info = firstMessage(f.header("/entry/data"), H5ObjectHeader::kLinkInfoType);
    if (!info) throw std::logic_error("/entry/data keeps no dense links");
    const H5FractalHeap heap(f.span(), H5LinkInfoMsg(info->object).getFractalHeapAddress());
    if (!heap.directBlocksChecksummed()) throw std::logic_error("direct blocks without checksums");
    // The first direct block: the root, or the first entry of the root indirect block
    // (after its signature, version, heap address and block offset).
    const uint64_t block =
        heap.getRootRows() == 0
            ? heap.getRootBlockAddress()
            : H5Object(f.span(), heap.getRootBlockAddress()).readIntegerAt(13 + heap.getBlockOffsetSize(), 8);
    const uint64_t size = heap.getStartingBlockSize();
    const uint64_t checksum = 13 + heap.getBlockOffsetSize();
    // The header reads the first frame dataset's shape through the group.
    return Target{block + size / 2,
                  [=](std::vector<char>& bytes) { fixture::sealDirectBlock(bytes, block, checksum, size); },
                  at("fractal heap direct block", block) + " has checksum",
                  -4,
                  {}};
       }},
      {"dense group's fractal heap header", K::DenseGroup, true,
       [](const MappedFile& f) {
    const auto info = firstMessage(f.header("/entry/data"), H5ObjectHeader::kLinkInfoType);
    if (!info) throw std::logic_error("/entry/data keeps no dense links");
    const uint64_t heap = H5LinkInfoMsg(info->object).getFractalHeapAddress();
    // The amount of managed space allocated, which the reader does not use.
    Target target{heap + 62, sealing(heap, 142), at("fractal heap", heap) + " has checksum", -4, {}};
    target.resealedDeliversAll = true;
    return target;
       }},
      };
}

// Runs the host's calls on the series and returns what differs from the expectation.
std::string verdict(const Series& s, int32_t headerFlag, const std::set<int32_t>& refused, const std::string& line,
                    bool anyOutcome) {
  const hostrun::HostRun run =
      hostrun::runHostSequence(endtoend::module(), s.written.master, hostrun::framesOneTo(s.options.frames));
  std::string problem;
  if (!run.brokenPromises.empty()) problem += "broken promise: " + run.brokenPromises.front() + "; ";
  if (run.openFlag != 0) problem += "open failed; ";
  if (anyOutcome) {
    if (run.header.error != 0 && run.header.error != -4)
      problem += "header flag " + std::to_string(run.header.error) + "; ";
    for (const auto& frame : run.frames)
      if (frame.flag != 0 && frame.flag != -2)
        problem += "frame " + std::to_string(frame.number) + " flag " + std::to_string(frame.flag) + "; ";
    return problem;
  }
  if (run.header.error != headerFlag)
    problem += "header flag " + std::to_string(run.header.error) + ", expected " + std::to_string(headerFlag) + "; ";
  for (const auto& frame : run.frames) {
    const bool isRefused = refused.count(frame.number) != 0;
    if (frame.flag != (isRefused ? -2 : 0))
      problem += "frame " + std::to_string(frame.number) + " flag " + std::to_string(frame.flag) + "; ";
    else if (!isRefused && frame.pixels != s.trueFrames.at(static_cast<size_t>(frame.number - 1)))
      problem += "frame " + std::to_string(frame.number) + " differs from libhdf5; ";
  }
  if (!line.empty() && run.errorOutput.find(line) == std::string::npos) problem += "no line naming \"" + line + "\"; ";
  return problem.empty() ? "" : problem + "standard error:\n" + run.errorOutput;
}

class DamagedMetadata : public testing::TestWithParam<size_t> {};

TEST_P(DamagedMetadata, RefusedUnsealedAndReadCleanlyResealed) {
  const Row row = rows().at(GetParam());
  for (const bool resealed : {false, true}) {
    SCOPED_TRACE(resealed ? "resealed" : "unsealed");
    Series s(row.kind);
    const std::string file = row.inMaster ? s.written.master : s.written.dataFiles.at(1);
    MappedFile mapped(file);
    const Target target = row.locate(mapped);
    if (resealed && !target.reseal) continue;  // nothing checksummed to reseal
    mapped.bytes.at(target.byte) = static_cast<char>(mapped.bytes.at(target.byte) ^ 0xff);
    if (resealed) target.reseal(mapped.bytes);
    fixture::writeFileBytes(file, mapped.bytes);
    if (!resealed || target.resealedRefusedAlike) {
      EXPECT_EQ(verdict(s, target.headerFlag, target.refusedFrames, target.line, false), "");
    } else if (target.resealedDeliversAll) {
      EXPECT_EQ(verdict(s, 0, {}, "", false), "");
    } else {
      EXPECT_EQ(verdict(s, 0, {}, "", true), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedMetadata, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& param) {
  std::string name = rows().at(param.param).name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// Master and data files after a user block: the superblock is found where libhdf5 puts it,
// and every address counts from it.
TEST(UserBlock, FramesEqualLibhdf5) {
  for (const uint64_t userBlock : {uint64_t{512}, uint64_t{4096}}) {
    for (const SeriesKind kind : {SeriesKind::Version0, SeriesKind::BTreeChunks}) {
      SCOPED_TRACE(std::to_string(userBlock) + (kind == SeriesKind::Version0 ? " superblock 0" : " superblock 3"));
      const Series s(kind, userBlock);
      const MappedFile master(s.written.master);
      EXPECT_EQ(H5Superblock(master.span()).positionInFile(), userBlock);
      EXPECT_EQ(verdict(s, 0, {}, "", false), "");
    }
  }
}

// A byte of the user block is no metadata: nothing changes.
TEST(UserBlock, ItsBytesAreNotChecked) {
  const Series s(SeriesKind::Version2, 512);
  for (const std::string& file : {s.written.master, s.written.dataFiles.at(0)}) {
    std::vector<char> bytes = fixture::readFileBytes(file);
    bytes.at(100) = static_cast<char>(0x5a);
    fixture::writeFileBytes(file, bytes);
  }
  EXPECT_EQ(verdict(s, 0, {}, "", false), "");
}

// A file cut short of its end-of-file address still delivers the frames inside it, and says
// that it is truncated.
TEST(EndOfFile, TruncatedFilesSayWhatTheyAre) {
  const Series s(SeriesKind::Version2);
  const std::string lastFile = s.written.dataFiles.back();
  std::vector<char> bytes = fixture::readFileBytes(lastFile);
  EXPECT_FALSE(H5Superblock(FileSpan(bytes.data(), bytes.size())).truncated());
  bytes.push_back('\0');
  EXPECT_FALSE(H5Superblock(FileSpan(bytes.data(), bytes.size())).truncated()) << "longer is not truncated";
  bytes.resize(bytes.size() - 2);
  EXPECT_TRUE(H5Superblock(FileSpan(bytes.data(), bytes.size())).truncated());
}

// ---- Hints never beat the format ----

// The symbol table entries on path that cache a group's symbol table (cache type 1), the
// root group's entry in the superblock first; found through the groups' own messages.
std::vector<uint64_t> cachedEntriesOnPath(const MappedFile& f, const std::string& path) {
  constexpr uint64_t kRootEntry = 56;  // in a version-0 superblock
  std::vector<uint64_t> cached;
  H5SymbolTableEntry entry(f.span(), kRootEntry);
  for (const std::string& component : H5Path(path)) {
    if (entry.cacheType() == H5SymbolTableEntry::kGroupCached) cached.push_back(entry.address());
    const auto table = firstMessage(entry.objectHeader(), H5ObjectHeader::kSymbolTableType);
    if (!table) break;  // a group converted to link messages holds no entries
    const H5SymbolTableMsg message(table->object);
    entry = H5SymbolTableEntry::findInSymbolTable(f.span(), message.getAddressOfBTree(), message.getAddressOfHeap(),
                                                  component);
  }
  return cached;
}

// The scratch-pad table: the cached B-tree and local heap addresses of every cached entry on
// the paths the host reads (the frames through the master, the mask, nimages), set to 0, past
// the end of the file and to all ones, in superblock-0 master and data files. libhdf5 walks
// groups by their symbol table messages; the frames must arrive exactly as it reads them.
TEST(ScratchPad, DamagedCachesChangeNothing) {
  Series s(SeriesKind::Version0Throughout);
  struct Place {
    std::string file;
    std::vector<std::string> paths;
  };
  const std::vector<Place> places = {
      {s.written.master,
       {zorbel::series::frameDatasetPath(1), "/entry/instrument/detector/detectorSpecific/pixel_mask", kNimages}},
      {s.written.dataFiles.at(0), {kFrames}},
  };
  constexpr uint64_t kBTreeField = 24, kHeapField = 32;  // scratch-pad fields of an entry
  size_t rows = 0;
  for (const Place& place : places) {
    const MappedFile original(place.file);
    std::set<uint64_t> entries;
    for (const std::string& path : place.paths)
      for (uint64_t entry : cachedEntriesOnPath(original, path)) entries.insert(entry);
    ASSERT_GE(entries.size(), 2u) << place.file << ": the root and a group below it cache their tables";
    for (const uint64_t entry : entries) {
      for (const uint64_t field : {kBTreeField, kHeapField}) {
        for (const uint64_t value : {uint64_t{0}, uint64_t{original.bytes.size()} + 4096, ~uint64_t{0}}) {
          SCOPED_TRACE(place.file + ": entry at " + hex(entry) + (field == kBTreeField ? " B-tree " : " heap ") +
                       hex(value));
          MappedFile damaged = original;
          for (int i = 0; i < 8; ++i)
            damaged.bytes.at(entry + field + static_cast<uint64_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xff);
          fixture::writeFileBytes(place.file, damaged.bytes);
          s.trueFrames = s.framesAsLibhdf5Reads();
          EXPECT_EQ(verdict(s, 0, {}, "", false), "");
          ++rows;
        }
      }
    }
    fixture::writeFileBytes(place.file, original.bytes);
  }
  EXPECT_GE(rows, 24u);
}

// libhdf5's leniency where it is safe: each row changes one field (resealed where it is
// checksummed) of a series that libhdf5 still reads; the host gets the frames libhdf5 reads.
TEST(Leniency, ReadAsLibhdf5Reads) {
  struct Change {
    std::string name;
    SeriesKind kind;
    bool inMaster;
    uint64_t userBlock;
    std::function<void(const MappedFile&, std::vector<char>&)> change;
    std::string line;  // written by the module
  };
  const auto put = [](std::vector<char>& bytes, uint64_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.at(at + static_cast<uint64_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  // Free space at the end, then the base address 8 bytes past the superblock at position.
  const auto moveBase = [&](std::vector<char>& bytes, uint64_t position, int version) {
    constexpr uint64_t kSlack = 4096;
    const uint64_t eofField = position + (version == 0 ? 40 : 28);
    const uint64_t baseField = position + (version == 0 ? 24 : 12);
    uint64_t eof = 0;
    for (int i = 8; i-- > 0;)
      eof = (eof << 8) | static_cast<unsigned char>(bytes.at(eofField + static_cast<uint64_t>(i)));
    bytes.resize(bytes.size() + kSlack, 0);
    put(bytes, eofField, eof + kSlack);
    put(bytes, baseField, position + 8);
    if (version != 0) fixture::sealMetadata(bytes, position, 44);
  };
  const std::vector<Change> changes =
      {
          // A base address past the superblock's position: libhdf5 counts addresses from the
          // position all the same and ends the file that much earlier, so each file first gets
          // free space at its end (a longer file and end-of-file address), as a file that lost
          // objects has.
          {"superblock 0 base address of the master", SeriesKind::Version0Throughout, true, 0,
           [&](const MappedFile&, std::vector<char>& bytes) { moveBase(bytes, 0, 0); },
           "ZORBEL WARNING: superblock at 0x0 has base address 0x8, not its own position"},
          {"superblock 0 base address of a data file", SeriesKind::Version0Throughout, false, 0,
           [&](const MappedFile&, std::vector<char>& bytes) { moveBase(bytes, 0, 0); },
           "ZORBEL WARNING: superblock at 0x0 has base address 0x8"},
          {"superblock 3 base address of a data file, resealed", SeriesKind::BTreeChunks, false, 0,
           [&](const MappedFile&, std::vector<char>& bytes) { moveBase(bytes, 0, 3); },
           "ZORBEL WARNING: superblock at 0x0 has base address 0x8"},
          {"superblock 0 base address after a user block", SeriesKind::Version0Throughout, true, 512,
           [&](const MappedFile&, std::vector<char>& bytes) { moveBase(bytes, 512, 0); },
           "ZORBEL WARNING: superblock at 0x200 has base address 0x208"},
          {"name index address beside an undefined fractal heap (compact links)", SeriesKind::Version2, true, 0,
           [&](const MappedFile& f, std::vector<char>& bytes) {
    const H5ObjectHeader group = f.header("/entry/data");
    const auto info = firstMessage(group, H5ObjectHeader::kLinkInfoType);
    if (!info) throw std::logic_error("/entry/data has no link info message");
    const H5LinkInfoMsg message(info->object);
    if (message.isDense()) throw std::logic_error("/entry/data keeps dense links");
    const uint64_t indexField = info->object.address() + 2 + (message.existsMaximumCreationIndex() ? 8 : 0) + 8;
    put(bytes, indexField, 0x40);
    fixture::sealObjectHeader(bytes, group.address());
           },
           ""},
  };
  for (const Change& row : changes) {
    SCOPED_TRACE(row.name);
    Series s(row.kind, row.userBlock);
    const std::string file = row.inMaster ? s.written.master : s.written.dataFiles.at(1);
    MappedFile mapped(file);
    row.change(mapped, mapped.bytes);
    fixture::writeFileBytes(file, mapped.bytes);
    s.trueFrames = s.framesAsLibhdf5Reads();
    // In a child of its own: the warning is written once per mapping, and a mapping of an
    // earlier row may lie at the same address.
    const isolated::CaseResult result = isolated::runIsolated([&] { return verdict(s, 0, {}, row.line, false); });
    EXPECT_TRUE(result.finished()) << result.describe();
    EXPECT_EQ(result.text, "");
  }
}

}  // namespace
