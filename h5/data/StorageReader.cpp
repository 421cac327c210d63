/*
 * Turns a storage description into a shared, read-only reader, choosing the class by the storage
 * kind alone.
 */
#include "h5/data/StorageReader.h"

#include <utility>

#include "h5/data/StoredDataReader.h"
#include "h5/data/VirtualDataReader.h"

std::shared_ptr<const StorageReader> makeStorageReader(StorageDescription described) {
  switch (described.storage.kind()) {
    case DataStorage::Kind::Compact:
    case DataStorage::Kind::Contiguous:
    case DataStorage::Kind::Chunked: return std::make_shared<const StoredDataReader>(std::move(described));
    case DataStorage::Kind::Virtual: return std::make_shared<const VirtualDataReader>(described);
    case DataStorage::Kind::None: break;
  }
  // Reached for None and for a value outside the enumerators, so the pointer must be tested before
  // use.
  return nullptr;
}
