#include "h5/PathResolverV0.h"

#include <optional>
#include <stdexcept>

#include "h5/GroupLinks.h"
#include "h5/H5LocalHeap.h"

namespace {
// As in libhdf5, the component "." names the group it is in (external links often target ".").
const std::string kCurrentGroup = ".";

bool holdsMessage(const H5ObjectHeader& header, uint16_t wanted) {
  for (int i = 0; i < header.numberOfMessages(); ++i)
    if (header.headerMessage(i).type == wanted) return true;
  return false;
}

// A header that can hold links: a symbol table, a link info or a link message.
bool isGroupHeader(const H5ObjectHeader& header) {
  return holdsMessage(header, H5ObjectHeader::kSymbolTableType) ||
         holdsMessage(header, H5ObjectHeader::kLinkInfoType) || holdsMessage(header, H5ObjectHeader::kLinkType);
}
}  // namespace

ResolvedPath PathResolverV0::resolve(const H5Path& path) const {
  SoftLinkBudget budget;
  return resolvePathInSymbolTableEntry(rootEntry, path, budget);
}

ResolvedPath PathResolverV0::resolvePathInSymbolTableEntry(const H5SymbolTableEntry& start, const H5Path& path,
                                                           SoftLinkBudget& budget) const {
  H5SymbolTableEntry current = path.isAbsolute() ? rootEntry : start;
  for (auto component = path.begin(); component != path.end(); ++component) {
    if (*component == kCurrentGroup) continue;
    if (current.cacheType() != H5SymbolTableEntry::kGroupCached) {
      // A group whose entry caches nothing is still a group when its header holds links.
      const H5ObjectHeader header = current.objectHeader();
      if (isGroupHeader(header)) return resolvePathInObjectHeader(header, H5Path(path, component), budget);
      throw std::runtime_error("Expected GROUP (cache_type = 1) at path item " + *component);
    }
    const H5Path rest(path, component + 1);
    // A group that received a link of the newer kind keeps its links in its header from
    // then on; libhdf5 leaves the entry's cached symbol table behind, stale.
    const H5ObjectHeader header = current.objectHeader();
    if (holdsMessage(header, H5ObjectHeader::kLinkInfoType))
      return followLinkInObjectHeader(header, *component, rest, budget);
    std::optional<H5SymbolTableEntry> child;
    try {
      child.emplace(current.find(*component));
    } catch (const std::out_of_range&) {
      return followLinkInObjectHeader(header, *component, rest, budget);
    }
    if (child->cacheType() == H5SymbolTableEntry::kSoftLinkCached)
      return findPathInScratchSpace(current, *child, rest, budget);
    current = *child;
  }
  return ResolvedPath(current.objectHeader());
}

ResolvedPath PathResolverV0::resolvePathInObjectHeader(const H5ObjectHeader& group, const H5Path& path,
                                                       SoftLinkBudget& budget) const {
  if (path.isAbsolute()) return resolvePathInSymbolTableEntry(rootEntry, path, budget);
  auto first = path.begin();
  while (first != path.end() && *first == kCurrentGroup) ++first;
  if (first == path.end()) return ResolvedPath(group);
  return followLinkInObjectHeader(group, *first, H5Path(path, first + 1), budget);
}

ResolvedPath PathResolverV0::followLinkInObjectHeader(const H5ObjectHeader& group, const std::string& name,
                                                      const H5Path& rest, SoftLinkBudget& budget) const {
  const GroupLink link = requireLink(group, name);
  switch (link.kind) {
    case LinkKind::Hard:
      // A member of a symbol table that caches its own table is walked through it.
      if (link.entry && link.entry->cacheType() == H5SymbolTableEntry::kGroupCached)
        return resolvePathInSymbolTableEntry(*link.entry, rest, budget);
      return resolvePathInObjectHeader(H5ObjectHeader(link.target), rest, budget);
    case LinkKind::Soft:
      budget.follow(link.targetPath);
      return resolvePathInObjectHeader(group, H5Path(link.targetPath) + rest, budget);
    case LinkKind::External: return ResolvedPath::inOtherFile(link.targetFile, H5Path(link.targetPath) + rest);
    case LinkKind::UserDefined: break;
  }
  throwUnsupportedLinkType(link);
}

ResolvedPath PathResolverV0::findPathInScratchSpace(H5SymbolTableEntry group, H5SymbolTableEntry link,
                                                    const H5Path& rest, SoftLinkBudget& budget) const {
  const std::string value = H5LocalHeap(group.file(), group.getAddressOfHeap()).stringAt(link.getOffsetToLinkValue());
  budget.follow(value);
  return resolvePathInSymbolTableEntry(group, H5Path(value) + rest, budget);
}
