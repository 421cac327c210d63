// A link message (HDF5 file format, "Link Message", header message type 6): one link of a
// group, decoded in full by the constructor into its name, type and target.
#pragma once

#include <cstdint>
#include <string>

#include "h5/H5Object.h"

class H5LinkMsg : public H5Object {
 public:
  static constexpr int32_t kHardLink = 0;
  static constexpr int32_t kSoftLink = 1;
  static constexpr int32_t kExternalLink = 2;
  // Any other stored link type byte b reads as kUnknownLinkTypeBase + b (user-defined
  // links 65 to 255, and undefined values), outside the three types above.
  static constexpr int32_t kUnknownLinkTypeBase = 1000;

  // Both decode the message; std::out_of_range for a hard link to the undefined address,
  // MalformedFileError when a field lies outside the file.
  H5LinkMsg(const FileSpan& file, uint64_t position);
  explicit H5LinkMsg(const H5Object& object);

  std::string linkName() const { return name; }
  int32_t linkType() const { return type; }
  // External link: the file name; otherwise empty.
  std::string targetFile() const { return file_; }
  // Soft link: the link value; external link: the object path in the target file; otherwise empty.
  std::string targetPath() const { return path; }
  // Hard link: a view at the target's object header; otherwise an empty view.
  const H5Object& hardLinkObjectHeader() const { return hardLink; }

 private:
  void _init();

  std::string name;
  int32_t type = kHardLink;
  std::string file_;
  std::string path;
  H5Object hardLink;
};
