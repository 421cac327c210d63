// What libhdf5 reads of a frame stack right now, as a reader beside a live writer reads it:
// opened as a SWMR reader where libhdf5 allows that (superblock 3), else read-only without
// file locking (a writer without SWMR holds its lock). Run as a separate process, so that the
// reading library shares nothing with the writing one.
//
//   swmr_oracle FILE DATASET
// prints "frames N" and then, for each frame i < N, "i HASH" with the FNV-1a hash of its
// elements as H5Dread gives them (native little-endian order), or "i unreadable"; or a single
// line "unopenable" when the file or dataset cannot be opened. Exit status 0 either way.
#include <hdf5.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint64_t fnv1a(const unsigned char* bytes, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

hid_t openFile(const char* name) {
  const hid_t swmr = H5Fopen(name, H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (swmr >= 0) return swmr;
  return H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: swmr_oracle FILE DATASET\n");
    return 2;
  }
  setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  H5PLprepend(ZORBEL_HDF5_PLUGIN_DIR);  // the real filter plugins the frames were written with
  const hid_t file = openFile(argv[1]);
  const hid_t set = file >= 0 ? H5Dopen2(file, argv[2], H5P_DEFAULT) : -1;
  const hid_t space = set >= 0 ? H5Dget_space(set) : -1;
  hsize_t dims[3] = {0, 0, 0};
  if (space < 0 || H5Sget_simple_extent_ndims(space) != 3 || H5Sget_simple_extent_dims(space, dims, nullptr) < 0) {
    std::printf("unopenable\n");
    return 0;
  }
  const hid_t type = H5Dget_type(set);
  const hid_t native = H5Tget_native_type(type, H5T_DIR_ASCEND);
  const size_t elementSize = H5Tget_size(native);
  std::vector<unsigned char> frame(dims[1] * dims[2] * elementSize);
  const hsize_t count[3] = {1, dims[1], dims[2]};
  const hid_t memory = H5Screate_simple(3, count, nullptr);
  std::printf("frames %" PRIu64 "\n", static_cast<uint64_t>(dims[0]));
  for (hsize_t i = 0; i < dims[0]; ++i) {
    const hsize_t start[3] = {i, 0, 0};
    const bool read = H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
                      H5Dread(set, native, memory, space, H5P_DEFAULT, frame.data()) >= 0;
    if (read)
      std::printf("%" PRIu64 " %" PRIu64 "\n", static_cast<uint64_t>(i), fnv1a(frame.data(), frame.size()));
    else
      std::printf("%" PRIu64 " unreadable\n", static_cast<uint64_t>(i));
  }
  H5Sclose(memory);
  H5Tclose(native);
  H5Tclose(type);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);
  return 0;
}
