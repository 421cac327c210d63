// zorbel info MASTER [--json] [--verify]
// The header as the host receives it from the module, and what a user needs to trust it:
// where the frames come from, how they are stored, and what the pixel mask holds. Its checks
// are the module's own calls: the first and last frame of every data file (every frame with
// --verify) read as the host reads them. When the module refuses the header, the report
// shows what the reader could read all the same, then the failing step.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Arguments.h"
#include "ChunkStatistics.h"
#include "Commands.h"
#include "DataFileList.h"
#include "DatasetDescription.h"
#include "FailureCause.h"
#include "FrameRunner.h"
#include "HeaderMetadata.h"
#include "HostSession.h"
#include "LinkWalk.h"
#include "PixelMask.h"
#include "Progress.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "VirtualSources.h"
#include "h5/file/H5File.h"
#include "h5/names/H5Superblock.h"
#include "plugin/OutputCapture.h"
#include "plugin/SeriesLayout.h"

namespace {

using zorbel::series::kFirstFrameDatasetPath;
using zorbel::series::kFramesPath;
using zorbel::series::kPixelMaskPath;
constexpr int kMaskBits = 32;
// Without a header there is no frame count to say how many data files to expect: the links
// are listed up to the first missing one, at most this many.
constexpr uint64_t kDataFilesListedWithoutHeader = 100000;
// Failing frames that --verify names with the cause and the module's lines, one a line; the
// rest are counted (finding a cause opens the files again).
constexpr size_t kFailuresNamed = 100;

// Sizes are in bytes. minimum, median, maximum and total stay 0 when no chunk was stored, so look
// at count before using them.
struct ChunkSummary {
  uint64_t count = 0;    // chunks written
  uint64_t missing = 0;  // chunks never written
  uint64_t decodedSize = 0;
  uint64_t minimum = 0, median = 0, maximum = 0, total = 0;
  // Decoded bytes over stored bytes, with one decoded size taken for the whole series: 4 chunks of
  // 1000 bytes stored in 800 bytes give 4000 / 800 = 5. Nothing stored gives 0 instead of a
  // division by zero.
  double ratio() const {
    return total == 0 ? 0.0 : static_cast<double>(decodedSize * count) / static_cast<double>(total);
  }
};

// A pixel with several bits set is counted under each of them in bitCounts but at most once in the
// delivered counts, so the two sets of numbers need not add up to the same total.
struct MaskSummary {
  std::optional<StoredMask> mask;
  std::string problem;
  std::array<uint64_t, kMaskBits> bitCounts{};
  uint64_t outOfRange = 0;  // values outside [0, 2^32)
  uint64_t deliveredDefective = 0, deliveredGap = 0;
};

// ok can be false with no failures listed, as when --verify meets a header that reports no frames;
// detail then carries the reason.
struct Check {
  std::string what;
  bool ok;
  std::string detail;
  std::vector<FrameFailure> failures;  // one a line under the check
};

// What the checks read: the sampled frames, or every frame with --verify.
struct ReadSummary {
  // Tells what was attempted, so it is true after --verify even when frames failed; framesRead
  // tells what succeeded.
  bool everyFrame = false;
  uint64_t framesRead = 0;  // read without failure
};

// plugin_open or plugin_get_header refused the series.
struct HeaderFailure {
  std::string step;  // the entry point
  int32_t code = 0;
  std::string meaning, cause, moduleLines;
};

// Filled first by the collect functions and then by the frame checks; the print functions take it
// as const. An unset optional is itself a result: the reports show the problem text beside it, or
// null in the JSON.
struct InfoReport {
  std::string master;
  ModuleHeader header;
  std::optional<HeaderFailure> headerFailure;
  std::string masterProblem;  // the master's superblock or groups cannot be read
  std::optional<int> superblockVersion;
  std::optional<bool> truncated;  // the file ends before its superblock's end-of-file address
  bool numbered = true;           // frames in /entry/data/data_NNNNNN, else in /entry/data/data of the master
  std::string framesPath;
  std::vector<LinkStep> pathToFrames;
  std::vector<DataFileEntry> dataFiles;
  // Taken from the first data file, or from the first dimension of the master's own frame dataset.
  // 0 means unknown, and expectedDataFiles and addFrameChecks both test for it before relying on
  // the number.
  uint64_t framesPerFile = 0;
  uint64_t framesInFiles = 0;
  std::optional<DatasetLayout> frameDataset;
  std::string frameDatasetProblem;
  std::vector<LinkStep> pathInDataFile;
  std::string dataFileName;
  std::string dataObjectPath;
  std::optional<ChunkSummary> chunks;
  std::string chunksProblem;
  std::vector<VirtualSourceEntry> virtualSources;  // a virtual frame dataset's mappings
  std::string virtualProblem;
  MaskSummary mask;
  std::vector<MetadataItem> metadata;
  std::vector<Check> checks;
  ReadSummary read;
};

// Dimensions 100, 512 and 1024 read "100 x 512 x 1024".
std::string shapeText(const std::vector<uint64_t>& dims) { return dims.empty() ? "scalar" : joinNumbers(dims, " x "); }

std::string clientDataText(const std::vector<int32_t>& values) { return joinNumbers(values, " "); }

// What the module delivers for a pixel whose mask value has only this bit set.
int32_t bitOverride(int bit) { return zorbel::pixels::maskOverride(uint64_t{1} << bit); }

// Worked out through bitOverride, so a change to the override rule shows up here without a table
// of bits to keep in step. An override other than the two named values falls to the default text.
std::string bitMeaning(int bit) {
  switch (bitOverride(bit)) {
    case zorbel::pixels::kDefectivePixel: return "-1 (defective)";
    case zorbel::pixels::kGapPixel: return "-2 (gap)";
    default: return "ignored by the module";
  }
}

// The data files the header implies, from the first one's frames; without a header, every
// link there is.
uint64_t expectedDataFiles(const InfoReport& report) {
  if (report.headerFailure) return kDataFilesListedWithoutHeader;
  // A negative count is raised to 0 first, since the cast to unsigned would turn it into a huge
  // number of frames.
  const auto frameCount = static_cast<uint64_t>(std::max(report.header.frameCount, 0));
  // Rounds up with the remainder: 1000 frames at 300 per file give 3 full files and a rest of 100,
  // so 4. When the frames per file are unknown, one file is still expected, so that the first link
  // appears in the report with its state.
  return report.framesPerFile == 0 ? 1 : frameCount / report.framesPerFile + (frameCount % report.framesPerFile != 0);
}

// The order decides what survives a failure. An exception from resolve leaves superblockVersion
// unset, which printText takes to mean that the master is unreadable. One from truncated comes
// after the version is stored, so the version is shown and truncated becomes null in the JSON.
void collectSuperblock(InfoReport& report) {
  const H5File masterFile(report.master);
  const H5Superblock superblock(masterFile.extent());
  superblock.resolve(H5Path("/"));  // the signature, version and sizes, checked before they are shown
  report.superblockVersion = superblock.version();
  try {
    report.truncated = superblock.truncated();
  } catch (const std::exception&) {
    // A superblock version the reader does not know: nothing to say about the file's end.
  }
}

// The series counts as numbered when the last step of the walk to the first numbered dataset has a
// link kind; otherwise the master's own frame dataset is used. What is set here steers
// collectDataFiles, collectStorage and the frame checks, so it has to come before them.
void collectPaths(InfoReport& report) {
  const H5File masterFile(report.master);
  const std::vector<LinkStep> firstNumbered = walkPath(masterFile.extent(), kFirstFrameDatasetPath);
  report.numbered = !firstNumbered.empty() && firstNumbered.back().kind.has_value();
  report.framesPath = report.numbered ? kFirstFrameDatasetPath : kFramesPath;
  report.pathToFrames = report.numbered ? firstNumbered : walkPath(masterFile.extent(), kFramesPath);
}

void collectDataFiles(InfoReport& report) {
  if (report.numbered) {
    const DataFileEntry first = dataFileEntry(report.master, 1);
    // The first file sets the frames per file for the whole series. This must be in place before
    // the next line, where expectedDataFiles divides the header's frame count by it.
    report.framesPerFile = first.frames.value_or(0);
    report.dataFiles = listDataFiles(report.master, expectedDataFiles(report));
    // Without a header the listing stops at a missing link, which may then be its last entry. With
    // a header a missing link is kept, because the frame count says that the file belongs to the
    // series.
    if (report.headerFailure && !report.dataFiles.empty() && !report.dataFiles.back().linkKind)
      report.dataFiles.pop_back();  // the end of the links, not a missing one
    for (const DataFileEntry& entry : report.dataFiles) report.framesInFiles += entry.frames.value_or(0);
    // The first data file stands for the series where the report describes the frame dataset; with
    // no entries both names stay empty.
    if (!report.dataFiles.empty()) {
      report.dataFileName = report.dataFiles.front().filePath;
      report.dataObjectPath = report.dataFiles.front().objectPath;
    }
  } else {
    report.dataFileName = report.master;
    report.dataObjectPath = kFramesPath;
  }
}

// Runs in stages that fail separately: the layout of the frame dataset, then its virtual mappings
// or its chunk sizes. An unreadable layout is recorded and the chunk stage is still tried. The
// paths and file list come from collectPaths and collectDataFiles.
void collectStorage(InfoReport& report) {
  try {
    report.frameDataset = describeDataset(report.master, report.framesPath);
    // The first dimension counts the frames, so 50 x 512 x 1024 gives 50. The test for empty
    // dimensions is needed because front on an empty vector is undefined.
    if (!report.numbered && !report.frameDataset->dims.empty()) {
      report.framesPerFile = report.frameDataset->dims.front();
      report.framesInFiles = report.framesPerFile;
    }
    // pathToFrames was walked from the master; for a dataset in another file, the links inside
    // that file are walked as well and reported separately.
    if (report.numbered && report.dataFileName != report.master) {
      const H5File dataFile(report.dataFileName);
      report.pathInDataFile = walkPath(dataFile.extent(), report.dataObjectPath);
    }
  } catch (const std::exception& error) {
    report.frameDatasetProblem = error.what();
  }
  // The mappings take the place of chunk sizes here, so the function returns early, and
  // chunksProblem puts the explanation where the reports would show the chunk statistics.
  if (report.frameDataset && report.frameDataset->isVirtual) {
    try {
      report.virtualSources = virtualSources(report.master, report.framesPath);
    } catch (const std::exception& error) {
      report.virtualProblem = error.what();
    }
    report.chunksProblem = "a virtual dataset: its sources hold the chunks";
    return;
  }

  try {
    std::vector<uint64_t> stored;
    // Built apart from the report and stored at the end. If a dataset throws halfway,
    // report.chunks stays unset and the reason is shown, instead of totals that cover part of the
    // series.
    ChunkSummary summary;
    const auto add = [&](const std::string& path) {
      const ChunkSizes sizes = chunkSizes(report.master, path);
      // Assigned, not summed, because it is the size of a single chunk; missing and stored grow
      // with each dataset added.
      summary.decodedSize = sizes.decodedSize;
      summary.missing += sizes.missing;
      stored.insert(stored.end(), sizes.stored.begin(), sizes.stored.end());
    };
    if (report.numbered) {
      // Entries without a frame count are passed over, so their chunks are in neither count nor
      // missing. The others are reached through their link in the master's data group.
      for (const DataFileEntry& entry : report.dataFiles)
        if (entry.frames) add(std::string(zorbel::series::kDataGroup) + "/" + entry.link);
    } else {
      add(kFramesPath);
    }
    summary.count = stored.size();
    if (!stored.empty()) {
      // Sorting lets the three values be read by position. With an even number of chunks the
      // median is the upper of the two middle ones: for 10, 20, 30 and 40 the index is 4 / 2 = 2,
      // which gives 30.
      std::sort(stored.begin(), stored.end());
      summary.minimum = stored.front();
      summary.maximum = stored.back();
      summary.median = stored[stored.size() / 2];
      for (const uint64_t size : stored) summary.total += size;
    }
    report.chunks = summary;
  } catch (const std::exception& error) {
    report.chunksProblem = error.what();
  }
}

void collectMask(InfoReport& report) {
  MaskSummary& mask = report.mask;
  // When there is no mask, the counts stay 0 and the reports show problem in their place.
  mask.mask = readStoredMask(report.master, mask.problem);
  if (mask.mask) {
    for (const int64_t value : mask.mask->values) {
      // These values are counted and skipped, so they add nothing to the bit counts or the
      // delivered counts. What remains is not negative, so the shifts below simply pick out bits.
      if (value < 0 || static_cast<uint64_t>(value) > zorbel::pixels::kMaxMaskValue) {
        ++mask.outOfRange;
        continue;
      }
      // A value of 5 is binary 101, so bits 0 and 2 each gain one pixel.
      for (int bit = 0; bit < kMaskBits; ++bit)
        if ((value >> bit) & 1) ++mask.bitCounts[static_cast<size_t>(bit)];
      // Asked for the whole value instead of bit by bit, so a pixel with several bits adds to one
      // delivered count at most.
      const int32_t override = maskOverride(value);
      if (override == zorbel::pixels::kDefectivePixel) ++mask.deliveredDefective;
      if (override == zorbel::pixels::kGapPixel) ++mask.deliveredGap;
    }
  }
}

// Every part on its own, so that what can be read is shown whatever else fails. The reader's
// lines on the way (a path that does not resolve) are kept off the terminal: the report says it.
void collectStructure(InfoReport& report) {
  // Lives until the function returns, so it also spans the metadata reads, which set up a capture
  // of their own inside it.
  const zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
  // A superblock failure does not stop the walk of the paths. When both fail, the first message is
  // the one kept.
  for (void (*part)(InfoReport&) : {collectSuperblock, collectPaths}) {
    try {
      part(report);
    } catch (const std::exception& error) {
      if (report.masterProblem.empty()) report.masterProblem = error.what();
    }
  }
  // The order matters: collectStorage uses the file list and the names that collectDataFiles
  // stores. A part that throws leaves in the report whatever it had stored before that point.
  for (void (*part)(InfoReport&) : {collectDataFiles, collectStorage, collectMask}) {
    try {
      part(report);
    } catch (const std::exception& error) {
      if (report.frameDatasetProblem.empty()) report.frameDatasetProblem = error.what();
    }
  }
  try {
    report.metadata = readSeriesMetadata(report.master);
  } catch (const std::exception&) {
    // The master does not open: masterProblem says so.
  }
}

// Frames first and last (one read when equal) through the module, as the host reads them.
void checkFrames(InfoReport& report, const HostSession& session, const std::string& what, int32_t first, int32_t last) {
  // One buffer serves both reads, since the check looks at the return codes and not at the pixels.
  std::vector<int32_t> pixels(report.header.pixelCount());
  const std::vector<int32_t> numbers = first == last ? std::vector<int32_t>{first} : std::vector<int32_t>{first, last};
  Check check{what + ": " +
                  (first == last ? "frame " + std::to_string(first)
                                 : "frames " + std::to_string(first) + " and " + std::to_string(last)),
              true,
              "read through the module",
              {}};
  for (const int32_t number : numbers) {
    std::string lines;
    // The lines are captured so that they can be shown with the failing frame. This redirects
    // standard error for the process, so the loop must not run beside other reads.
    const int32_t code = session.readFrameCapturingMessages(number, pixels.data(), lines);
    if (code == 0) {
      ++report.read.framesRead;
      continue;
    }
    // The loop goes on after a failure, so a bad first frame does not hide the state of the last
    // one.
    check.failures.push_back(frameFailure(report.master, report.header, number, code, lines));
  }
  // A bad first frame and a good last one give "1 of 2 FAILED"; a lone bad frame gives "1 of 1
  // FAILED".
  if (!check.failures.empty()) {
    check.ok = false;
    check.detail = std::to_string(check.failures.size()) + " of " + std::to_string(numbers.size()) + " FAILED";
  }
  report.checks.push_back(std::move(check));
}

// The first and last frame of every part of the series that has its own storage: each data
// file, each mapping of a virtual frame dataset, or the master's own frames.
void addFrameChecks(InfoReport& report, const HostSession& session) {
  const int32_t frameCount = report.header.frameCount;
  // There is no first or last frame to read, and the subtraction of 1 from the count further down
  // relies on at least one frame.
  if (frameCount < 1) return;
  if (report.numbered && report.framesPerFile > 0) {
    const uint64_t perFile = report.framesPerFile;
    for (size_t i = 0; i < report.dataFiles.size(); ++i) {
      // Frame numbers start at 1 and run on across the files. With 250 frames at 100 per file, the
      // third file (i = 2) starts at 2 * 100 + 1 = 201 and ends at the smaller of 300 and 250.
      const uint64_t first = i * perFile + 1;
      // The arithmetic stays in 64 bits until this test has passed; after it neither end exceeds
      // frameCount, so the casts to int32_t fit. Later files start higher still, so the loop can
      // end here.
      if (first > static_cast<uint64_t>(frameCount)) break;  // a data file beyond the header's frames
      const uint64_t last = std::min<uint64_t>(first + perFile - 1, static_cast<uint64_t>(frameCount));
      checkFrames(report, session, report.dataFiles[i].link, static_cast<int32_t>(first), static_cast<int32_t>(last));
    }
    return;
  }
  // Reached for frames in the master's own dataset, and for numbered files when the frames per
  // file are unknown.
  bool mapped = false;
  for (size_t i = 0; i < report.virtualSources.size(); ++i) {
    const VirtualSourceEntry& source = report.virtualSources[i];
    // Mappings with no known position, or that start past the header's frames, are passed over.
    // lastIndex is used below without a test, so it has to be set whenever firstIndex is.
    if (!source.firstIndex || *source.firstIndex >= static_cast<uint64_t>(frameCount)) continue;
    mapped = true;
    // Indexes count from 0 and frame numbers from 1. In a series of 150 frames, a mapping of
    // indexes 100 to 199 is cut to 149 and checked as frames 101 and 150.
    const uint64_t last = std::min<uint64_t>(*source.lastIndex, static_cast<uint64_t>(frameCount) - 1);
    checkFrames(report, session,
                "mapping " + std::to_string(i + 1) + " (" + source.openedAs + ":" + source.dataset + ")",
                static_cast<int32_t>(*source.firstIndex + 1), static_cast<int32_t>(last + 1));
  }
  // With no usable mapping, the first and last frame of the whole series are read instead.
  if (!mapped) checkFrames(report, session, report.framesPath, 1, frameCount);
}

// Every frame, from as many threads as cores, with the progress bar: the check stats makes.
void addVerifyCheck(InfoReport& report, const HostSession& session) {
  const int32_t frameCount = report.header.frameCount;
  // Verifying a series without frames is a failed check and so changes the exit code; without
  // --verify the same series simply gets no check.
  if (frameCount < 1) {
    report.checks.push_back({"every frame reads", false, "the header reports no frames", {}});
    return;
  }
  FrameRun run;
  {
    // Spans the parallel reads as a whole, because lines from several threads cannot be assigned
    // to a frame. The block ends before the rereads below, which capture their own lines one frame
    // at a time.
    const zorbel::host::DescriptorCapture concurrentLines(STDERR_FILENO);
    ProgressBar bar("reading", static_cast<uint64_t>(frameCount));
    run = readFramesConcurrently(session, 1, frameCount, defaultReadThreads(), false, {},
                                 [&bar](uint64_t done) { bar.update(done); });
  }
  Check check{"every frame reads", true, std::to_string(frameCount) + " frames read through the module", {}};
  size_t failed = 0;
  std::vector<int32_t> pixels(report.header.pixelCount());
  for (size_t i = 0; i < run.results.size(); ++i) {
    if (run.results[i].code == 0) continue;
    // Counts before it tests: of 130 failures the first 100 are read again and described, and the
    // other 30 only raise the count.
    if (++failed > kFailuresNamed) continue;
    const auto number = static_cast<int32_t>(i + 1);
    std::string lines;
    // The second read runs alone and supplies the code and lines for the description. If it
    // succeeds, the code of the parallel read is reported instead, and the frame still counts as
    // failed.
    const int32_t again = session.readFrameCapturingMessages(number, pixels.data(), lines);
    if (again == 0)
      check.failures.push_back(
          {number, run.results[i].code, "read when read again alone (a failure of concurrent reading)", ""});
    else
      check.failures.push_back(frameFailure(report.master, report.header, number, again, lines));
  }
  // Replaces the sampled count instead of adding to it, since the sampled frames are among those
  // just read and would count twice. For the same reason the sampled checks have to run before
  // this function.
  report.read = {true, run.results.size() - failed};
  if (failed > 0) {
    check.ok = false;
    check.detail = std::to_string(failed) + " of " + std::to_string(frameCount) + " frames FAILED" +
                   (failed > kFailuresNamed ? " (the first " + std::to_string(kFailuresNamed) + " below)" : "");
  }
  report.checks.push_back(std::move(check));
}

// Every frame was read: by --verify, or because the sampled frames are all there are.
bool everyFrameRead(const InfoReport& r) {
  // Three data files of 2 frames each are fully covered by their first and last frames, 6 of 6, so
  // this is true without --verify.
  return r.read.everyFrame || r.read.framesRead == static_cast<uint64_t>(r.header.frameCount);
}

// The series as the checks found it: "ok" only when every frame was read.
std::string verdict(const InfoReport& r) {
  const bool allOk = std::all_of(r.checks.begin(), r.checks.end(), [](const Check& c) { return c.ok; });
  // Tested first, because everyFrameRead is also true after a --verify in which frames failed.
  if (!allOk) return "FAILED";
  return everyFrameRead(r) ? "ok" : "sampled";
}

std::string verdictDetail(const InfoReport& r) {
  const std::string total = std::to_string(r.header.frameCount);
  // framesRead counts successes, so a --verify with 3 failures in 100 frames reads "97 of 100
  // frames read".
  if (everyFrameRead(r)) return std::to_string(r.read.framesRead) + " of " + total + " frames read";
  return std::to_string(r.read.framesRead) + " of " + total +
         " frames read (the first and last of each data file); zorbel info --verify reads all";
}

void printSteps(const std::vector<LinkStep>& steps, const std::string& indent) {
  for (const LinkStep& step : steps) {
    // Alignment stays set on a stream, so right is restored after the padded column; otherwise
    // later columns would be padded on the wrong side.
    std::cout << indent << std::left << std::setw(14) << step.holder << std::right << " (" << step.storage << ") -> "
              << step.name << ": " << linkKindText(step.kind) << " link";
    if (!step.target.empty()) std::cout << " to " << step.target;
    std::cout << "\n";
  }
}

void printVirtualSources(const InfoReport& r) {
  if (!r.frameDataset || !r.frameDataset->isVirtual) return;
  std::cout << "  virtual dataset, " << r.virtualSources.size() << " mapping(s)"
            << (r.virtualProblem.empty() ? "" : ": cannot be read: " + r.virtualProblem) << "\n";
  for (size_t i = 0; i < r.virtualSources.size(); ++i) {
    const VirtualSourceEntry& v = r.virtualSources[i];
    std::cout << "  mapping " << i + 1 << "  " << v.openedAs << ":" << v.dataset << " " << v.sourceSelection << " -> "
              << v.virtualSelection << "\n    source ";
    if (v.opens)
      std::cout << "exists, " << (v.entries ? std::to_string(*v.entries) : "no") << " frame(s)\n";
    else
      std::cout << "MISSING: " << v.problem << "\n";
  }
}

void printMetadata(const InfoReport& r) {
  std::cout << "\nmetadata\n";
  for (const MetadataItem& item : r.metadata)
    std::cout << "  " << std::left << std::setw(14) << item.name << std::right << " "
              << (item.found ? item.value : "cannot be read: " + item.problem) << "\n";
}

void printText(const InfoReport& r) {
  const ModuleHeader& h = r.header;
  std::cout << "master " << r.master << "\n\n";
  if (!r.headerFailure)
    std::cout << "header (as the host receives it from the module)\n"
              << "  frame            " << h.nx << " x " << h.ny << " pixels (nx x ny)\n"
              << "  bytes per pixel  " << h.bytesPerPixel << "\n"
              << "  pixel size       " << h.xPixelSize << " x " << h.yPixelSize << " m\n"
              << "  frames           " << h.frameCount << "\n\n";
  else
    std::cout << "header: the module refused it (the failing step is at the end); what the reader finds:\n\n";
  if (!r.superblockVersion) {  // nothing else can be read either
    std::cout << "master file\n  cannot be read: " << r.masterProblem << "\n";
    return;
  }
  // masterProblem can still be set at this point, when the superblock was read but the walk of the
  // paths failed. An unset truncated prints nothing here, while the JSON shows it as null.
  std::cout << "master file\n  superblock version "
            << (r.superblockVersion ? std::to_string(*r.superblockVersion) : "?")
            << (r.truncated.value_or(false) ? "\n  file is truncated: shorter than its end-of-file address" : "")
            << (r.masterProblem.empty() ? "" : "\n  cannot be read: " + r.masterProblem) << "\n  frames in "
            << (r.numbered ? "numbered frame datasets /entry/data/data_NNNNNN" : "/entry/data/data of the master")
            << "\n  links to " << r.framesPath << ":\n";
  printSteps(r.pathToFrames, "    ");

  if (r.numbered) {
    std::cout << "\ndata files (" << r.dataFiles.size() << ")\n";
    for (size_t i = 0; i < r.dataFiles.size(); ++i) {
      const DataFileEntry& e = r.dataFiles[i];
      std::cout << "  " << e.link << "  ";
      if (!e.linkKind) {
        std::cout << "MISSING: no such link in the master\n";
        continue;
      }
      std::cout << linkKindText(e.linkKind) << " link -> " << (e.fileName.empty() ? e.filePath : e.fileName) << ":"
                << e.objectPath << (e.fileExists ? "  exists" : "  MISSING");
      if (e.frames) {
        std::cout << ", " << *e.frames << " frame(s)";
        // The note is limited to the last file, where a remainder is normal: 250 frames at 100 per
        // file leave 50. A short file earlier in the list shows its count without the note.
        if (i + 1 == r.dataFiles.size() && *e.frames < r.framesPerFile) std::cout << " (short last file)";
      }
      if (e.superblockVersion) std::cout << ", superblock " << *e.superblockVersion;
      if (!e.state.empty()) std::cout << ", " << e.state;
      if (!e.problem.empty()) std::cout << "  (" << e.problem << ")";
      std::cout << "\n";
    }
    std::cout << "  " << r.framesPerFile << " frames per data file, " << r.framesInFiles << " frames in all\n";
  }

  std::cout << "\nframe dataset " << r.dataFileName << ":" << r.dataObjectPath << "\n";
  if (!r.pathInDataFile.empty()) {
    std::cout << "  links in the data file:\n";
    printSteps(r.pathInDataFile, "    ");
  }
  if (r.frameDataset) {
    const DatasetLayout& d = *r.frameDataset;
    std::cout << "  shape            " << shapeText(d.dims) << "\n"
              << "  type             " << typeName(d) << "\n"
              << "  layout           " << d.layout << " (layout message version " << d.layoutVersion << ")\n";
    if (!d.chunk.empty())
      std::cout << "  chunks           " << shapeText(d.chunk) << ", index: " << d.chunkIndex << "\n";
    if (d.filters.empty()) std::cout << "  filters          none\n";
    for (const DatasetLayout::Filter& f : d.filters)
      std::cout << "  filter           " << filterLabel(f) << ", client data " << clientDataText(f.clientData) << "\n";
  } else {
    std::cout << "  cannot be read: " << r.frameDatasetProblem << "\n";
  }
  printVirtualSources(r);

  std::cout << "\nchunks (all frame datasets)\n";
  if (r.chunks) {
    const ChunkSummary& c = *r.chunks;
    std::cout << "  " << c.count << " written, " << c.missing << " never written; " << c.decodedSize
              << " bytes each decoded\n";
    // With no chunk written, the sizes and the ratio are all 0 and would say nothing about the
    // storage.
    if (c.count > 0)
      std::cout << "  stored bytes min " << c.minimum << ", median " << c.median << ", max " << c.maximum << "; ratio "
                << std::fixed << std::setprecision(2) << c.ratio() << std::defaultfloat << "\n";
  } else {
    std::cout << "  not available: " << r.chunksProblem << "\n";
  }

  std::cout << "\npixel mask " << kPixelMaskPath << "\n";
  if (!r.mask.mask) {
    std::cout << "  cannot be read: " << r.mask.problem << "\n";
  } else {
    const StoredMask& m = *r.mask.mask;
    std::cout << "  " << m.rows << " x " << m.columns << ", " << (m.isSigned ? "signed " : "unsigned ")
              << m.elementSize * 8 << "-bit; the module delivers " << r.mask.deliveredDefective << " pixels as -1 and "
              << r.mask.deliveredGap << " as -2\n"
              << "  bit      pixels  module\n";
    for (int bit = 0; bit < kMaskBits; ++bit) {
      const uint64_t count = r.mask.bitCounts[static_cast<size_t>(bit)];
      // Bits that the module acts on are listed even when no pixel has them; a bit is left out
      // when it is both unset everywhere and ignored.
      if (count == 0 && bitOverride(bit) == 0) continue;
      std::cout << "  " << std::setw(3) << bit << std::setw(12) << count << "  " << bitMeaning(bit) << "\n";
    }
    std::cout << "  (bits not listed are set nowhere)\n";
    if (r.mask.outOfRange > 0) std::cout << "  " << r.mask.outOfRange << " values outside 32 bits\n";
  }
  printMetadata(r);
}

void printChecks(const InfoReport& r) {
  // No frame was read after a refused header, so the failing step takes the place of the checks
  // and the verdict. The module's own lines are left to the refusal that runInfo writes to
  // standard error.
  if (const std::optional<HeaderFailure>& failure = r.headerFailure) {
    std::cout << "\nFAILED  " << failure->step << " returned " << failure->code << ": " << failure->meaning << "\n";
    if (!failure->cause.empty()) std::cout << "  cause: " << failure->cause << "\n";
    return;
  }
  std::cout << "\nchecks (frames read through the module, as the host reads them: "
            << (r.read.everyFrame ? "every frame" : "the first and last frame of each data file") << ")\n";
  for (const Check& c : r.checks) {
    std::cout << "  " << (c.ok ? "ok    " : "FAILED") << "  " << c.what << ": " << c.detail << "\n";
    for (const FrameFailure& failure : c.failures) std::cout << "            " << failureText(failure) << "\n";
  }
  std::cout << "series: " << verdict(r) << ", " << verdictDetail(r) << "\n";
}

// Members keep the order they are added in, as the text report has them.
using Json = nlohmann::ordered_json;

// A number as the reports print it: rounded to 9 significant digits, so that a pixel size
// of a float reads 7.50000036e-05 rather than the digits of the float's double.
double printed(double number) {
  // Nine significant digits need at most 16 characters, as in -1.23456789e-308, so the text is not
  // cut short. snprintf and strtod follow the same locale, so the decimal point survives the round
  // trip.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", number);
  return std::strtod(text, nullptr);
}

template <typename T>
Json orNull(const std::optional<T>& value) {
  // Null keeps "not known" apart from a real 0 or false.
  return value ? Json(*value) : Json(nullptr);
}

Json stepsJson(const std::vector<LinkStep>& steps) {
  // Created as an array so that an empty list is written as [] and not as null.
  Json array = Json::array();
  for (const LinkStep& s : steps)
    array.push_back({{"group", s.holder},
                     {"storage", s.storage},
                     {"name", s.name},
                     {"link", linkKindText(s.kind)},
                     {"target", s.target}});
  return array;
}

Json frameDatasetJson(const InfoReport& r) {
  // These keys are present whether or not the layout could be read; with an unreadable one,
  // problem is the only key that follows.
  Json frames = {{"file", r.dataFileName}, {"path", r.dataObjectPath}, {"path_in_file", stepsJson(r.pathInDataFile)}};
  if (!r.frameDataset) {
    frames["problem"] = r.frameDatasetProblem;
    return frames;
  }
  const DatasetLayout& d = *r.frameDataset;
  frames["shape"] = d.dims;
  frames["type"] = typeName(d);
  frames["element_size"] = d.elementSize;
  frames["class"] = d.typeClass;
  frames["signed"] = d.isSigned;
  frames["big_endian"] = d.bigEndian;
  frames["layout"] = d.layout;
  frames["layout_version"] = d.layoutVersion;
  frames["chunk_shape"] = d.chunk;
  frames["chunk_index"] = d.chunkIndex;
  Json filters = Json::array();
  for (const DatasetLayout::Filter& f : d.filters)
    filters.push_back(
        {{"id", uint32_t{f.id}}, {"name", f.name}, {"label", filterLabel(f)}, {"client_data", f.clientData}});
  frames["filters"] = filters;
  // The two virtual keys are present for a virtual dataset alone, so a consumer has to test for
  // them or for the layout first.
  if (d.isVirtual) {
    Json mappings = Json::array();
    for (const VirtualSourceEntry& v : r.virtualSources)
      mappings.push_back({{"file", v.file},
                          {"opened_as", v.openedAs},
                          {"dataset", v.dataset},
                          {"source_selection", v.sourceSelection},
                          {"virtual_selection", v.virtualSelection},
                          {"exists", v.opens},
                          {"frames", orNull(v.entries)},
                          {"problem", v.problem}});
    frames["virtual_mappings"] = mappings;
    frames["virtual_problem"] = r.virtualProblem;
  }
  return frames;
}

Json chunksJson(const InfoReport& r) {
  // An object with the single key problem replaces the statistics, so a consumer can tell the two
  // cases apart by that key.
  if (!r.chunks) return {{"problem", r.chunksProblem}};
  const ChunkSummary& c = *r.chunks;
  return {{"count", c.count},        {"never_written", c.missing}, {"decoded_size", c.decodedSize},
          {"stored_min", c.minimum}, {"stored_median", c.median},  {"stored_max", c.maximum},
          {"stored_total", c.total}, {"ratio", printed(c.ratio())}};
}

Json maskJson(const InfoReport& r) {
  Json mask = {{"path", kPixelMaskPath}};
  if (!r.mask.mask) {
    mask["problem"] = r.mask.problem;
    return mask;
  }
  const StoredMask& m = *r.mask.mask;
  mask["shape"] = std::vector<uint64_t>{m.rows, m.columns};
  mask["element_size"] = m.elementSize;
  mask["signed"] = m.isSigned;
  Json bits = Json::array();
  // Unlike the text table this lists the 32 bits in full, and used marks those the module acts on.
  for (int bit = 0; bit < kMaskBits; ++bit)
    bits.push_back({{"bit", bit},
                    {"pixels", r.mask.bitCounts[static_cast<size_t>(bit)]},
                    {"module", bitMeaning(bit)},
                    {"used", bitOverride(bit) != 0}});
  mask["bits"] = bits;
  mask["delivered_as_minus_1"] = r.mask.deliveredDefective;
  mask["delivered_as_minus_2"] = r.mask.deliveredGap;
  mask["values_outside_32_bits"] = r.mask.outOfRange;
  return mask;
}

Json headerFailureJson(const InfoReport& r) {
  // Written as null, so the key header_failure exists in both cases.
  if (!r.headerFailure) return nullptr;
  const HeaderFailure& f = *r.headerFailure;
  return {
      {"step", f.step}, {"code", f.code}, {"meaning", f.meaning}, {"cause", f.cause}, {"module_lines", f.moduleLines}};
}

Json metadataJson(const InfoReport& r) {
  Json items = Json::array();
  for (const MetadataItem& item : r.metadata)
    items.push_back({{"name", item.name},
                     {"path", item.path},
                     {"found", item.found},
                     {"value", item.value},
                     {"problem", item.problem}});
  return items;
}

void printJson(const InfoReport& r) {
  const ModuleHeader& h = r.header;
  Json report;
  report["master"] = r.master;
  if (r.headerFailure)
    report["header"] = nullptr;
  else
    report["header"] = {{"nx", h.nx},
                        {"ny", h.ny},
                        {"bytes_per_pixel", h.bytesPerPixel},
                        {"x_pixel_size", printed(h.xPixelSize)},
                        {"y_pixel_size", printed(h.yPixelSize)},
                        {"frame_count", h.frameCount}};
  report["header_failure"] = headerFailureJson(r);
  report["master_problem"] = r.masterProblem;
  report["superblock_version"] = orNull(r.superblockVersion);
  report["truncated"] = orNull(r.truncated);
  report["frames_in"] = r.numbered ? "data files" : "master";
  report["path_to_frames"] = stepsJson(r.pathToFrames);
  Json files = Json::array();
  for (const DataFileEntry& e : r.dataFiles)
    files.push_back({{"link", e.link},
                     {"link_kind", linkKindText(e.linkKind)},
                     {"file", e.fileName},
                     {"opened_as", e.filePath},
                     {"path", e.objectPath},
                     {"exists", e.fileExists},
                     {"frames", orNull(e.frames)},
                     {"superblock_version", orNull(e.superblockVersion)},
                     {"state", e.state},
                     {"problem", e.problem}});
  report["data_files"] = files;
  report["frames_per_data_file"] = r.framesPerFile;
  report["frames_in_data_files"] = r.framesInFiles;
  report["frame_dataset"] = frameDatasetJson(r);
  report["chunks"] = chunksJson(r);
  report["pixel_mask"] = maskJson(r);
  report["metadata"] = metadataJson(r);
  Json checks = Json::array();
  for (const Check& c : r.checks) {
    Json failures = Json::array();
    for (const FrameFailure& f : c.failures)
      failures.push_back({{"frame", f.number}, {"code", f.code}, {"cause", f.cause}, {"module_lines", f.moduleLines}});
    checks.push_back({{"check", c.what}, {"ok", c.ok}, {"detail", c.detail}, {"failed_frames", failures}});
  }
  report["checks"] = checks;
  // After a refused header the verdict key is absent, not null. Otherwise state is one of
  // "failed", "ok" and "sampled".
  if (!r.headerFailure)
    report["verdict"] = {{"state", verdict(r) == "FAILED" ? "failed" : verdict(r)},
                         {"every_frame_read", everyFrameRead(r)},
                         {"frames_read", r.read.framesRead},
                         {"frames", r.header.frameCount}};
  // Names and messages come from the file: bytes that are not UTF-8 are replaced, not refused.
  std::cout << report.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace

int runInfo(const InfoOptions& options, const std::string& modulePath) {
  const bool asJson = options.json;
  InfoReport report;
  report.master = options.master;

  // Outside the try block, so a module that cannot be loaded ends the command with its ToolError
  // and no report.
  HostSession session(modulePath);
  std::string refusal;  // the module's refusal of the header, as the other commands report it
  try {
    report.header = session.openSeries(report.master, asJson);
  } catch (const SeriesOpenError& refused) {
    // Copied out because the exception ends with this handler, while the report is printed later.
    // Another ToolError, such as the one for a frame without pixels, is not caught and ends the
    // command.
    report.headerFailure = HeaderFailure{entryPointName(refused.entry), refused.code,
                                         explainCode(refused.entry, refused.code), refused.cause, refused.moduleLines};
    refusal = refused.what();
  }

  // Runs for a refused header too, and before the frame checks, which take the data files and
  // mappings to sample from it.
  collectStructure(report);
  // The checks size their buffers from the header and take the frame count from it, so they need
  // one that was accepted.
  if (!report.headerFailure) {
    addFrameChecks(report, session);
    if (options.verify) addVerifyCheck(report, session);
  }
  // No frame is read after this. The destructor calls close again, which then does nothing.
  session.close();
  if (asJson)
    printJson(report);
  else {
    printText(report);
    printChecks(report);
  }
  if (!refusal.empty()) {
    // Flushed first, so that the refusal follows the report when both streams go to the same
    // place.
    std::cout.flush();
    std::cerr << "zorbel: " << refusal << "\n";
  }
  // A failed check is a failure of the series, for scripts as much as for people.
  const bool allOk = std::all_of(report.checks.begin(), report.checks.end(), [](const Check& c) { return c.ok; });
  // all_of is true for an empty list, and a refused header leaves the list empty, so the header
  // failure has to be tested on its own.
  return allOk && !report.headerFailure ? kExitOk : kExitFailure;
}
