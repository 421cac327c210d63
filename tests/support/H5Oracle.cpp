// The oracle: what the real libhdf5 (with the real filter plugins) reads from a file.
#include "H5Handle.h"
#include "H5Writer.h"

#include <stdexcept>

namespace fixture {

using detail::check;
using detail::checked;
using detail::Hid;
using detail::Libhdf5Lock;
using detail::where;

namespace {

Hid openFile(const std::string& file) {
  return checked(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "H5Fopen", file);
}

Hid openDataset(const Hid& file, const std::string& path, const std::string& place) {
  return checked(H5Dopen2(file.get(), path.c_str(), H5P_DEFAULT), H5Dclose, "H5Dopen2", place);
}

// Describes the dataset's type as stored, so a big-endian unsigned 16-bit dataset gives Integer,
// size 2, isSigned false, bigEndian true. Classes other than integer and float throw, as do sizes
// that standardType could not map.
ElementType storedType(hid_t dataset, const std::string& place) {
  Hid type = checked(H5Dget_type(dataset), H5Tclose, "H5Dget_type", place);
  ElementType element;
  element.size = static_cast<int>(H5Tget_size(type.get()));
  switch (H5Tget_class(type.get())) {
    case H5T_INTEGER: {
      const H5T_sign_t sign = H5Tget_sign(type.get());
      if (sign < 0) detail::throwLibhdf5Error("H5Tget_sign", place);
      element.cls = ElementType::Integer;
      element.isSigned = sign == H5T_SGN_2;
      break;
    }
    case H5T_FLOAT:
      element.cls = ElementType::Float;
      // Floats are reported as signed so that the field has a defined value; standardType does not
      // look at it for them.
      element.isSigned = true;
      break;
    default: throw std::runtime_error("dataset type is neither integer nor floating point: " + place);
  }
  // Called for its exception alone: an odd size, such as a 3-byte integer, stops here with a clear
  // message instead of failing later in a read.
  detail::standardTypeSize(element);
  element.bigEndian = H5Tget_order(type.get()) == H5T_ORDER_BE;
  return element;
}

// Current dimensions of a dataspace, empty for a scalar. When maxDims is given it is replaced by
// the maximum dimensions, with -1 for an unlimited one, the same convention
// DatasetOptions::maxDims uses when writing.
std::vector<uint64_t> extent(hid_t space, const std::string& place, std::vector<int64_t>* maxDims = nullptr) {
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) detail::throwLibhdf5Error("H5Sget_simple_extent_ndims", place);
  std::vector<hsize_t> dims(rank), maximum(rank);
  if (H5Sget_simple_extent_dims(space, dims.data(), maximum.data()) < 0)
    detail::throwLibhdf5Error("H5Sget_simple_extent_dims", place);
  if (maxDims != nullptr) {
    maxDims->clear();
    for (hsize_t m : maximum) maxDims->push_back(m == H5S_UNLIMITED ? -1 : static_cast<int64_t>(m));
  }
  return std::vector<uint64_t>(dims.begin(), dims.end());
}

ChunkIndex chunkIndexOf(H5D_chunk_index_t index, const std::string& place) {
  switch (index) {
    case H5D_CHUNK_IDX_BTREE: return ChunkIndex::BtreeV1;
    case H5D_CHUNK_IDX_SINGLE: return ChunkIndex::Single;
    // libhdf5 calls it NONE because no index is stored: the chunks lie one after another and their
    // addresses are computed.
    case H5D_CHUNK_IDX_NONE: return ChunkIndex::Implicit;
    case H5D_CHUNK_IDX_FARRAY: return ChunkIndex::FixedArray;
    case H5D_CHUNK_IDX_EARRAY: return ChunkIndex::ExtensibleArray;
    case H5D_CHUNK_IDX_BT2: return ChunkIndex::BtreeV2;
    default: break;
  }
  throw std::runtime_error("unknown chunk index type " + std::to_string(static_cast<int>(index)) + " for " + place);
}

}  // namespace

