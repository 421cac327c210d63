// A link message (HDF5 file format, "Link Message", header message type 6): one link of a
// group, decoded in full by the constructor into its name, type and target.
#pragma once

#include <cstdint>
#include <string>

#include "h5/file/H5Object.h"

// What a link leads to. Any stored type other than the three the format defines for
// libhdf5's own links (user-defined links 65 to 255, and undefined values) is UserDefined.
// The values of the three are the numbers refusals give them (H5LinkMsg::linkType).
enum class LinkKind : int32_t { Hard = 0, Soft = 1, External = 2, UserDefined = 3 };

// The kind as it is shown: "hard", "soft", "external" or "user-defined".
const char* linkKindName(LinkKind kind);

class H5LinkMsg : public H5Object {
 public:
  // linkType() of a user-defined link with stored type byte b: kUnknownLinkTypeBase + b,
  // apart from the numbers of the three known kinds.
  static constexpr int32_t kUnknownLinkTypeBase = 1000;

  // Both decode the message; std::out_of_range for a hard link to the undefined address,
  // MalformedFileError when a field lies outside the file.
  H5LinkMsg(const FileSpan& file, uint64_t position);
  explicit H5LinkMsg(const H5Object& object);

  std::string linkName() const { return name; }
  LinkKind linkKind() const { return kind; }
  // The type's number as refusals name it: the kind's value for the three known kinds,
  // kUnknownLinkTypeBase + the stored byte otherwise.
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
  LinkKind kind = LinkKind::Hard;
  int32_t type = static_cast<int32_t>(LinkKind::Hard);
  std::string file_;
  std::string path;
  H5Object hardLink;
};
