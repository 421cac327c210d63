#include "FailureCause.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "DataFileList.h"
#include "DatasetDescription.h"
#include "LinkWalk.h"
#include "TextFormat.h"
#include "VirtualSources.h"
#include "compression/FilterPipeline.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "h5/names/H5Superblock.h"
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

// Filters by their registered identifier, for the lines that name one.
struct FilterName {
  uint16_t id;
  const char* name;
};
constexpr FilterName kFilterNames[] = {
    {1, "deflate"}, {2, "shuffle"},  {3, "fletcher32"}, {4, "szip"},      {5, "n-bit"},      {6, "scale-offset"},
    {305, "LZO"},   {307, "bzip2"},  {32000, "LZF"},    {32001, "blosc"}, {32004, "LZ4"},    {32008, "bitshuffle"},
    {32013, "zfp"}, {32015, "zstd"}, {32017, "SZ"},     {32019, "JPEG"},  {32026, "blosc2"},
};

// The pipeline's own answer: a filter it cannot undo refuses any chunk with "... not supported.".
std::optional<std::string> refusalOf(uint16_t id, const std::vector<int32_t>& clientData) {
  try {
    const zorbel::FilterPipeline pipeline({{id, clientData}});
    const char stored = 0;
    char decoded = 0;
    pipeline.decode(&stored, 1, &decoded, 1, 0);
  } catch (const std::exception& refusal) {
    if (endsWith(refusal.what(), kNotSupportedEnd)) return std::string(refusal.what());
  }
  return std::nullopt;
}

// The filters of the table that the module decodes, by name and number.
std::string readableFilters() {
  std::string names;
  for (const FilterName& filter : kFilterNames)
    if (!refusalOf(filter.id, {})) names += (names.empty() ? "" : ", ") + filterName(filter.id);
  return names;
}

// The data file that holds a numbered frame dataset, as its link names it (or as opened).
std::string dataFileName(const std::string& master, uint64_t number) {
  const DataFileEntry entry = dataFileEntry(master, number);
  return entry.fileName.empty() ? entry.filePath : entry.fileName;
}

// A file that ends before the end its superblock states: "data file X is truncated at N bytes
// where M are needed", or empty.
std::string truncation(const std::string& path, const std::string& what) {
  try {
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    const H5File file(path);
    const H5Superblock superblock(file.extent());
    if (!superblock.truncated()) return "";
    return what + " is truncated at " + std::to_string(file.fileSize()) + " bytes where " +
           std::to_string(superblock.positionInFile() + superblock.endOfFileAddress()) + " are needed";
  } catch (const std::exception&) {
    return "";  // not readable as HDF5: the other causes say why
  }
}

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

// Where the frame's stored bytes lie: "N bytes at byte B of FILE", or empty when the index
// itself cannot say.
std::string storedPlace(const Dataset& dataset, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                        const std::string& file) {
  try {
    const std::vector<Dataset::FilePart> parts = dataset.storedParts(start, count);
    if (parts.size() != 1) return "";
    const Dataset::FilePart& part = parts.front();
    return std::to_string(part.bytes.length()) + " bytes at byte " +
           std::to_string(static_cast<uint64_t>(part.bytes.base() - part.file.base())) + " of " + file;
  } catch (const std::exception&) {
    return "";
  }
}

// A virtual dataset's refusal names the source it could not read: that is the cause.
std::string frameReadProblem(const std::string& master, const FramePlace& place, const ModuleHeader& header,
                             bool isVirtual, int32_t number, const std::string& file) {
  zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
  const std::vector<uint64_t> start = {place.index, 0, 0};
  const std::vector<uint64_t> count = {1, static_cast<uint64_t>(header.ny), static_cast<uint64_t>(header.nx)};
  std::string where;
  try {
    const Dataset dataset(H5File(master), place.path);
    dataset.requireStoredSelection(start, count);
    if (!isVirtual) where = storedPlace(dataset, start, count, file);
    std::vector<char> bytes(header.pixelCount() * dataset.dataSize());
    dataset.readSelection(bytes.data(), start, count, Dataset::NeverWritten::Refuse);
  } catch (const std::out_of_range& missing) {
    return isVirtual ? missingSource(master, place, missing.what())
                     : "the chunk of frame " + std::to_string(number) + " was never written (in " + file + ")";
  } catch (const std::exception& error) {
    if (const std::string filter = unsupportedFilter(describeDataset(master, place.path)); !filter.empty())
      return place.name + " is stored in a way the module does not read: " + filter;
    const std::string what = error.what();
    if (endsWith(what, kNotSupportedEnd)) return place.name + " is stored in a way the module does not read: " + what;
    return "the chunk of frame " + std::to_string(number) + (where.empty() ? " in " + file : " (" + where + ")") +
           " is damaged: " + what;
  }
  return "";
}

