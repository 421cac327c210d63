// `zorbel dataset` on small objects: the values of a dataset of a few numbers with the units its
// attribute gives, of strings, of enumerations and of compounds and arrays of numbers, every attribute of the object
// (strings as h5py returns them, numbers), and a group said to be one. Fixtures written by libhdf5.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "h5/header/H5DatatypeMsg.h"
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
  writeStrings(file, "/entry/description", {"Hybrid pixel detector 16M"}, 32, H5T_STR_NULLTERM);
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
      {"/entry/description", {"  value        Hybrid pixel detector 16M"}, {}},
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

// A compound type of `size` bytes with the members (name, offset, type) given; closes their types.
struct MemberType {
  const char* name;
  size_t offset;
  hid_t type;
};
hid_t compoundType(size_t size, const std::vector<MemberType>& members) {
  const hid_t type = H5Tcreate(H5T_COMPOUND, size);
  for (const MemberType& member : members) {
    H5Tinsert(type, member.name, member.offset, member.type);
    H5Tclose(member.type);
  }
  return type;
}
hid_t numberType(hid_t native, bool bigEndian) {
  const hid_t type = H5Tcopy(native);
  H5Tset_order(type, bigEndian ? H5T_ORDER_BE : H5T_ORDER_LE);
  return type;
}
hid_t arrayType(hid_t base, const std::vector<hsize_t>& dims) {
  const hid_t type = H5Tarray_create2(base, static_cast<unsigned>(dims.size()), dims.data());
  H5Tclose(base);
  return type;
}

// The bytes of `value` at `offset` of `bytes`, most significant first when bigEndian.
template <typename T>
void put(std::string& bytes, size_t offset, T value, bool bigEndian = false) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof raw);
  for (size_t b = 0; b < sizeof raw; ++b) bytes[offset + b] = raw[bigEndian ? sizeof raw - 1 - b : b];
}

// A compound or array dataset: its type in the file and the one libhdf5 reads it into for the
// bytes h5py's tobytes() gives (the file's layout, numbers little-endian), the elements as
// written in the file's type, and what the tool shows.
struct StructuredCase {
  std::string path;
  std::function<hid_t(bool bigEndian)> type;  // bigEndian false: the type read into
  hsize_t count;
  std::string written;
  std::string typeLine;
  std::vector<std::string> values;
};