const char* chunkIndexName(ChunkIndex index) {
  switch (index) {
    case ChunkIndex::BtreeV1: return "BtreeV1";
    case ChunkIndex::Single: return "Single";
    case ChunkIndex::Implicit: return "Implicit";
    case ChunkIndex::FixedArray: return "FixedArray";
    case ChunkIndex::ExtensibleArray: return "ExtensibleArray";
    case ChunkIndex::BtreeV2: return "BtreeV2";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when an enumerator is added without a name.
  return "?";
}

// Reads the whole dataset through libhdf5's filters and type conversion. The bytes come back in
// row-major order and little-endian even when the file stores big-endian, because standardType is
// the memory type: a 2 x 3 dataset of 16-bit integers gives 12 bytes.
DatasetBytes readWithLibhdf5(const std::string& file, const std::string& path) {
  Libhdf5Lock lock;
  const std::string place = where(file, path);
  Hid opened = openFile(file);
  Hid dataset = openDataset(opened, path, place);
  const ElementType type = storedType(dataset.get(), place);
  Hid space = checked(H5Dget_space(dataset.get()), H5Sclose, "H5Dget_space", place);
  DatasetBytes result;
  result.dims = extent(space.get(), place);
  result.elementSize = type.size;
  // A scalar has one point although its dims are empty; a dataset with a zero extent has none, and
  // then the read is skipped and data stays empty.
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points < 0) detail::throwLibhdf5Error("H5Sget_simple_extent_npoints", place);
  result.data.resize(static_cast<size_t>(points) * type.size);
  if (points > 0)
    check(H5Dread(dataset.get(), detail::standardType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, result.data.data()),
          "H5Dread", place);
  return result;
}

// Reads one entry along dimension 0, in the same little-endian form as readWithLibhdf5, without
// loading the rest of the dataset into the result.
std::vector<char> readFrameWithLibhdf5(const std::string& file, const std::string& path, uint64_t frame) {
  Libhdf5Lock lock;
  const std::string place = where(file, path);
  Hid opened = openFile(file);
  Hid dataset = openDataset(opened, path, place);
  const ElementType type = storedType(dataset.get(), place);
  Hid space = checked(H5Dget_space(dataset.get()), H5Sclose, "H5Dget_space", place);
  const std::vector<uint64_t> dims = extent(space.get(), place);
  // The empty check comes first because a scalar has no dims[0] to compare with.
  if (dims.empty() || frame >= dims[0])
    throw std::runtime_error("frame " + std::to_string(frame) + " outside the first dimension of " + place);
  // For dims {10, 4, 5} and frame 3 the selection is start {3, 0, 0} and count {1, 4, 5}, which is
  // 20 elements.
  std::vector<hsize_t> start(dims.size(), 0);
  std::vector<hsize_t> count = detail::toHsize(dims);
  start[0] = frame;
  count[0] = 1;
  check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
        "H5Sselect_hyperslab", place);
  // The memory space has the shape of the selection, not of the dataset, so the frame lands at the
  // start of a buffer that holds one frame.
  Hid memory = checked(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), H5Sclose,
                       "H5Screate_simple", place);
  const hssize_t points = H5Sget_select_npoints(space.get());
  if (points < 0) detail::throwLibhdf5Error("H5Sget_select_npoints", place);
  std::vector<char> data(static_cast<size_t>(points) * type.size);
  if (points > 0)
    check(H5Dread(dataset.get(), detail::standardType(type), memory.get(), space.get(), H5P_DEFAULT, data.data()),
          "H5Dread", place);
  return data;
}

