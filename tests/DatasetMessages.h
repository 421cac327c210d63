// Test helper: the header messages of a dataset in a file that libhdf5 wrote, reached
// through the object header address that libhdf5 reports (no path resolution involved).
#pragma once

#include <hdf5.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "h5/file/H5File.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "support/H5Handle.h"
#include "support/H5Writer.h"

namespace testing_messages {

inline uint64_t objectHeaderAddress(const std::string& file, const std::string& path) {
  fixture::detail::Libhdf5Lock lock;
  const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (opened < 0) throw std::runtime_error("H5Fopen failed for " + file);
  H5O_info_t info;
  const herr_t status = H5Oget_info_by_name2(opened, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(opened);
  if (status < 0) throw std::runtime_error("H5Oget_info_by_name2 failed for " + path + " in " + file);
  return info.addr;
}

// The mapped file and the dataset's object header; the messages by type.
struct DatasetMessages {
  DatasetMessages(const std::string& name, const std::string& path)
      : DatasetMessages(name, objectHeaderAddress(name, path)) {}
  // A header at a known address (for copies of a file changed by hand, which libhdf5 need not open).
  DatasetMessages(const std::string& name, uint64_t headerAddress) : file(name), header(file.extent(), headerAddress) {}

  std::optional<H5Object> find(uint16_t type) const {
    for (int i = 0; i < header.numberOfMessages(); ++i)
      if (header.headerMessage(i).type == type) return header.headerMessage(i).object;
    return std::nullopt;
  }
  H5Object message(uint16_t type) const {
    const auto found = find(type);
    if (!found) throw std::runtime_error("no header message of type " + std::to_string(type));
    return *found;
  }
  H5DataspaceMsg dataspace() const { return H5DataspaceMsg(message(H5ObjectHeader::kDataspaceType)); }
  H5DatatypeMsg datatype() const { return H5DatatypeMsg(message(H5ObjectHeader::kDatatypeType)); }
  H5DataLayoutMsg layout() const { return H5DataLayoutMsg(message(H5ObjectHeader::kDataLayoutType)); }
  std::optional<H5FilterMsg> filters() const {
    const auto found = find(H5ObjectHeader::kFilterPipelineType);
    if (!found) return std::nullopt;
    return H5FilterMsg(*found);
  }

  H5File file;
  H5ObjectHeader header;
};

}  // namespace testing_messages