std::string readableCause(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code) {
  const FramePlace place = placeOf(master, number);
  const std::string file =
      place.number > 0 ? dataFileName(master, place.number) : std::filesystem::path(master).filename().string();
  if (place.number > 0) {
    if (std::string problem = dataFileProblem(master, place.number); !problem.empty()) return problem;
    const DataFileEntry entry = dataFileEntry(master, place.number);
    if (std::string truncated = truncation(entry.filePath, "data file " + file); !truncated.empty()) return truncated;
  } else if (std::string truncated = truncation(master, "the master " + file); !truncated.empty()) {
    return truncated;
  }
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
  return frameReadProblem(master, place, header, layout.isVirtual, number, file);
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

// A data file given where the master belongs, by its name (NAME_data_NNNNNN.h5) or its content
// (frames at /entry/data/data and no pixel mask): where its master probably is.
std::string dataFileInsteadOfMaster(const std::string& given) {
  const std::filesystem::path path(given);
  static const std::regex kDataFileName("(.*)_data_[0-9]{6}\\.h5");
  std::smatch match;
  const std::string name = path.filename().string();
  bool looksLikeData = std::regex_match(name, match, kDataFileName);
  if (!looksLikeData) {
    try {
      zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
      const H5File file(given);
      const auto reaches = [&file](const char* target) {
        const std::vector<LinkStep> steps = walkPath(file.extent(), target);
        return !steps.empty() && steps.back().kind.has_value();
      };
      looksLikeData = reaches(kFramesPath) && !reaches(kPixelMaskPath);
    } catch (const std::exception&) {
      return "";
    }
  }
  if (!looksLikeData) return "";
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ignored;
  if (!match.empty()) {
    const std::filesystem::path beside = folder / (match[1].str() + "_master.h5");
    if (std::filesystem::exists(beside, ignored))
      return "this looks like a data file: its master is probably " + beside.string();
  }
  std::vector<std::string> masters;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    if (entry.path().filename().string().find("master") != std::string::npos && entry.path().extension() == ".h5")
      masters.push_back(entry.path().string());
  std::sort(masters.begin(), masters.end());
  if (masters.empty()) return "this looks like a data file (frames and no pixel mask), and no master is beside it";
  return "this looks like a data file: its master is probably " + masters.front();
}

}  // namespace

std::string filterName(uint16_t id) {
  for (const FilterName& filter : kFilterNames)
    if (filter.id == id) return std::string(filter.name) + " (filter " + std::to_string(id) + ")";
  return "filter " + std::to_string(id);
}

FrameFailure frameFailure(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code,
                          const std::string& moduleLines) {
  FrameFailure failure{number, code, frameFailureCause(master, header, number, code), moduleLines};
  if (const std::string names = systemErrorNames(moduleLines); !names.empty())
    failure.cause += (failure.cause.empty() ? "" : " (") + names + (failure.cause.empty() ? "" : ")");
  return failure;
}

std::string failureText(const FrameFailure& failure) {
  const std::string code = "code " + std::to_string(failure.code);
  const std::string module = "the module (" + code + "): " + linesInOneLine(failure.moduleLines);
  if (failure.cause.empty())
    return "frame " + std::to_string(failure.number) + ": " + explainCode(EntryPoint::Data, failure.code) + "; " +
           module;
  return "frame " + std::to_string(failure.number) + ": " + failure.cause + "; " + module;
}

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
  std::error_code ignored;
  if (std::filesystem::is_directory(master, ignored))
    return master + " is a directory: give the series' master file (its name usually ends in _master.h5)";
  if (std::string master2 = dataFileInsteadOfMaster(master); !master2.empty()) return master2;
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
  for (const DatasetLayout::Filter& filter : layout.filters)
    if (refusalOf(filter.id, filter.clientData))
      return filterName(filter.id) + " is not supported; the module reads " + readableFilters();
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