// Lists the chunks that libhdf5 has in the dataset's index, so a chunk that was never allocated
// does not appear. The offset is the position of the chunk's first element in the dataset, the
// size is that of the stored, filtered bytes, and a set bit in filterMask means that filter was
// skipped for the chunk.
std::vector<ChunkInfo> chunkInfoWithLibhdf5(const std::string& file, const std::string& path) {
  Libhdf5Lock lock;
  const std::string place = where(file, path);
  Hid opened = openFile(file);
  Hid dataset = openDataset(opened, path, place);
  Hid space = checked(H5Dget_space(dataset.get()), H5Sclose, "H5Dget_space", place);
  const size_t rank = extent(space.get(), place).size();
  hsize_t count = 0;
  check(H5Dget_num_chunks(dataset.get(), space.get(), &count), "H5Dget_num_chunks", place);
  std::vector<ChunkInfo> chunks;
  // Reused for each chunk; libhdf5 writes one coordinate per dimension into it, so it needs the
  // dataset's rank.
  std::vector<hsize_t> offset(rank);
  for (hsize_t i = 0; i < count; ++i) {
    ChunkInfo info;
    haddr_t address = 0;
    hsize_t size = 0;
    check(H5Dget_chunk_info(dataset.get(), space.get(), i, offset.data(), &info.filterMask, &address, &size),
          "H5Dget_chunk_info", place);
    info.offset.assign(offset.begin(), offset.end());
    info.address = address;
    info.size = size;
    chunks.push_back(info);
  }
  return chunks;
}

// Collects how a dataset is stored: type, dimensions, layout, chunk index and filter pipeline. A
// virtual dataset is refused by the layout switch; virtualMappingWithLibhdf5 reports on those.
StorageInfo storageWithLibhdf5(const std::string& file, const std::string& path) {
  Libhdf5Lock lock;
  const std::string place = where(file, path);
  Hid opened = openFile(file);
  Hid dataset = openDataset(opened, path, place);
  StorageInfo info;
  info.type = storedType(dataset.get(), place);
  Hid space = checked(H5Dget_space(dataset.get()), H5Sclose, "H5Dget_space", place);
  info.dims = extent(space.get(), place, &info.maxDims);
  Hid dcpl = checked(H5Dget_create_plist(dataset.get()), H5Pclose, "H5Dget_create_plist", place);
  switch (H5Pget_layout(dcpl.get())) {
    case H5D_COMPACT: info.layout = Layout::Compact; break;
    case H5D_CONTIGUOUS: info.layout = Layout::Contiguous; break;
    case H5D_CHUNKED: info.layout = Layout::Chunked; break;
    default: throw std::runtime_error("layout neither compact, contiguous nor chunked: " + place);
  }
  // The chunk shape and index type exist for this layout alone; for the others both fields keep
  // their defaults.
  if (info.layout == Layout::Chunked) {
    std::vector<hsize_t> chunk(info.dims.size());
    if (H5Pget_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()) < 0)
      detail::throwLibhdf5Error("H5Pget_chunk", place);
    info.chunk.assign(chunk.begin(), chunk.end());
    H5D_chunk_index_t index{};
    check(H5Dget_chunk_index_type(dataset.get(), &index), "H5Dget_chunk_index_type", place);
    info.chunkIndex = chunkIndexOf(index, place);
  }
  const int filters = H5Pget_nfilters(dcpl.get());
  if (filters < 0) detail::throwLibhdf5Error("H5Pget_nfilters", place);
  // Filters are reported in pipeline order, the order in which they are applied on writing.
  for (int i = 0; i < filters; ++i) {
    FilterInfo filter;
    std::vector<unsigned> values(16);
    for (;;) {  // grows once at most: the second call gets the size the first one reported
      size_t count = values.size();
      unsigned config = 0;
      const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &filter.flags, &count, values.data(),
                                             0, nullptr, &config);
      if (id < 0) detail::throwLibhdf5Error("H5Pget_filter2", place);
      filter.id = static_cast<unsigned>(id);
      // On return count is the number of values the filter has, which can exceed the room offered.
      // Five values cut the vector from 16 to 5; 20 values fail this test, grow it to 20, and the
      // second call fits.
      if (count <= values.size()) {
        values.resize(count);
        break;
      }
      values.resize(count);
    }
    filter.clientData = values;
    info.filters.push_back(filter);
  }
  return info;
}

// Opens the file by itself and closes it on return, so callers may go on to open it for writing,
// as rewriteBitshuffleAsZstd does.
unsigned superblockVersionWithLibhdf5(const std::string& file) {
  Libhdf5Lock lock;
  Hid opened = openFile(file);
  H5F_info2_t info{};
  check(H5Fget_info2(opened.get(), &info), "H5Fget_info2", file);
  return info.super.version;
}

}  // namespace fixture
