#include "h5/names/PathResolverV0.h"

#include "h5/names/PathResolverV2.h"

ResolvedPath PathResolverV0::resolve(const H5Path& path) const {
  // libhdf5 decodes the root entry whole, refusing a cache type it does not know, and then
  // reads only the root group's object header.
  rootEntry.cacheType();
  return PathResolverV2(rootEntry.objectHeader()).resolve(path);
}