std::vector<StructuredCase> structuredCases() {
  std::vector<StructuredCase> cases;
  {  // Padding between and after the members: kept as stored, as h5py reads it.
    std::string bytes(48, '\xee');
    put<int32_t>(bytes, 0, 7);
    put<double>(bytes, 8, 1.5);
    put<int16_t>(bytes, 16, -2);
    put<int32_t>(bytes, 24, -1);
    put<double>(bytes, 32, -0.25);
    put<int16_t>(bytes, 40, 300);
    cases.push_back({"/entry/padded",
                     [](bool) {
      return compoundType(
          24,
          {{"id", 0, H5Tcopy(H5T_STD_I32LE)}, {"x", 8, H5Tcopy(H5T_IEEE_F64LE)}, {"flag", 16, H5Tcopy(H5T_STD_I16LE)}});
                     },
                     2,
                     bytes,
                     "compound {id at 0: signed 32-bit integer, x at 8: 64-bit float, flag at 16: signed 16-bit "
                     "integer} (class 6, 24-byte elements)",
                     {"  value        {id: 7, x: 1.5, flag: -2}", "  value        {id: -1, x: -0.25, flag: 300}"}});
  }
  {  // Big-endian members, packed.
    std::string bytes(14, '\0');
    put<uint16_t>(bytes, 0, 513, true);
    put<float>(bytes, 2, -3.5f, true);
    put<int64_t>(bytes, 6, -9000000000);
    cases.push_back({"/entry/swapped",
                     [](bool bigEndian) {
      return compoundType(14, {{"a", 0, numberType(H5T_NATIVE_UINT16, bigEndian)},
                               {"b", 2, numberType(H5T_NATIVE_FLOAT, bigEndian)},
                               {"c", 6, H5Tcopy(H5T_STD_I64LE)}});
                     },
                     1,
                     bytes,
                     "compound {a at 0: unsigned 16-bit big-endian integer, b at 2: 32-bit big-endian float, c at "
                     "6: signed 64-bit integer} (class 6, 14-byte elements)",
                     {"  value        {a: 513, b: -3.5, c: -9000000000}"}});
  }
  {  // An array member and a compound member holding a big-endian number.
    std::string bytes(17, '\0');
    put<float>(bytes, 0, 0.5f);
    put<float>(bytes, 4, 1.0f);
    put<float>(bytes, 8, -2.0f);
    put<uint8_t>(bytes, 12, 200);
    put<int32_t>(bytes, 13, -70000, true);
    cases.push_back({"/entry/nested",
                     [](bool bigEndian) {
      const hid_t inner =
          compoundType(5, {{"n", 0, H5Tcopy(H5T_NATIVE_UINT8)}, {"m", 1, numberType(H5T_NATIVE_INT32, bigEndian)}});
      return compoundType(17, {{"pos", 0, arrayType(H5Tcopy(H5T_IEEE_F32LE), {3})}, {"inner", 12, inner}});
                     },
                     1,
                     bytes,
                     "compound {pos at 0: array 3 of 32-bit float, inner at 12: compound {n at 0: unsigned 8-bit "
                     "integer, m at 1: signed 32-bit big-endian integer}} (class 6, 17-byte elements)",
                     {"  value        {pos: [0.5 1 -2], inner: {n: 200, m: -70000}}"}});
  }
  {  // A member beyond the first 256 bytes: two offset bytes in the latest format.
    std::string bytes(308, '\0');
    put<int32_t>(bytes, 0, 5);
    put<double>(bytes, 300, 6.5);
    cases.push_back({"/entry/wide",
                     [](bool) {
      return compoundType(308, {{"lo", 0, H5Tcopy(H5T_STD_I32LE)}, {"hi", 300, H5Tcopy(H5T_IEEE_F64LE)}});
                     },
                     1,
                     bytes,
                     "compound {lo at 0: signed 32-bit integer, hi at 300: 64-bit float} (class 6, 308-byte elements)",
                     {"  value        {lo: 5, hi: 6.5}"}});
  }
  {  // An array dataset of two dimensions, big-endian.
    std::string bytes(24, '\0');
    for (int16_t i = 0; i < 12; ++i)
      put<int16_t>(bytes, 2 * static_cast<size_t>(i), static_cast<int16_t>(i * 1000 - 3000), true);
    cases.push_back(
        {"/entry/matrix",
         [](bool bigEndian) {
      return arrayType(numberType(H5T_NATIVE_INT16, bigEndian), {2, 3});
         },
         2,
         bytes,
         "array 2 x 3 of signed 16-bit big-endian integer (class 10, 12-byte elements)",
         {"  value        [[-3000 -2000 -1000] [0 1000 2000]]", "  value        [[3000 4000 5000] [6000 7000 8000]]"}});
  }
  return cases;
}

