/*
 * Finds where the numbered frame datasets of a master lead and whether they open. dataFileEntry
 * looks up the link, resolves it to a file and object path, then describes the dataset to get its
 * frame count; listDataFiles repeats this for successive numbers. Once a link is found, later
 * exceptions become the entry's problem text, but a failure to open the master still reaches the
 * caller.
 */
#include "DataFileList.h"

#include <filesystem>

#include "DatasetDescription.h"
#include "LinkWalk.h"
#include "h5/H5File.h"
#include "h5/H5Path.h"
#include "h5/H5Superblock.h"
#include "h5/ObjectLocator.h"
#include "plugin/SeriesLayout.h"

DataFileEntry dataFileEntry(const std::string& master, uint64_t number) {
  const H5File masterFile(master);
  const H5Superblock superblock(masterFile.extent());
  DataFileEntry entry;
  entry.link = zorbel::series::frameDatasetName(number);
  const std::string path = zorbel::series::frameDatasetPath(number);
  const std::vector<LinkStep> steps = walkPath(masterFile.extent(), path);
  if (!steps.empty()) entry.linkKind = steps.back().kind;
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
    // With the error_code overload a file-system error does not throw; it counts as not found.
    entry.fileExists = std::filesystem::is_regular_file(entry.filePath, error);
    if (entry.fileExists) {
      const DatasetLayout layout = describeDataset(master, path);
      if (!layout.dims.empty()) entry.frames = layout.dims.front();
      const H5File dataFile(entry.filePath);
      entry.superblockVersion = H5Superblock(dataFile.extent()).version();
    } else {
      entry.problem = "data file not found";
    }
  } catch (const std::exception& error) {
    entry.problem = error.what();
  }
  return entry;
}

std::vector<DataFileEntry> listDataFiles(const std::string& master, uint64_t expected) {
  std::vector<DataFileEntry> entries;
  for (uint64_t number = 1; number <= expected + 1; ++number) {
    DataFileEntry entry = dataFileEntry(master, number);
    // One past the expected ones, a missing link is as it should be; before, it is reported.
    if (!entry.linkKind) {
      // With 3 expected and only links 1 and 2 present, entry 3 is listed without a linkKind and
      // the loop ends.
      if (number <= expected) entries.push_back(entry);
      break;
    }
    entries.push_back(entry);
  }
  return entries;
}
