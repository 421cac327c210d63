/*
 * Turns four small datasets of a master file into text items for a report. The master is opened
 * once and shared by the reads, and a dataset that cannot be read becomes an item carrying its
 * problem, so the rest of the list is still produced. An exception from opening the master itself
 * is not caught here and reaches the caller of readSeriesMetadata.
 */
#include "HeaderMetadata.h"

#include <unistd.h>

#include <cstring>
#include <sstream>

#include "DatasetDescription.h"
#include "PixelMask.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "plugin/OutputCapture.h"
#include "plugin/SeriesLayout.h"

namespace {

using namespace zorbel::series;

// The one element of a scalar dataset as text, with its type.
std::string scalarText(const Dataset& dataset, const DatasetLayout& layout) {
  // One element is required, not zero dimensions, so a dataset of shape {1} also counts as a
  // scalar.
  if (dataset.elementCount() != 1) return std::to_string(dataset.elementCount()) + " elements of " + typeName(layout);
  const uint64_t size = dataset.dataSize();
  if (size == 0 || size > 8) return typeName(layout);
  unsigned char bytes[8] = {};
  dataset.readSelection(bytes, std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  std::ostringstream text;
  if (layout.typeClass == kFloatingPointClass && size == 4) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    text << value;
  } else if (layout.typeClass == kFloatingPointClass && size == 8) {
    double value;
    std::memcpy(&value, bytes, sizeof value);
    text << value;
  } else if (layout.typeClass == kFixedPointClass) {
    // The value travels as int64_t; casting it back for unsigned types restores the large ones, so
    // a widened -1 prints as 18446744073709551615.
    const int64_t value = widenElement(bytes, size, layout.isSigned);
    if (layout.isSigned)
      text << value;
    else
      text << static_cast<uint64_t>(value);
  }
  return text.str() + " (" + typeName(layout) + ")";
}

MetadataItem readItem(const H5File& file, const std::string& master, const char* name, const char* path) {
  MetadataItem item{name, path, false, "", ""};
  try {
    // A failed resolution's line is the reader's; the problem here says the same.
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    const Dataset dataset(file, path);
    item.value = scalarText(dataset, describeDataset(master, path));
    // Set last, so an exception from either step above leaves found false beside the problem.
    item.found = true;
  } catch (const std::exception& error) {
    item.problem = error.what();
  }
  return item;
}

}  // namespace

std::vector<MetadataItem> readSeriesMetadata(const std::string& master) {
  const H5File file(master);
  std::vector<MetadataItem> items;
  for (const auto& [name, path] :
       {std::pair{"x_pixel_size", kXPixelSizePath}, std::pair{"y_pixel_size", kYPixelSizePath},
        std::pair{"nimages", kNImagesPath}, std::pair{"ntrigger", kNTriggerPath}})
    items.push_back(readItem(file, master, name, path));
  return items;
}
