#include "FailureCause.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "DataFileList.h"
#include "DatasetDescription.h"
#include "LinkWalk.h"
#include "VirtualSources.h"
#include "compression/FilterPipeline.h"
#include "h5/Dataset.h"
#include "h5/H5File.h"
#include "h5/H5Superblock.h"
#include "plugin/OutputCapture.h"
#include "plugin/SeriesLayout.h"

namespace {

using namespace zorbel::series;

constexpr const char* kErrorCodeMark = "ERROR CODE: ";
constexpr const char* kNotSupportedEnd = "not supported.";

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where the module looks for a frame: the dataset (a path in the master) and the frame's index
// along its first dimension, by the module's rule (data_000001's frame count per dataset).
struct FramePlace {
  std::string path;
  std::string name;     // as the cause lines name the dataset
  uint64_t number = 0;  // data_NNNNNN's number; 0 for frames in the master
  uint64_t index = 0;
};

FramePlace placeOf(const std::string& master, int32_t frameNumber) {
  const auto frame = static_cast<uint64_t>(frameNumber) - 1;
  const H5File file(master);
  const std::vector<LinkStep> steps = walkPath(file.extent(), kFirstFrameDatasetPath);
  if (steps.empty() || !steps.back().kind) return {kFramesPath, kFramesPath, 0, frame};
  const DatasetLayout first = describeDataset(master, kFirstFrameDatasetPath);
  if (first.dims.empty() || first.dims.front() == 0) throw std::runtime_error(frameDatasetName(1) + " holds no frames");
  const uint64_t perDataset = first.dims.front();
  const uint64_t number = frame / perDataset + 1;
  return {frameDatasetPath(number), frameDatasetName(number), number, frame % perDataset};
}

// Why the data file of a numbered frame dataset is not there, or empty when it is.
std::string dataFileProblem(const std::string& master, uint64_t number) {
  const DataFileEntry entry = dataFileEntry(master, number);
  if (!entry.linkKind) return "data file missing: the master has no link " + entry.link;
  if (!entry.fileExists) return "data file " + (entry.fileName.empty() ? entry.filePath : entry.fileName) + " missing";
  if (!entry.problem.empty()) return entry.link + " cannot be read: " + entry.problem;
  return "";
}

// Reads the frame with the reader as the module does (never-written storage refused), with
// the reader's own lines kept off the terminal: the module has printed its lines already.
// The source of a virtual frame dataset that holds the frame and does not open, named as the
// mappings list it; the reader's refusal when none of them is.
std::string missingSource(const std::string& master, const FramePlace& place, const std::string& refusal) {
  for (const VirtualSourceEntry& source : virtualSources(master, place.path))
    if (!source.opens && source.firstIndex && *source.firstIndex <= place.index && place.index <= *source.lastIndex)
      return "virtual source " + source.openedAs + ":" + source.dataset + " missing (" + source.problem + ")";
  return refusal;
}

// A virtual dataset's refusal names the source it could not read: that is the cause.
std::string frameReadProblem(const std::string& master, const FramePlace& place, const ModuleHeader& header,
                             bool isVirtual) {
  zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
  const std::vector<uint64_t> start = {place.index, 0, 0};
  const std::vector<uint64_t> count = {1, static_cast<uint64_t>(header.ny), static_cast<uint64_t>(header.nx)};
  try {
    const Dataset dataset(H5File(master), place.path);
    dataset.requireStoredSelection(start, count);
    std::vector<char> bytes(header.pixelCount() * dataset.dataSize());
    dataset.readSelection(bytes.data(), start, count, Dataset::NeverWritten::Refuse);
  } catch (const std::out_of_range& missing) {
    return isVirtual ? missingSource(master, place, missing.what()) : "chunk never written";
  } catch (const std::exception& error) {
    std::string what = error.what();
    if (const std::string filter = unsupportedFilter(describeDataset(master, place.path)); !filter.empty())
      what = filter;
    if (endsWith(what, kNotSupportedEnd)) return place.name + " is stored in a way the module does not read: " + what;
    return "chunk damaged (" + what + ")";
  }
  return "";
}

std::string readableCause(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code) {
  const FramePlace place = placeOf(master, number);
  if (place.number > 0)
    if (std::string problem = dataFileProblem(master, place.number); !problem.empty()) return problem;
  const DatasetLayout layout = describeDataset(master, place.path);
  if (layout.dims.empty() || place.index >= layout.dims.front())
    return "frame " + std::to_string(number) + " would be frame " + std::to_string(place.index + 1) + " of " +
           place.name + ", which holds " + std::to_string(layout.dims.empty() ? 0 : layout.dims.front()) + " frames";
  if (code == -3)
    return "the frames of " + place.name + " are " + typeName(layout) +
           "s: the module delivers 8-, 16- and 32-bit integers";
  if (layout.dims.size() != 3 || layout.dims[1] != static_cast<uint64_t>(header.ny) ||
      layout.dims[2] != static_cast<uint64_t>(header.nx))
    return "the frames of " + place.name + " (" + std::to_string(layout.dims.size()) +
           "-dimensional) do not have the pixel mask's shape";
  return frameReadProblem(master, place, header, layout.isVirtual);
}

// The stored value of a scalar integer count, when it is zero or negative.
std::string nonPositiveCount(const H5File& file, const char* path, const char* name) {
  try {
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    const Dataset dataset(file, path);
    const uint64_t size = dataset.dataSize();
    if (dataset.dataTypeId() != kFixedPointClass || dataset.elementCount() != 1 || size == 0 || size > 8) return "";
    uint64_t bits = 0;
    dataset.readSelection(&bits, std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
    const unsigned shift = static_cast<unsigned>(64 - 8 * size);
    const int64_t value = dataset.isSigned() ? static_cast<int64_t>(bits << shift) >> shift : 0;
    if (bits == 0 || value < 0)
      return std::string(name) + " is " + std::to_string(bits == 0 ? 0 : value) +
             ": a series needs at least one (the type is not the problem)";
  } catch (const std::exception&) {
    // Missing or unreadable: the module's own line says so.
  }
  return "";
}

// Why the master alone does not lead to the series, as far as the reader can tell.
std::string seriesCause(const std::string& master) {
  std::optional<H5File> opened;
  {
    // A master that does not open: the module has said so, with the error number.
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    opened.emplace(master);
  }
  const H5File& file = *opened;
  for (const auto& [path, name] : {std::pair{kNImagesPath, "nimages"}, std::pair{kNTriggerPath, "ntrigger"}})
    if (std::string cause = nonPositiveCount(file, path, name); !cause.empty()) return cause;
  const std::vector<LinkStep> steps = walkPath(file.extent(), kFirstFrameDatasetPath);
  if (steps.empty() || !steps.back().kind) return "";
  std::string cause = dataFileProblem(master, 1);
  std::error_code ignored;
  if (!cause.empty() && std::filesystem::is_symlink(master, ignored))
    cause += " (the master is a symbolic link: its data files are looked for beside the link, in " +
             H5File::directoryOf(master) + ")";
  return cause;
}

}  // namespace

std::string frameFailureCause(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code) {
  if (number < 1 || number > header.frameCount)
    return "frame number out of range (series has " + std::to_string(header.frameCount) + " frames)";
  try {
    return readableCause(master, header, number, code);
  } catch (const std::exception& error) {
    return std::string("the frame's dataset cannot be read: ") + error.what();
  }
}

std::string headerFailureCause(const std::string& master, const std::string& moduleLines) {
  std::string cause = systemErrorNames(moduleLines);
  try {
    const std::string series = seriesCause(master);
    if (!series.empty()) cause += (cause.empty() ? "" : "; ") + series;
  } catch (const std::exception&) {
    // The master itself does not open or parse: the module's lines and the error names say it.
  }
  return cause;
}

std::string unsupportedFilter(const DatasetLayout& layout) {
  for (const DatasetLayout::Filter& filter : layout.filters) {
    // The pipeline's own answer: a filter it cannot undo refuses any chunk with its reason.
    const zorbel::FilterPipeline pipeline({{filter.id, filter.clientData}});
    const char stored = 0;
    char decoded = 0;
    try {
      pipeline.decode(&stored, 1, &decoded, 1, 0);
    } catch (const std::exception& refusal) {
      if (endsWith(refusal.what(), kNotSupportedEnd)) return refusal.what();
    }
  }
  return "";
}

std::string systemErrorNames(const std::string& moduleLines) {
  const std::string& lines = moduleLines;
  std::string names;
  for (size_t at = lines.find(kErrorCodeMark); at != std::string::npos; at = lines.find(kErrorCodeMark, at + 1)) {
    const size_t digits = at + std::strlen(kErrorCodeMark);
    size_t end = digits;
    while (end < lines.size() && std::isdigit(static_cast<unsigned char>(lines[end]))) ++end;
    if (end == digits || end - digits > 6) continue;
    const std::string number = lines.substr(digits, end - digits);
    if (!names.empty()) names += "; ";
    names += kErrorCodeMark + number + " is " + std::strerror(std::stoi(number));
  }
  return names;
}
