// `zorbel dataset` on small objects: the values of a dataset of a few numbers with the units its
// attribute gives, of strings and of enumerations, every attribute of the object (strings as h5py
// returns them, numbers), and a group said to be one. Fixtures written by libhdf5.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <mutex>

#include <string>
#include <vector>

#include "support/H5Writer.h"
#include "support/ToolRun.h"

namespace {

using fixture::H5Writer;
using tool::describe;
using tool::runTool;
using tool::ToolRun;

// Lines of the tool's standard output that start with `start`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::vector<char> elements(fixture::ElementType type, const std::vector<int64_t>& values) {
  std::vector<char> bytes(values.size() * static_cast<size_t>(type.size));
  for (size_t i = 0; i < values.size(); ++i)
    fixture::encodeElement(type, static_cast<uint64_t>(values[i]), bytes.data() + i * static_cast<size_t>(type.size));
  return bytes;
}

// A string dataset written with libhdf5 itself: fixed-length strings of `size` bytes with the
// padding `pad`, or variable-length ones (size 0).
void writeStrings(const std::string& file, const std::string& path, const std::vector<std::string>& values, size_t size,
                  H5T_str_t pad) {
  const std::lock_guard lock(fixture::libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, size == 0 ? H5T_VARIABLE : size);
  H5Tset_strpad(type, pad);
  const hsize_t count = values.size();
  const hid_t space = values.size() == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
  const hid_t dataset = H5Dcreate2(f, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (size == 0) {
    std::vector<const char*> pointers;
    for (const std::string& value : values) pointers.push_back(value.c_str());
    H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data());
  } else {
    std::string bytes;
    for (const std::string& value : values)
      bytes += value + std::string(size - value.size(), pad == H5T_STR_SPACEPAD ? ' ' : '\0');
    H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
  }
  H5Dclose(dataset);
  H5Sclose(space);
  H5Tclose(type);
  H5Fclose(f);
}

