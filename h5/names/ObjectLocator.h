// Finds the object at a path across files: resolves the path from the superblock and follows
// external links into other files, each named relative to the directory of the file that
// holds the link, and keeps the mapping of the file that holds the object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "h5/file/H5File.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/names/H5Path.h"

// One external link followed.
struct ExternalHop {
  std::string fileName;  // as stored in the link
  std::string openedAs;  // as opened: joined to the directory of the file holding the link
  H5Path path;           // where resolution went on in that file
};

// How linked files are opened: mapped as they are named (H5File), or through the mappings an
// open series keeps (KeptMappings), as the caller decides.
using FileOpener = std::function<H5File(const std::string& name)>;

struct LocatedObject {
  H5File file;                    // the file that holds the object
  H5ObjectHeader header;          // the object's header, with all its messages
  std::vector<ExternalHop> hops;  // in the order followed
  FileOpener open;                // how the locator opened files: for the files the object names
};

class ObjectLocator {
 public:
  // External links followed in one lookup; a chain longer than this is taken for a cycle.
  static constexpr size_t kMaxExternalLinks = 32;
  using FileOpener = ::FileOpener;

  // Linked files are opened with open; by default they are mapped as they are named
  // (H5File's errors, std::out_of_range "Cannot open file" for a missing one).
  explicit ObjectLocator(FileOpener open = [](const std::string& name) { return H5File(name); });

  // What resolution throws (std::out_of_range for a missing name), what opening a linked
  // file throws, and std::runtime_error "more than 32 external links followed from PATH".
  LocatedObject locate(const H5File& file, const std::string& path) const;

 private:
  FileOpener openFile;
};

// The name under which a linked file is opened: a relative name is joined to the directory
// of the file that holds the link.
std::string linkedFileName(const H5File& holder, const std::string& name);
