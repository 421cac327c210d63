/*
 * Finds the numbered frame datasets of a master and tells for each where its link leads, whether
 * that file is there and how far its writer has got. listDataFiles asks dataFileEntry for one
 * number after another until a link is missing or the count is reached. A failure with a data file
 * is kept as text in its entry, so one bad file does not end the listing.
 */
#include "DataFileList.h"

#include <filesystem>

#include "DatasetDescription.h"
#include "LinkWalk.h"
#include "h5/file/H5File.h"
#include "h5/header/H5AttributeMsg.h"
#include "h5/names/H5Path.h"
#include "h5/names/H5Superblock.h"
#include "h5/names/ObjectLocator.h"
#include "plugin/SeriesLayout.h"

namespace {

// The frames a data file's frame numbers promise (image_nr_high - image_nr_low + 1), if it has them.
std::optional<uint64_t> framesPromised(const H5File& file, const std::string& objectPath) {
  try {
    const LocatedObject located = ObjectLocator().locate(file, objectPath);
    const std::optional<H5AttributeMsg> low = findAttribute(located.header, "image_nr_low");
    const std::optional<H5AttributeMsg> high = findAttribute(located.header, "image_nr_high");
    // A high below the low gives no promise, not a difference wrapped into a huge unsigned count.
    // Frame numbers 101 to 200 promise 100.
    if (!low || !high || high->integerValue() < low->integerValue()) return std::nullopt;
    return static_cast<uint64_t>(high->integerValue() - low->integerValue() + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string writerStateText(H5Superblock::WriterState state, int superblockVersion, std::optional<uint64_t> frames,
                            std::optional<uint64_t> promised) {
  switch (state) {
    case H5Superblock::WriterState::SwmrWriting:
      return "open for SWMR writing: " + (frames ? std::to_string(*frames) : std::string("?")) +
             (promised ? " of " + std::to_string(*promised) : std::string()) + " frames";
    case H5Superblock::WriterState::Writing: return "open for writing: unreadable until closed";
    case H5Superblock::WriterState::Final: return superblockVersion == 3 ? "final" : "no writer state recorded";
    case H5Superblock::WriterState::Unflagged:
    case H5Superblock::WriterState::Unknown: break;
  }
  return "no writer state recorded";
}

}  // namespace

DataFileEntry dataFileEntry(const std::string& master, uint64_t number) {
  // Opened outside the try: trouble with the master itself goes to the caller as an exception,
  // trouble with the data file ends in entry.problem.
  const H5File masterFile(master);
  const H5Superblock superblock(masterFile.extent());
  DataFileEntry entry;
  entry.link = zorbel::series::frameDatasetName(number);
  const std::string path = zorbel::series::frameDatasetPath(number);
  const std::vector<LinkStep> steps = walkPath(masterFile.extent(), path);
  if (!steps.empty()) entry.linkKind = steps.back().kind;
  // Without a link kind there is nothing to resolve; listDataFiles takes such an entry as the end
  // of the series.
  if (!entry.linkKind) return entry;
  try {
    const ResolvedPath resolved = superblock.resolve(H5Path(path));
    if (resolved.externalFile) {
      entry.fileName = resolved.externalFile->fileName;
      entry.objectPath = resolved.externalFile->path;
      entry.filePath = linkedFileName(masterFile, entry.fileName);
    } else {
      entry.filePath = master;
      entry.objectPath = path;
    }
    std::error_code error;
    // With an error code this returns false where it would otherwise throw, so a directory or an
    // unreachable path counts as missing too.
    entry.fileExists = std::filesystem::is_regular_file(entry.filePath, error);
    if (entry.fileExists) {
      // The writer's state first: a file open for writing tells no more.
      const H5File dataFile(entry.filePath);
      const H5Superblock dataSuperblock(dataFile.extent());
      entry.superblockVersion = dataSuperblock.version();
      // Set without counts so that a state remains if describeDataset throws: a SWMR file then
      // reads "? frames". Otherwise the second assignment replaces it, for example with "40 of 100
      // frames".
      entry.state = writerStateText(dataSuperblock.writerState(), *entry.superblockVersion, std::nullopt, std::nullopt);
      const DatasetLayout layout = describeDataset(master, path);
      if (!layout.dims.empty()) entry.frames = layout.dims.front();
      entry.state = writerStateText(dataSuperblock.writerState(), *entry.superblockVersion, entry.frames,
                                    framesPromised(dataFile, entry.objectPath));
    } else {
      entry.state = "missing";
      entry.problem = "data file not found";
    }
  } catch (const std::exception& error) {
    entry.problem = error.what();
  }
  return entry;
}

std::vector<DataFileEntry> listDataFiles(const std::string& master, uint64_t expected) {
  std::vector<DataFileEntry> entries;
  // With 3 expected, numbers 1 to 4 are tried. If link 2 is missing, the list holds entries 1 and
  // 2 and ends there.
  for (uint64_t number = 1; number <= expected + 1; ++number) {
    DataFileEntry entry = dataFileEntry(master, number);
    // One past the expected ones, a missing link is as it should be; before, it is reported.
    if (!entry.linkKind) {
      if (number <= expected) entries.push_back(entry);
      break;
    }
    entries.push_back(entry);
  }
  return entries;
}
