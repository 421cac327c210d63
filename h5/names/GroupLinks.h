// Finding the link called NAME among a group's links, wherever the group's object header
// keeps them: link messages in the header (compact storage), the fractal heap that a link
// info message names (dense storage, indexed by a version-2 B-tree of name hashes), or the
// symbol table that a symbol table message names. Both path resolvers and the tool use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "h5/file/H5Object.h"
#include "h5/header/H5LinkMsg.h"
#include "h5/header/H5ObjectHeader.h"

struct GroupLink {
  LinkKind kind = LinkKind::Hard;
  int32_t linkType = 0;    // as H5LinkMsg::linkType(): what a refusal names
  H5Object target;         // hard: the object's header; otherwise an empty view
  std::string targetFile;  // external: the file name as stored
  std::string targetPath;  // soft: the link value; external: the object path in that file
};

// The group's messages are searched in list order; the first that holds name wins.
// std::nullopt when none does; MalformedFileError for damaged link structures.
std::optional<GroupLink> findLink(const H5ObjectHeader& group, const std::string& name);
// As findLink, but std::out_of_range "could not find NAME" when the group has no such link.
GroupLink requireLink(const H5ObjectHeader& group, const std::string& name);
// std::runtime_error "link type N not supported." for a link no resolver follows.
[[noreturn]] void throwUnsupportedLinkType(const GroupLink& link);
