// Writes the seed corpus of metadata_fuzz with the fixture writer (the real libhdf5):
//
//   make_metadata_corpus OUTPUT_FOLDER
//
// gives OUTPUT_FOLDER/metadata_fuzz/<seed>: small files of every format generation, each seed
// the whole file with a parser and the position of one of its structures in front
// (fuzz/MetadataInput.h). The positions are found with the reader itself. The committed corpus
// under fuzz/corpus/metadata_fuzz/ comes from this program; run it again after changing it and
// commit the result.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/MetadataInput.h"
#include "h5/btree/H5BLinkNode.h"
#include "h5/file/H5File.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/names/ObjectLocator.h"
#include "support/H5Writer.h"

namespace {

namespace fs = std::filesystem;
using namespace fixture;
using fuzzinput::Parser;

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, with byte 37 wrapping from 262 to 6. Seven
// is odd, so 256 consecutive bytes are all different, and the data are the same on every run.
std::vector<char> counting(uint64_t bytes) {
  std::vector<char> data(bytes);
  for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

DatasetOptions storage(Layout layout, std::vector<uint64_t> chunk = {}, std::vector<int64_t> maxDims = {},
                       Filter filter = Filter::None) {
  DatasetOptions options;
  options.layout = layout;
  options.chunk = std::move(chunk);
  options.maxDims = std::move(maxDims);
  options.filter = filter;
  return options;
}

// One file and the objects whose structures become seeds.
struct SeedFile {
  // Names the temporary HDF5 file and starts the name of each seed made from it, so it has to be
  // unique in the table: a second file of the same name could overwrite the first one's seeds.
  std::string name;
  Format format;
  std::function<void(H5Writer&)> write;
  std::vector<std::string> datasets;
  std::vector<std::string> groups;
  // Datasets whose object header messages also become a seed (besides /entry/lz4's).
  std::vector<std::string> headers = {};
};

// A virtual dataset over the first rows of a chunked one in the same file, both with fill values
// set, and a dataset whose chunks were never written.
void virtualAndFill(H5Writer& w) {
  DatasetOptions filled = storage(Layout::Chunked, {1, 6});
  filled.fill = FillValue::Set;
  filled.fillValue = 0x7e57;
  w.dataset("/entry/raw", u16(), {4, 6}, counting(48), filled);
  Selection rows;
  rows.kind = Selection::Hyperslab;
  rows.start = {1, 0};
  // One block per dimension, so the selection is the block itself: rows 1 and 2 of /entry/raw. The
  // target differs only in its start and puts them in rows 0 and 1 of the virtual dataset, whose
  // row 2 is left without a mapping.
  rows.stride = rows.count = {1, 1};
  rows.block = {2, 6};
  Selection target = rows;
  target.start = {0, 0};
  virtualDataset(w, "/entry/virtual", u16(), {3, 6}, {}, {{".", "/entry/raw", {4, 6}, {}, rows, target}}, 9);
  filled.writeData = false;
  filled.fillTime = FillTime::OnAllocation;
  w.dataset("/entry/unwritten", u16(), {4, 6}, {}, filled);
}

std::vector<SeedFile> seedFiles() {
  // Four datasets and two links shared by the three general files. Elements of u16 take two bytes,
  // hence 48 bytes for 4 x 6; /entry/chunked splits them into four chunks of 12 bytes and
  // /entry/lz4 into two of 24 before compression.
  const auto datasets = [](H5Writer& w) {
    w.dataset("/entry/chunked", u16(), {4, 6}, counting(48), storage(Layout::Chunked, {1, 6}));
    w.dataset("/entry/lz4", u16(), {4, 6}, counting(48), storage(Layout::Chunked, {2, 6}, {}, Filter::Lz4));
    w.dataset("/entry/contiguous", u8(), {5, 3}, counting(15));
    w.dataset("/entry/compact", u8(), {2, 3}, counting(6), storage(Layout::Compact));
    w.softLink("/entry/soft", "/entry/chunked");
    w.externalLink("/entry/external", "data_000001.h5", "/entry/data/data");
  };
  GroupOptions dense;
  dense.linkPhaseChange = std::make_pair(0u, 0u);
  return {
      {"Earliest",
       Format::Earliest,
       datasets,
       {"/entry/chunked", "/entry/lz4", "/entry/contiguous", "/entry/compact"},
       {"/", "/entry"}},
      {"V108",
       Format::V108,
       datasets,
       {"/entry/chunked", "/entry/lz4", "/entry/contiguous", "/entry/compact"},
       {"/entry"}},
      {"Latest",
       Format::Latest,
       [&](H5Writer& w) {
    datasets(w);
    // The library picks the chunk index from the dataset's limits: one unlimited dimension (-1)
    // gives an extensible array, here with 300 one-byte chunks to index.
    w.dataset("/entry/extensible", u8(), {300, 1}, counting(300), storage(Layout::Chunked, {1, 1}, {-1, 1}));
    w.dataset("/entry/extensible_lz4", u16(), {6, 8}, counting(96),
              storage(Layout::Chunked, {1, 8}, {-1, 8}, Filter::Lz4));
    // Two unlimited dimensions give a version 2 B-tree, here with a record for each of the 144
    // chunks.
    w.dataset("/entry/btree", u8(), {12, 12}, counting(144), storage(Layout::Chunked, {1, 1}, {-1, -1}));
    w.dataset("/entry/btree_lz4", u16(), {4, 8}, counting(64), storage(Layout::Chunked, {1, 8}, {-1, -1}, Filter::Lz4));
    // A chunk as large as the fixed-size dataset gives the single chunk index, which has no
    // structure of its own and so no index seed.
    w.dataset("/entry/single", u16(), {2, 6}, counting(24), storage(Layout::Chunked, {2, 6}));
    DatasetOptions implicit = storage(Layout::Chunked, {1, 6});
    // Early allocation without a filter and with fixed dimensions gives the implicit index: the
    // chunks lie one after another and are found by arithmetic.
    implicit.allocation = Allocation::Early;
    w.dataset("/entry/implicit", u16(), {3, 6}, counting(36), implicit);
    w.group("/dense", dense);
    for (int i = 0; i < 20; ++i) w.softLink("/dense/link_" + std::to_string(i), "/entry/chunked");
    w.attributes("/entry/chunked", 12, 24);
       },
       {"/entry/chunked", "/entry/lz4", "/entry/contiguous", "/entry/compact", "/entry/extensible",
        "/entry/extensible_lz4", "/entry/btree", "/entry/btree_lz4", "/entry/single", "/entry/implicit"},
       {"/entry", "/dense"}},
      {"Latest_paged",
       Format::Latest,
       [](H5Writer& w) { w.dataset("/elements", u8(), {1100}, counting(1100), storage(Layout::Chunked, {1})); },
       {"/elements"},
       {}},
      {"Earliest_virtual_fill",
       Format::Earliest,
       virtualAndFill,
       {"/entry/raw", "/entry/unwritten"},
       {},
       {"/entry/virtual", "/entry/raw", "/entry/unwritten"}},
      {"Latest_virtual_fill",
       Format::Latest,
       virtualAndFill,
       {"/entry/raw", "/entry/unwritten"},
       {},
       {"/entry/virtual", "/entry/raw", "/entry/unwritten"}},
      };
}

void writeSeed(const fs::path& folder, const std::string& name, Parser parser, uint64_t position,
               const std::vector<char>& image) {
  // The position is packed as 32 bits; without the check the cast below would turn 4294967296 into
  // 0 and the seed would point at the wrong structure.
  if (position > UINT32_MAX) throw std::runtime_error(name + ": position beyond 32 bits");
  const std::vector<uint8_t> input = fuzzinput::packMetadata(parser, static_cast<uint32_t>(position), image);
  const fs::path path = folder / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // covers all three steps.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  std::printf("%-60s %6zu bytes\n", path.c_str(), input.size());
}

// For example, Earliest with /entry/lz4 and chunks gives Earliest_entry_lz4_chunks, and with / and
// header it gives Earliest_root_header. Slashes must go because the result is a single file name
// in the seed folder.
std::string seedName(const SeedFile& file, const std::string& object, const char* what) {
  std::string name = file.name + (object == "/" ? "_root" : object);
  for (char& c : name)
    if (c == '/') c = '_';
  return name + "_" + what;
}

void writeSeeds(const fs::path& out) {
  const fs::path folder = out / "metadata_fuzz";
  fs::create_directories(folder);
  for (const SeedFile& seed : seedFiles()) {
    TempDir dir;
    const std::string path = dir.file(seed.name + ".h5");
    {
      H5Writer writer(path, seed.format);
      seed.write(writer);
      writer.close();
    }
    // Read after the writer is closed, so these are the bytes of the finished file. The reader
    // opens the same path, and the addresses it reports serve as positions in image.
    const std::vector<char> image = readFileBytes(path);
    const H5File file(path);
    const ObjectLocator locator;
    for (const std::string& object : seed.datasets) {
      const H5ObjectHeader header = locator.locate(file, object).header;
      // Every message kind of a dataset header is in the filtered one.
      if (object == "/entry/lz4")
        writeSeed(folder, seedName(seed, object, "header"), Parser::ObjectHeaderMessages, header.address(), image);
      writeSeed(folder, seedName(seed, object, "chunks"), Parser::ChunkLookup, header.address(), image);
      for (int i = 0; i < header.numberOfMessages(); ++i) {
        const H5HeaderMessage message = header.headerMessage(i);
        if (message.type != H5ObjectHeader::kDataLayoutType) continue;
        const H5DataLayoutMsg layout(message.object, message.size);
        // Version 4 layouts are the ones that name an index type; for older ones the chunks seed
        // already reaches the version 1 B-tree.
        if (!layout.isChunked() || layout.version() != 4) continue;
        const uint8_t index = layout.chunkIndexingType();
        // ChunkLookup stands here for an index without a parser of its own, such as the single
        // chunk and implicit ones, and the test below then writes no seed.
        const Parser parser = index == H5DataLayoutMsg::kFixedArrayIndex        ? Parser::FixedArray
                              : index == H5DataLayoutMsg::kExtensibleArrayIndex ? Parser::ExtensibleArray
                              : index == H5DataLayoutMsg::kBTreeV2Index         ? Parser::BTreeVersion2
                                                                                : Parser::ChunkLookup;
        // A dataset whose chunks were never written has no index yet.
        if (parser != Parser::ChunkLookup && layout.chunkIndexAddress() != kUndefinedAddress)
          writeSeed(folder, seedName(seed, object, "index"), parser, layout.chunkIndexAddress(), image);
      }
    }
    for (const std::string& object : seed.headers)
      writeSeed(folder, seedName(seed, object, "header"), Parser::ObjectHeaderMessages,
                locator.locate(file, object).header.address(), image);
    for (const std::string& group : seed.groups) {
      const H5ObjectHeader header = locator.locate(file, group).header;
      writeSeed(folder, seedName(seed, group, "header"), Parser::ObjectHeaderMessages, header.address(), image);
      // Same position as the header seed, with another parser: the target searches the group by
      // name instead of reading each message.
      writeSeed(folder, seedName(seed, group, "lookup"), Parser::GroupLookup, header.address(), image);
      for (int i = 0; i < header.numberOfMessages(); ++i) {
        const H5HeaderMessage message = header.headerMessage(i);
        if (message.type == H5ObjectHeader::kLinkInfoType) {
          const H5LinkInfoMsg info(message.object);
          if (info.getFractalHeapAddress() == kUndefinedAddress) continue;
          writeSeed(folder, seedName(seed, group, "fractal_heap"), Parser::FractalHeap, info.getFractalHeapAddress(),
                    image);
          writeSeed(folder, seedName(seed, group, "name_index"), Parser::BTreeVersion2, info.getBTreeAddress(), image);
        }
        // Groups of the older format: names in a local heap, entries in symbol table nodes under a
        // version 1 B-tree.
        if (message.type == H5ObjectHeader::kSymbolTableType) {
          const H5SymbolTableMsg table(message.object);
          writeSeed(folder, seedName(seed, group, "local_heap"), Parser::LocalHeap, table.getAddressOfHeap(), image);
          const H5BLinkNode node(file.extent(), table.getAddressOfBTree());
          // Only a leaf's children are symbol table nodes; higher up they are further B-tree
          // nodes. An empty tree has no child 0 to take.
          if (node.nodeLevel() == 0 && node.entriesUsed() > 0)
            writeSeed(folder, seedName(seed, group, "symbol_table_node"), Parser::SymbolTableNode,
                      node.groupChildAddress(0), image);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    writeSeeds(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_metadata_corpus: %s\n", error.what());
    return 1;
  }
  return 0;
}
