/*
 * Walks a path from the root group, one name at a time, noting how each link is stored and where
 * it leads. Each step resolves the holder's full path again from the superblock, looks up one name
 * there, then appends that name for the next step.
 */
#include "LinkWalk.h"

#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/names/GroupLinks.h"
#include "h5/names/H5Path.h"
#include "h5/names/H5Superblock.h"

namespace {

std::string joinPath(const std::string& holder, const std::string& name) {
  return holder == "/" ? "/" + name : holder + "/" + name;
}

}  // namespace

std::string linkKindText(const std::optional<LinkKind>& kind) { return kind ? linkKindName(*kind) : "missing"; }

std::string groupStorage(const H5ObjectHeader& group) {
  bool linkMessages = false;
  for (int i = 0; i < group.numberOfMessages(); ++i) {
    const H5HeaderMessage message = group.headerMessage(i);
    if (message.type == H5ObjectHeader::kSymbolTableType) return "symbol table";
    if (message.type == H5ObjectHeader::kLinkInfoType &&
        H5LinkInfoMsg(message.object).getFractalHeapAddress() != kUndefinedAddress)
      return "dense links";
    // A link info message without a fractal heap counts too, so a group that holds no links yet
    // can still read as compact.
    if (message.type == H5ObjectHeader::kLinkType || message.type == H5ObjectHeader::kLinkInfoType) linkMessages = true;
  }
  return linkMessages ? "compact links" : "unknown";
}

std::vector<LinkStep> walkPath(const FileSpan& file, const std::string& path) {
  const H5Superblock superblock(file);
  std::vector<LinkStep> steps;
  std::string holder = "/";
  for (const std::string& name : H5Path(path)) {
    const ResolvedPath group = superblock.resolve(H5Path(holder));
    LinkStep step{holder, groupStorage(group.objectHeader), name, std::nullopt, ""};
    if (const std::optional<GroupLink> link = findLink(group.objectHeader, name)) {
      step.kind = link->kind;
      if (link->kind == LinkKind::Soft) step.target = link->targetPath;
      if (link->kind == LinkKind::External) step.target = link->targetFile + ":" + link->targetPath;
    }
    steps.push_back(step);
    // An empty kind differs from both, so a missing name ends the walk as well, after its step has
    // been recorded.
    if (step.kind != LinkKind::Hard && step.kind != LinkKind::Soft) break;
    holder = joinPath(holder, name);
  }
  return steps;
}
