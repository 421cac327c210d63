// Attribute messages as libhdf5 writes them in each format (versions 1 to 3): found by name
// among a header's messages, string values fixed-length or variable-length, other values
// refused, and a message whose parts reach past its end refused as malformed.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "h5/file/H5File.h"
#include "h5/header/H5AttributeMsg.h"
#include "h5/names/ObjectLocator.h"
#include "support/H5Writer.h"

namespace {

using fixture::Format;
using Kind = fixture::H5Writer::StringKind;

struct Written {
  fixture::TempDir dir;
  std::string path;
};

// /d: a scalar with the string attributes "units" (kind as asked) and "long_name", and
// bytes, eight unsigned bytes: not a string.
std::string writeFile(const fixture::TempDir& dir, Format format, Kind kind) {
  const std::string path = dir.file("attributes.h5");
  fixture::H5Writer file(path, format);
  file.scalar("/d", fixture::f64(), 1.5);
  file.stringAttribute("/d", "units", "millimetre", kind);
  file.stringAttribute("/d", "long_name", "detector distance, a name longer than eight bytes", kind);
  file.attributes("/d", 1, 8);  // attr_0000
  file.close();
  return path;
}

LocatedObject locate(const std::string& path) { return ObjectLocator().locate(H5File(path), "/d"); }

}  // namespace

TEST(AttributeMessage, StringValuesInEveryFormat) {
  const int expectedVersion[] = {1, 3, 3};  // (earliest, latest) version 1; newer bounds version 3
  for (size_t f = 0; f < fixture::kAllFormats.size(); ++f) {
    for (const Kind kind : {Kind::Fixed, Kind::Variable}) {
      const Format format = fixture::kAllFormats[f];
      SCOPED_TRACE(std::string(fixture::formatName(format)) + (kind == Kind::Fixed ? ", fixed" : ", variable"));
      fixture::TempDir dir;
      const LocatedObject located = locate(writeFile(dir, format, kind));
      const std::optional<H5AttributeMsg> units = findAttribute(located.header, "units");
      ASSERT_TRUE(units.has_value());
      EXPECT_EQ(units->name(), "units");
      EXPECT_EQ(units->stringValue(), "millimetre");
      EXPECT_EQ(units->version(), expectedVersion[f]);
      const std::optional<H5AttributeMsg> name = findAttribute(located.header, "long_name");
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(name->stringValue(), "detector distance, a name longer than eight bytes");
      EXPECT_FALSE(findAttribute(located.header, "unit").has_value()) << "names match whole";
      const std::optional<H5AttributeMsg> bytes = findAttribute(located.header, "attr_0000");
      ASSERT_TRUE(bytes.has_value());
      EXPECT_THROW(bytes->stringValue(), std::runtime_error) << "eight bytes are not one string";
    }
  }
}

// A message cut short: its recorded size ends inside the value or the dataspace.
TEST(AttributeMessage, PartsBeyondTheMessageAreMalformed) {
  fixture::TempDir dir;
  const LocatedObject located = locate(writeFile(dir, Format::Latest, Kind::Fixed));
  for (int i = 0; i < located.header.numberOfMessages(); ++i) {
    H5HeaderMessage message = located.header.headerMessage(i);
    if (message.type != H5ObjectHeader::kAttributeType || H5AttributeMsg(message).name() != "units") continue;
    const uint64_t whole = message.size;
    struct Cut {
      const char* name;
      uint64_t size;
    };
    // Version 3: 9 bytes of fields, the name "units" and its null, then datatype and dataspace.
    const Cut cuts[] = {{"inside the name", 10}, {"inside the datatype", 16}};
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(cut.name);
      message.size = cut.size;
      EXPECT_THROW(H5AttributeMsg{message}, MalformedFileError);
    }
    message.size = whole - 1;  // the value's last byte outside
    EXPECT_THROW(H5AttributeMsg(message).stringValue(), MalformedFileError);
    return;
  }
  FAIL() << "no units attribute found";
}
