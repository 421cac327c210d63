#include "h5/names/GroupLinks.h"

#include <stdexcept>

#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/heap/H5LocalHeap.h"
#include "h5/names/H5SymbolTableEntry.h"

namespace {

GroupLink fromLinkMessage(const H5LinkMsg& link) {
  return {link.linkKind(), link.linkType(), link.hardLinkObjectHeader(), link.targetFile(), link.targetPath()};
}

// A symbol table member is a hard link, or a soft link whose value lies in the table's heap.
GroupLink fromSymbolTableMember(const H5SymbolTableEntry& member, uint64_t heapAddress) {
  if (member.cacheType() == H5SymbolTableEntry::kSoftLinkCached) {
    const std::string value = H5LocalHeap(member.file(), heapAddress).stringAt(member.getOffsetToLinkValue());
    return {LinkKind::Soft, static_cast<int32_t>(LinkKind::Soft), H5Object(), "", value};
  }
  return {LinkKind::Hard, static_cast<int32_t>(LinkKind::Hard), H5Object(member.file(), member.objectHeaderAddress()),
          "", ""};
}

}  // namespace

std::optional<GroupLink> findLink(const H5ObjectHeader& group, const std::string& name) {
  const FileSpan& file = group.file();
  for (int i = 0; i < group.numberOfMessages(); ++i) {
    const H5HeaderMessage message = group.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kLinkType: {
        const H5LinkMsg link(message.object);
        if (link.linkName() == name) return fromLinkMessage(link);
        break;
      }
      case H5ObjectHeader::kLinkInfoType:
        // Not in dense storage (or no dense storage at all): try the next message.
        try {
          return fromLinkMessage(H5LinkInfoMsg(message.object).getLinkMessage(file, name));
        } catch (const std::out_of_range&) {
          break;
        }
      case H5ObjectHeader::kSymbolTableType: {
        // A group kept as a symbol table (libhdf5 writes them in files of every generation).
        const H5SymbolTableMsg table(message.object);
        std::optional<H5SymbolTableEntry> member;
        try {
          member.emplace(
              H5SymbolTableEntry::findInSymbolTable(file, table.getAddressOfBTree(), table.getAddressOfHeap(), name));
        } catch (const std::out_of_range&) {
          break;
        }
        return fromSymbolTableMember(*member, table.getAddressOfHeap());
      }
      default: break;
    }
  }
  return std::nullopt;
}

GroupLink requireLink(const H5ObjectHeader& group, const std::string& name) {
  std::optional<GroupLink> link = findLink(group, name);
  if (!link) throw std::out_of_range("could not find " + name);
  return std::move(*link);
}

void throwUnsupportedLinkType(const GroupLink& link) {
  throw std::runtime_error("link type " + std::to_string(link.linkType) + " not supported.");
}
