#include "h5/names/PathResolverV2.h"

#include "h5/names/GroupLinks.h"

namespace {
// As in libhdf5, the component "." names the group it is in (external links often target ".").
const std::string kCurrentGroup = ".";
}  // namespace

ResolvedPath PathResolverV2::resolve(const H5Path& path) const {
  SoftLinkBudget budget;
  return resolvePathInHeader(rootHeader, path, budget);
}

ResolvedPath PathResolverV2::resolvePathInHeader(const H5ObjectHeader& group, const H5Path& path,
                                                 SoftLinkBudget& budget) const {
  H5ObjectHeader current = path.isAbsolute() ? rootHeader : group;
  for (auto component = path.begin(); component != path.end(); ++component) {
    if (*component == kCurrentGroup) continue;
    const GroupLink link = requireLink(current, *component);
    const H5Path rest(path, component + 1);
    switch (link.kind) {
      case LinkKind::Hard: current = H5ObjectHeader(link.target); break;
      case LinkKind::Soft: {
        // The link's value is resolved from the group that holds the link.
        const H5Path target = H5Path(link.targetPath) + rest;
        budget.follow(target);
        return resolvePathInHeader(current, target, budget);
      }
      case LinkKind::External: return ResolvedPath::inOtherFile(link.targetFile, H5Path(link.targetPath) + rest);
      case LinkKind::UserDefined: throwUnsupportedLinkType(link);
    }
  }
  return ResolvedPath(current);
}
