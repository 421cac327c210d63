/*
 * Walks a path one component at a time from a group's object header. Each component is looked up
 * among the header's messages, and the step found is an object header, a path in another file, or
 * a soft link's path. Only the last of these starts the walk again, with the same budget, so soft
 * links that lead to each other end in an error.
 */
#include "h5/PathResolverV2.h"

#include <optional>
#include <stdexcept>

#include "h5/H5LinkInfoMsg.h"
#include "h5/H5LocalHeap.h"

namespace {
// As in libhdf5, the component "." names the group it is in (external links often target ".").
const std::string kCurrentGroup = ".";

std::unique_ptr<H5Path> softLink(const std::string& target, const H5Path& rest) {
  return std::make_unique<H5Path>(H5Path(target) + rest);
}
}  // namespace

ResolvedPath PathResolverV2::resolve(const H5Path& path) const {
  SoftLinkBudget budget;
  return resolvePathInHeader(rootHeader, path, budget);
}

ResolvedPath PathResolverV2::resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path,
                                                 SoftLinkBudget& budget) const {
  // An absolute path starts at the root whatever group was passed in, which is how absolute soft
  // link targets get there.
  H5ObjectHeader current = path.isAbsolute() ? rootHeader : header;
  for (auto component = path.begin(); component != path.end(); ++component) {
    if (*component == kCurrentGroup) continue;
    ResolvedPath step = findPathInObjectHeader(current, *component, H5Path(path, component + 1));
    if (step.softLinkPath) {
      budget.follow(*step.softLinkPath);
      // The link's path already carries the components after it, and a relative target counts from
      // the group that holds the link. With b in a/b/c a soft link to x/y, the walk goes on from a
      // with x/y/c.
      return resolvePathInHeader(current, *step.softLinkPath, budget);
    }
    // An external link ends the walk even with components left, since its path already includes
    // them.
    if (step.externalFile || component + 1 == path.end()) return step;
    current = std::move(step.objectHeader);
  }
  // Reached when the path is empty or ends in ".".
  return ResolvedPath(current);
}

ResolvedPath PathResolverV2::findPathInObjectHeader(const H5ObjectHeader& header, std::string name,
                                                    const H5Path& rest) const {
  const FileSpan& file = rootHeader.file();
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kLinkInfoType:
        // Not in dense storage (or no dense storage at all): try the next message.
        try {
          return findPathInLinkMsg(H5LinkInfoMsg(message.object).getLinkMessage(file, name), rest);
        } catch (const std::out_of_range&) {
          continue;
        }
      case H5ObjectHeader::kLinkType: {
        const H5LinkMsg link(message.object);
        // A link of an unknown type raises its error only when it is the one asked for, so it does
        // not block its neighbours.
        if (link.linkName() == name) return findPathInLinkMsg(link, rest);
        break;
      }
      case H5ObjectHeader::kSymbolTableType: {
        // A group kept as a symbol table (libhdf5 may write one in these files too).
        const H5SymbolTableMsg table(message.object);
        // Declared outside the try so that the try covers the search alone: an out_of_range from
        // following the member must not pass for a missing name.
        std::optional<H5SymbolTableEntry> member;
        try {
          member.emplace(H5SymbolTableEntry::findInSymbolTable(file, table.getAddressOfBTree(), table.getAddressOfHeap(), name));
        } catch (const std::out_of_range&) {
          continue;
        }
        return findPathInSymbolTableMember(table, *member, rest);
      }
      default:
        break;
    }
  }
  // A header without any links ends here too, so a component below a non-group is reported as not
  // found.
  throw std::out_of_range("could not find " + name);
}

ResolvedPath PathResolverV2::findPathInSymbolTableMember(const H5SymbolTableMsg& table, const H5SymbolTableEntry& member,
                                                         const H5Path& rest) const {
  if (member.cacheType() == H5SymbolTableEntry::kSoftLinkCached) {
    // The link value's offset counts in the heap of the group holding the link, so the heap comes
    // from the table, not from the member.
    const H5LocalHeap heap(member.file(), table.getAddressOfHeap());
    return ResolvedPath(H5ObjectHeader(), nullptr, softLink(heap.stringAt(member.getOffsetToLinkValue()), rest));
  }
  return ResolvedPath(member.objectHeader());
}

ResolvedPath PathResolverV2::findPathInLinkMsg(const H5LinkMsg& link, const H5Path& rest) const {
  switch (link.linkType()) {
    case H5LinkMsg::kHardLink:
      return ResolvedPath(H5ObjectHeader(link.hardLinkObjectHeader()));
    case H5LinkMsg::kExternalLink:
      return ResolvedPath(H5ObjectHeader(),
                          std::make_unique<ResolvedPath::ExternalFile>(
                              ResolvedPath::ExternalFile{link.targetFile(), H5Path(link.targetPath()) + rest}));
    case H5LinkMsg::kSoftLink:
      return ResolvedPath(H5ObjectHeader(), nullptr, softLink(link.targetPath(), rest));
    default:
      throw std::runtime_error("unknown link type " + std::to_string(link.linkType()));
  }
}