// An enumeration dataset of 8-bit integers (OFF 0, ON 1, FAULT 7), written with libhdf5 itself.
void writeEnum(const std::string& file, const std::string& path, const std::vector<uint8_t>& values) {
  const std::lock_guard lock(fixture::libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t type = H5Tenum_create(H5T_NATIVE_UINT8);
  const uint8_t off = 0, on = 1, fault = 7;
  H5Tenum_insert(type, "OFF", &off);
  H5Tenum_insert(type, "ON", &on);
  H5Tenum_insert(type, "FAULT", &fault);
  const hsize_t count = values.size();
  const hid_t space = H5Screate_simple(1, &count, nullptr);
  const hid_t dataset = H5Dcreate2(f, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(dataset);
  H5Sclose(space);
  H5Tclose(type);
  H5Fclose(f);
}

// An opaque dataset of 3-byte elements, written with libhdf5 itself.
void writeOpaque(const std::string& file, const std::string& path, const std::string& bytes) {
  const std::lock_guard lock(fixture::libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t type = H5Tcreate(H5T_OPAQUE, 3);
  H5Tset_tag(type, "three bytes");
  const hsize_t count = bytes.size() / 3;
  const hid_t space = H5Screate_simple(1, &count, nullptr);
  const hid_t dataset = H5Dcreate2(f, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
  H5Dclose(dataset);
  H5Sclose(space);
  H5Tclose(type);
  H5Fclose(f);
}

TEST(ToolDatasetValues, SmallDatasetsShowTheirValuesUnitsAndAttributes) {
  fixture::TempDir dir;
  const std::string file = dir.file("meta.h5");
  {
    H5Writer writer(file, fixture::Format::Earliest);
    writer.scalar("/entry/beam_center_x", fixture::f64(), 131.3);
    writer.stringAttribute("/entry/beam_center_x", "units", "pixel");
    writer.scalarInt("/entry/count", fixture::i16(), -42);
    writer.stringAttribute("/entry/count", "long_name", "frames counted", H5Writer::StringKind::Variable);
    writer.dataset("/entry/offsets", fixture::asBigEndian(fixture::i32()), {4},
                   elements(fixture::i32(), {-3, 0, 7, 65536}));
    writer.stringAttribute("/entry/offsets", "units", "mm", H5Writer::StringKind::Variable);
    writer.dataset("/entry/large", fixture::u8(), {17}, std::vector<char>(17, 1));
    writer.attributes("/entry/large", 1, 3);
    writer.stringAttribute("/entry", "NX_class", "NXentry");
  }
  writeStrings(file, "/entry/description", {"Dectris EIGER2 XE 16M"}, 32, H5T_STR_NULLTERM);
  writeStrings(file, "/entry/name", {"detector"}, 12, H5T_STR_NULLPAD);
  writeStrings(file, "/entry/padded", {"omega"}, 10, H5T_STR_SPACEPAD);
  writeStrings(file, "/entry/depends_on", {"/entry/sample/transformations/omega"}, 0, H5T_STR_NULLTERM);
  writeStrings(file, "/entry/axes", {"omega", "phi"}, 0, H5T_STR_NULLTERM);
  writeEnum(file, "/entry/state", {1, 7, 0, 3});
  const std::string opaque("\x01\xab\xff\x00\x10\x7f", 6);
  writeOpaque(file, "/entry/blob", opaque);
  struct Case {
    std::string path;
    std::vector<std::string> values, attributes;  // the tool's "  value"/"  values" and "  attribute" lines
  };
  const std::vector<Case> cases = {
      {"/entry/beam_center_x", {"  value        131.3 pixel"}, {"  attribute    units = pixel"}},
      {"/entry/count", {"  value        -42"}, {"  attribute    long_name = frames counted"}},
      {"/entry/offsets", {"  values       -3 0 7 65536 (mm)"}, {"  attribute    units = mm"}},
      // More values than the tool shows: none, but the attributes all the same.
      {"/entry/large", {}, {"  attribute    attr_0000 = 0 1 2"}},
      // Strings as h5py returns them: without their padding.
      {"/entry/description", {"  value        Dectris EIGER2 XE 16M"}, {}},
      {"/entry/name", {"  value        detector"}, {}},
      {"/entry/padded", {"  value        omega"}, {}},
      {"/entry/depends_on", {"  value        /entry/sample/transformations/omega"}, {}},
      {"/entry/axes", {"  value        omega", "  value        phi"}, {}},
      // Enumerations by name and value; a value no member has, by value.
      {"/entry/state", {"  values       ON (1) FAULT (7) OFF (0) 3"}, {}},
      // Opaque data as bytes.
      {"/entry/blob", {"  value        01abff", "  value        00107f"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolRun run = runTool({"dataset", file, c.path});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(linesStartingWith(run.out, "  value"), c.values) << run.out;
    EXPECT_EQ(linesStartingWith(run.out, "  attribute"), c.attributes) << run.out;
  }

  // The bytes --raw writes (and --sha256 hashes) are h5py's tobytes(): the stored ones for opaque
  // data and little-endian enumerations.
  struct Raw {
    std::string path, bytes;
  };
  for (const Raw& raw : {Raw{"/entry/blob", opaque}, Raw{"/entry/state", std::string("\x01\x07\x00\x03", 4)}}) {
    SCOPED_TRACE(raw.path);
    const std::string out = dir.file("raw.bin");
    const ToolRun run = runTool({"dataset", file, raw.path, "--raw", out});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    const std::vector<char> written = fixture::readFileBytes(out);
    EXPECT_EQ(std::string(written.begin(), written.end()), raw.bytes);
  }

  // The same enumeration in the latest format: its datatype message of version 3 keeps the
  // member names unpadded.
  const std::string latest = dir.file("latest.h5");
  { H5Writer(latest, fixture::Format::Latest).group("/entry"); }
  writeEnum(latest, "/entry/state", {1, 7, 0, 3});
  const ToolRun v3 = runTool({"dataset", latest, "/entry/state"});
  ASSERT_TRUE(v3.exited && v3.status == 0) << describe(v3);
  EXPECT_EQ(linesStartingWith(v3.out, "  value"),
            std::vector<std::string>{"  values       ON (1) FAULT (7) OFF (0) 3"});

  const ToolRun group = runTool({"dataset", file, "/entry"});
  ASSERT_TRUE(group.exited && group.status == 0) << describe(group);
  EXPECT_EQ(linesStartingWith(group.out, file), std::vector<std::string>{file + ":/entry is a group"});
  EXPECT_EQ(linesStartingWith(group.out, "  attribute"), std::vector<std::string>{"  attribute    NX_class = NXentry"});
  // Its data asked for: a group has none.
  const ToolRun hashed = runTool({"dataset", file, "/entry", "--sha256"});
  ASSERT_TRUE(hashed.exited) << describe(hashed);
  EXPECT_EQ(hashed.status, 1);
  EXPECT_NE(hashed.err.find(file + ":/entry cannot be read as a dataset: it is a group"), std::string::npos)
      << hashed.err;
}

}  // namespace