// Writes the cases (each in its file type, from the bytes given) and returns what libhdf5 reads
// of each into its little-endian type.
std::vector<std::string> writeStructured(const std::string& file, const std::vector<StructuredCase>& cases) {
  const std::lock_guard lock(fixture::libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  std::vector<std::string> read;
  for (const StructuredCase& c : cases) {
    const hid_t fileType = c.type(true), readType = c.type(false);
    const hid_t space = H5Screate_simple(1, &c.count, nullptr);
    const hid_t dataset = H5Dcreate2(f, c.path.c_str(), fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(H5Dwrite(dataset, fileType, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.written.data()), 0) << c.path;
    std::string bytes(c.written.size(), '\0');
    EXPECT_GE(H5Dread(dataset, readType, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0) << c.path;
    read.push_back(bytes);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Tclose(readType);
    H5Tclose(fileType);
  }
  // An attribute of each kind, and a compound holding a string, which is not numbers.
  const hid_t entry = H5Gopen2(f, "/entry", H5P_DEFAULT);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t origin = compoundType(12, {{"x", 0, H5Tcopy(H5T_IEEE_F64LE)}, {"n", 8, H5Tcopy(H5T_STD_U32BE)}});
  std::string originBytes(12, '\0');
  put<double>(originBytes, 0, 2.5);
  put<uint32_t>(originBytes, 8, 9, true);
  const hid_t originAttribute = H5Acreate2(entry, "origin", origin, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(originAttribute, origin, originBytes.data());
  const hid_t shape = arrayType(H5Tcopy(H5T_STD_U32LE), {3});
  const uint32_t shapeValues[] = {4, 5, 6};
  const hid_t shapeAttribute = H5Acreate2(entry, "shape", shape, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(shapeAttribute, shape, shapeValues);
  const hid_t name = H5Tcopy(H5T_C_S1);
  H5Tset_size(name, 8);
  const hid_t labelled = compoundType(12, {{"id", 0, H5Tcopy(H5T_STD_I32LE)}, {"name", 4, name}});
  const hsize_t one = 1;
  const hid_t oneSpace = H5Screate_simple(1, &one, nullptr);
  const hid_t labelledSet = H5Dcreate2(f, "/entry/labelled", labelled, oneSpace, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const std::string labelledBytes("\x01\0\0\0detector", 12);
  H5Dwrite(labelledSet, labelled, H5S_ALL, H5S_ALL, H5P_DEFAULT, labelledBytes.data());
  for (const hid_t id : {originAttribute, shapeAttribute}) H5Aclose(id);
  H5Dclose(labelledSet);
  for (const hid_t id : {origin, shape, labelled}) H5Tclose(id);
  H5Sclose(oneSpace);
  H5Sclose(scalar);
  H5Gclose(entry);
  H5Fclose(f);
  return read;
}

// Compounds and arrays of numbers field by field, in the earliest format (compound datatype
// messages of version 1, or 2 with an array inside; arrays of version 2) and the latest (both of
// version 3); --raw gives the bytes libhdf5 reads into the file's layout with little-endian numbers.
TEST(ToolDatasetValues, CompoundsAndArraysShowTheirFieldsAndHashAsH5pyReadsThem) {
  const std::vector<StructuredCase> cases = structuredCases();
  for (const fixture::Format format : {fixture::Format::Earliest, fixture::Format::Latest}) {
    SCOPED_TRACE(fixture::formatName(format));
    fixture::TempDir dir;
    const std::string file = dir.file("structured.h5");
    { H5Writer(file, format).group("/entry"); }
    const std::vector<std::string> expected = writeStructured(file, cases);
    for (size_t i = 0; i < cases.size(); ++i) {
      const StructuredCase& c = cases[i];
      SCOPED_TRACE(c.path);
      const std::string out = dir.file("raw.bin");
      const ToolRun run = runTool({"dataset", file, c.path, "--raw", out, "--sha256"});
      ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
      EXPECT_EQ(linesStartingWith(run.out, "  type"), std::vector<std::string>{"  type         " + c.typeLine});
      EXPECT_EQ(linesStartingWith(run.out, "  value"), c.values) << run.out;
      EXPECT_EQ(linesStartingWith(run.out, "  sha256").size(), 1u) << run.out;
      const std::vector<char> written = fixture::readFileBytes(out);
      EXPECT_EQ(std::string(written.begin(), written.end()), expected[i]);
    }
    const ToolRun group = runTool({"dataset", file, "/entry"});
    ASSERT_TRUE(group.exited && group.status == 0) << describe(group);
    EXPECT_EQ(linesStartingWith(group.out, "  attribute"),
              (std::vector<std::string>{"  attribute    origin = {x: 2.5, n: 9}", "  attribute    shape = [4 5 6]"}));

    // A compound with a string inside is described, not shown or hashed.
    const ToolRun labelled = runTool({"dataset", file, "/entry/labelled"});
    ASSERT_TRUE(labelled.exited && labelled.status == 0) << describe(labelled);
    EXPECT_EQ(linesStartingWith(labelled.out, "  type"),
              std::vector<std::string>{"  type         compound {id at 0: signed 32-bit integer, name at 4: "
                                       "fixed-length string of 8 bytes} (class 6, 12-byte elements)"});
    EXPECT_EQ(linesStartingWith(labelled.out, "  value"), std::vector<std::string>{});
    const ToolRun refused = runTool({"dataset", file, "/entry/labelled", "--sha256"});
    ASSERT_TRUE(refused.exited) << describe(refused);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("/entry/labelled is outside what the reader delivers: its compound datatype cannot "
                               "be delivered as numbers: a member of datatype class 3"),
              std::string::npos)
        << refused.err;

    // Compounds nested as deep as the reader follows them are shown; one more level is refused.
    for (const int depth : {H5DatatypeMsg::kMaxNesting, H5DatatypeMsg::kMaxNesting + 1}) {
      SCOPED_TRACE(depth);
      const std::string path = "/entry/deep" + std::to_string(depth);
      {
        const std::lock_guard lock(fixture::libhdf5Mutex());
        hid_t type = H5Tcopy(H5T_STD_I8LE);
        for (int level = 0; level < depth; ++level) type = compoundType(1, {{"d", 0, type}});
        const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t dataset = H5Dcreate2(f, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const int8_t value = -5;
        EXPECT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value), 0);
        H5Dclose(dataset);
        H5Sclose(space);
        H5Tclose(type);
        H5Fclose(f);
      }
      const ToolRun deep = runTool({"dataset", file, path});
      ASSERT_TRUE(deep.exited) << describe(deep);
      if (depth == H5DatatypeMsg::kMaxNesting) {
        EXPECT_EQ(deep.status, 0) << describe(deep);
        std::string shown = "-5";
        for (int level = 0; level < depth; ++level) shown = "{d: " + shown + "}";
        EXPECT_EQ(linesStartingWith(deep.out, "  value"), std::vector<std::string>{"  value        " + shown});
      } else {
        EXPECT_EQ(deep.status, 1);
        EXPECT_NE(deep.err.find(path + " cannot be read: datatypes nested deeper than 16 not supported."),
                  std::string::npos)
            << deep.err;
      }
    }

    if (format != fixture::Format::Earliest) continue;  // its object headers hold no checksum to redo
    // A member placed past its element's end (offset 300 made 301) is refused, not read outside it.
    std::vector<char> bytes = fixture::readFileBytes(file);
    const std::string member("hi\0\0\0\0\0\0\x2c\x01\0\0", 12);
    const auto at = std::search(bytes.begin(), bytes.end(), member.begin(), member.end());
    ASSERT_NE(at, bytes.end());
    at[8] = '\x2d';
    fixture::writeFileBytes(file, bytes);
    const ToolRun beyond = runTool({"dataset", file, "/entry/wide", "--sha256"});
    ASSERT_TRUE(beyond.exited) << describe(beyond);
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(linesStartingWith(beyond.out, "  value"), std::vector<std::string>{}) << beyond.out;
    EXPECT_NE(beyond.err.find("its compound datatype cannot be delivered as numbers: member hi beyond the "
                              "element's 308 bytes"),
              std::string::npos)
        << beyond.err;

    // A version-1 member that is an array of its own (as HDF5 1.4 wrote them): flag made int16[3].
    const std::string flag("flag\0\0\0\0\x10\0\0\0\0", 13);
    const auto flagAt = std::search(bytes.begin(), bytes.end(), flag.begin(), flag.end());
    ASSERT_NE(flagAt, bytes.end());
    flagAt[12] = 1;       // dimensionality
    flagAt[12 + 12] = 3;  // the first dimension's size
    fixture::writeFileBytes(file, bytes);
    std::string stored(48, '\0');
    {
      const std::lock_guard lock(fixture::libhdf5Mutex());
      const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      const hid_t dataset = H5Dopen2(f, "/entry/padded", H5P_DEFAULT);
      const hid_t type = H5Dget_type(dataset);
      ASSERT_EQ(H5Tget_member_class(type, 2), H5T_ARRAY);
      EXPECT_GE(H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()), 0);
      H5Tclose(type);
      H5Dclose(dataset);
      H5Fclose(f);
    }
    const std::string out = dir.file("raw.bin");
    const ToolRun v1 = runTool({"dataset", file, "/entry/padded", "--raw", out});
    ASSERT_TRUE(v1.exited && v1.status == 0) << describe(v1);
    EXPECT_EQ(linesStartingWith(v1.out, "  value"),
              (std::vector<std::string>{"  value        {id: 7, x: 1.5, flag: [-2 -4370 -4370]}",
                                        "  value        {id: -1, x: -0.25, flag: [300 -4370 -4370]}"}));
    const std::vector<char> raw = fixture::readFileBytes(out);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), stored);
  }
}

}  // namespace
