// The groups and links on the way along a path in one file, read with the reader's own
// link lookup: what the info command shows of the way to the frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "h5/file/FileSpan.h"
#include "h5/header/H5LinkMsg.h"

class H5ObjectHeader;

// One link on the way along a path: the group that holds it, how that group stores its
// links, and the kind of link.
struct LinkStep {
  std::string holder;   // path of the group holding the link
  std::string storage;  // "symbol table", "compact links", "dense links" or "unknown"
  std::string name;
  std::optional<LinkKind> kind;  // empty: the group has no link of that name
  std::string target;            // soft: the link value; external: FILE:PATH; otherwise empty
};

// The kind as shown, or "missing" for no link at all.
std::string linkKindText(const std::optional<LinkKind>& kind);

// How a group stores its links, from its object header's messages.
std::string groupStorage(const H5ObjectHeader& group);
// The links along path in one file, up to the first external or user-defined link (where
// the walk cannot go on in this file) or the first missing name. std::runtime_error for
// malformed structures.
std::vector<LinkStep> walkPath(const FileSpan& file, const std::string& path);
