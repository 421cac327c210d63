// lookup3 (hashlittle): published vectors, libhdf5's own implementation over many lengths
// and alignments, and the checksum libhdf5 stores after a version-2 object header.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <string>
#include <vector>

#include "h5/file/Lookup3.h"
#include "support/H5Writer.h"

namespace {

TEST(Lookup3, PublishedVectors) {
  struct Case {
    std::string key;
    uint32_t initval;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0, 0xdeadbeefu},
      {"", 0xdeadbeefu, 0xbd5b7ddeu},
      {"Four score and seven years ago", 0, 0x17770551u},
      {"Four score and seven years ago", 1, 0xcd628161u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.key + "\" init " + std::to_string(c.initval));
    EXPECT_EQ(H5_checksum_lookup3(c.key.data(), c.key.size(), c.initval), c.expected);
    EXPECT_EQ(JenkinsLookup3Checksum(c.key, c.initval), c.expected);
  }
}

// libhdf5 exports its lookup3 as a C function of the same name as ours; it is looked up at
// run time so the two declarations never meet.
using Libhdf5Lookup3 = uint32_t (*)(const void*, size_t, uint32_t);

Libhdf5Lookup3 libhdf5Lookup3() {
  H5open();
  return reinterpret_cast<Libhdf5Lookup3>(dlsym(RTLD_DEFAULT, "H5_checksum_lookup3"));
}

TEST(Lookup3, AgreesWithLibhdf5AtEveryLengthAndAlignment) {
  const Libhdf5Lookup3 reference = libhdf5Lookup3();
  ASSERT_NE(reference, nullptr) << "libhdf5 does not export H5_checksum_lookup3";
  std::vector<unsigned char> buffer(80);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 37 + 11);
  // Lengths 11, 12, 13, 24, 25 are the edges of the 12-byte block loop (12: no mix step;
  // 13: one mix step and a final step over one byte).
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t start = 0; start < 4; ++start) {
      SCOPED_TRACE("length " + std::to_string(length) + " at +" + std::to_string(start));
      for (uint32_t initval : {0u, 1u, 0x12345678u}) {
        EXPECT_EQ(H5_checksum_lookup3(buffer.data() + start, length, initval),
                  reference(buffer.data() + start, length, initval));
      }
    }
  }
  const std::string heapString(100, 'k');  // not stored inline
  EXPECT_EQ(JenkinsLookup3Checksum(heapString, 0), reference(heapString.data(), heapString.size(), 0));
  EXPECT_EQ(JenkinsLookup3Checksum("short", 0), reference("short", 5, 0));
}

TEST(Lookup3, ChecksumStoredAfterAVersion2ObjectHeader) {
  fixture::TempDir dir;
  const std::string path = dir.file("checksum.h5");
  {
    fixture::H5Writer writer(path, fixture::Format::Latest);
    writer.group("/entry/data");
    writer.attributes("/entry/data", 3);
  }
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  ASSERT_GE(H5Oget_info_by_name2(file, "/entry/data", &info, H5O_INFO_BASIC, H5P_DEFAULT), 0);
  H5Fclose(file);
  const auto bytes = fixture::readFileBytes(path);
  const auto* header = reinterpret_cast<const unsigned char*>(bytes.data() + info.addr);
  ASSERT_EQ(std::memcmp(header, "OHDR", 4), 0);
  // Prefix: signature, version, flags, optional times and phase change values, chunk 0 size.
  const unsigned flags = header[5];
  size_t sizeField = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const size_t sizeWidth = size_t{1} << (flags & 3);
  uint64_t chunkSize = 0;
  for (size_t i = sizeWidth; i-- > 0;) chunkSize = (chunkSize << 8) | header[sizeField + i];
  const size_t checked = sizeField + sizeWidth + chunkSize;
  uint32_t stored = 0;
  for (size_t i = 4; i-- > 0;) stored = (stored << 8) | header[checked + i];
  EXPECT_EQ(H5_checksum_lookup3(header, checked, 0), stored);
}

}  // namespace
