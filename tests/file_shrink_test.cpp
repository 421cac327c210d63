// Files that shrink, vanish or are rewritten while they are read: every read of a mapping past a
// file's new end raises SIGBUS, which must cost the read (an error flag and a message), never the
// host, and never deliver a wrong pixel. Each case runs in a child process that must survive
// (isolated::runIsolated reports a child killed by a signal as crashed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "h5/file/MappedReadGuard.h"
#include "support/IsolatedCases.h"

namespace {

using fixture::Filter;

constexpr const char* kFrames = "/entry/data/data";
constexpr const char* kMaskPath = "/entry/instrument/detector/detectorSpecific/pixel_mask";

struct Kind {
  const char* name;
  Filter filter;
};
// Every way a frame is read: decoded block by block (bitshuffle+LZ4), decoded whole (LZ4 alone,
// deflate), converted straight from the mapping (uncompressed).
const Kind kKinds[] = {
    {"bitshuffle_lz4", Filter::Bitshuffle}, {"lz4", Filter::Lz4}, {"deflate", Filter::Deflate}, {"none", Filter::None}};

// Frames of 128 KiB (32 pages of 4 KiB) as stored uncompressed; a pattern that compresses poorly
// enough that every compressed chunk spans pages too.
fixture::SeriesOptions seriesOf(Filter filter, int framesPerFile) {
  fixture::SeriesOptions series;
  series.nx = 256;
  series.ny = 128;
  series.frames = 16;
  series.framesPerFile = framesPerFile;
  series.pixelType = fixture::u32();
  series.filter = filter;
  series.pixel = [](int frame, int row, int column) {
    uint64_t x = static_cast<uint64_t>(frame * 1000003 + row * 1009 + column) * 0x9e3779b97f4a7c15u;
    return (x >> 40) & 0xfffffu;
  };
  return series;
}

std::string errorText(const std::exception& error) { return error.what(); }

// Collects what a read hands out, for the cases that run in a child (no gtest assertions there).
class Collected final : public zorbel::InPlaceSink {
 public:
  explicit Collected(size_t elementSize) : InPlaceSink(elementSize) {}
  void deliverFrom(const char* data, uint64_t /*first*/, size_t count, size_t elementSize) override {
    bytes.insert(bytes.end(), data, data + count * elementSize);
  }
  std::vector<char> bytes;
};

void truncateTo(const std::string& path, uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
}

// Writes bytes[from..] back at from (restoring the file's length).
void writeBack(const std::string& path, const std::vector<char>& bytes, uint64_t from, int flags = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  for (uint64_t at = from; at < bytes.size();) {
    const size_t piece = std::min<uint64_t>(bytes.size() - at, 64 << 10);
    const ssize_t written = ::pwrite(fd, bytes.data() + at, piece, static_cast<off_t>(at));
    if (written <= 0) break;
    at += static_cast<uint64_t>(written);
  }
  ::close(fd);
}

constexpr uint64_t kPage = 4096;

// ---- The reader's guarded reads, one cut at a time ----

// A data file cut inside a frame's chunk, after its mapping was made: the frame is refused with
// the chunk named, and the process lives.
TEST(FileShrinkReader, CutInsideAChunkRefusesThatFrameOnly) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    fixture::TempDir dir;
    const fixture::SeriesOptions series = seriesOf(kind.filter, 8);
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    const std::string data = written.dataFiles.front();
    const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(data, kFrames);
    ASSERT_EQ(chunks.size(), 8u);
    const fixture::ChunkInfo& cut = chunks[5];
    // The first whole page inside the chunk's second half: every page from there is past the end.
    const uint64_t at = (cut.address + cut.size / 2) / kPage * kPage;
    ASSERT_GT(cut.address + cut.size, at + 1) << "the chunk does not reach past the cut";
    const std::vector<char> before = fixture::readFrameWithLibhdf5(data, kFrames, 0);
    ASSERT_LE(chunks[0].address + chunks[0].size, at);

    const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
      const zorbel::MappedReadGuardInstallation guard;
      const H5File file = H5File::mapAfresh(data);
      const Dataset dataset(file, kFrames);
      truncateTo(data, at);
      const std::vector<uint64_t> count = {1, 128, 256};
      std::string verdict;
      try {
        Collected frame(4);
        dataset.readSelectionTo({5, 0, 0}, count, frame, Dataset::NeverWritten::Refuse);
        verdict += "frame 5 read past the cut; ";
      } catch (const zorbel::FileChangedError& error) {
        const std::string expected = "chunk at element (5, 0, 0), byte 0x";
        if (errorText(error).find(expected) == std::string::npos) verdict += "message: " + errorText(error) + "; ";
      }
      // Through the whole-chunk path too (readSelection decodes into the caller's buffer).
      std::vector<char> whole(128 * 256 * 4);
      try {
        dataset.readSelection(whole.data(), {5, 0, 0}, count, Dataset::NeverWritten::Refuse);
        verdict += "frame 5 read past the cut by readSelection; ";
      } catch (const zorbel::FileChangedError&) {
      }
      // Before the cut: a compressed chunk is read from the file (pread) and is whole; frames
      // read from the mapping are refused once the file was cut, since on the page that holds
      // the new end a mapping reads zeros where the bytes were.
      Collected first(4);
      try {
        dataset.readSelectionTo({0, 0, 0}, count, first, Dataset::NeverWritten::Refuse);
        if (kind.filter == Filter::None) verdict += "frame 0 read from the mapping of a cut file; ";
        if (first.bytes != before) verdict += "frame 0 differs from libhdf5's; ";
      } catch (const zorbel::FileChangedError& error) {
        if (kind.filter != Filter::None) verdict += "frame 0 refused: " + errorText(error) + "; ";
      }
      return verdict;
    });
    EXPECT_EQ(result.describe(), "");
  }
}

// ---- The module while another thread cuts, deletes or rewrites a data file ----

enum class Mutation { CutInsideChunk, CutToZero, DeleteAndRestore, RewriteInPlace };
struct MutationCase {
  const char* name;
  Mutation mutation;
};
const MutationCase kMutations[] = {{"cut_inside_a_chunk", Mutation::CutInsideChunk},
                                   {"cut_to_zero", Mutation::CutToZero},
                                   {"deleted_and_restored", Mutation::DeleteAndRestore},
                                   {"rewritten_in_place", Mutation::RewriteInPlace}};

// One damage of the file and its repair, with a pause of up to 2 ms between them.
void damageAndRepair(Mutation mutation, const std::string& path, const std::vector<char>& bytes,
                     const std::vector<fixture::ChunkInfo>& chunks, std::mt19937& random) {
  const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000)); };
  switch (mutation) {
    case Mutation::CutInsideChunk: {
      const fixture::ChunkInfo& chunk = chunks[random() % chunks.size()];
      const uint64_t at = chunk.address + random() % chunk.size;
      truncateTo(path, at);
      pause();
      writeBack(path, bytes, at);
      return;
    }
    case Mutation::CutToZero:
      truncateTo(path, 0);
      pause();
      writeBack(path, bytes, 0);
      return;
    case Mutation::DeleteAndRestore:
      ::unlink(path.c_str());
      pause();
      writeBack(path, bytes, 0, O_TRUNC);
      return;
    case Mutation::RewriteInPlace:
      // The same inode emptied and written again in pieces, as a writer that starts over does.
      writeBack(path, bytes, 0, O_TRUNC);
      pause();
      return;
  }
}

// 8 threads read random frames while the first data file is damaged and repaired again and
// again; every frame delivered must be libhdf5's, every refusal -2, and once the file is whole
// again every frame is delivered.
std::string readWhileDamaged(const fixture::WrittenSeries& written, const fixture::SeriesOptions& series,
                             Mutation mutation) {
  const std::string path = written.dataFiles.front();
  const std::vector<char> bytes = fixture::readFileBytes(path);
  const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(path, kFrames);
  const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
  std::vector<std::vector<int32_t>> expected;
  for (int f = 0; f < series.frames; ++f) {
    const auto place = static_cast<size_t>(f / series.framesPerFile);
    expected.push_back(
        endtoend::expectedFrame(fixture::readFrameWithLibhdf5(written.dataFiles[place], kFrames,
                                                              static_cast<uint64_t>(f % series.framesPerFile)),
                                4, mask));
  }
  const host::HostModule& module = endtoend::module();
  host::OutputCapture quiet;
  if (module.open(written.master) != 0 || module.header().error != 0) return "the series does not open";
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, otherFlags{0}, delivered{0}, refused{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<int32_t> pixels(expected.front().size());
      while (!done.load()) {
        const int frame = static_cast<int>(random() % static_cast<unsigned>(series.frames));
        const int32_t flag = module.frame(frame + 1, pixels);
        if (flag == 0) {
          ++delivered;
          if (pixels != expected[static_cast<size_t>(frame)]) ++wrong;
        } else if (flag == -2) {
          ++refused;
        } else {
          ++otherFlags;
        }
      }
    });
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) damageAndRepair(mutation, path, bytes, chunks, random);
  done = true;
  for (std::thread& reader : readers) reader.join();
  std::string verdict;
  if (wrong > 0) verdict += std::to_string(wrong.load()) + " frames delivered with wrong pixels; ";
  if (otherFlags > 0) verdict += std::to_string(otherFlags.load()) + " calls with a flag other than 0 or -2; ";
  std::vector<int32_t> pixels(expected.front().size());
  for (int f = 0; f < series.frames; ++f)
    if (module.frame(f + 1, pixels) != 0 || pixels != expected[static_cast<size_t>(f)])
      verdict += "frame " + std::to_string(f + 1) + " not delivered after the repair; ";
  module.close();
  return verdict;
}

TEST(FileShrinkModule, DataFileDamagedWhileEightThreadsRead) {
  for (const Kind& kind : kKinds) {
    fixture::TempDir dir;
    const fixture::SeriesOptions series = seriesOf(kind.filter, 8);
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    const std::vector<char> original = fixture::readFileBytes(written.dataFiles.front());
    for (const MutationCase& mutation : kMutations) {
      SCOPED_TRACE(std::string(kind.name) + ", " + mutation.name);
      const isolated::CaseResult result = isolated::runIsolated(
          [&] { return readWhileDamaged(written, series, mutation.mutation); }, std::chrono::seconds(60));
      EXPECT_EQ(result.describe(), "");
      fixture::writeFileBytes(written.dataFiles.front(), original);  // a child that died left it cut
    }
  }
}

// A data file that a writer keeps appending to while 4 threads read its uncompressed frames of
// 2.4 MB: each read outlasts several appends, so the check after a read through the mapping finds
// the file changed every time; read again with pread, the frame is the file's. Every call must
// deliver libhdf5's pixels, none give up.
TEST(FileShrinkModule, DataFileAppendedToWhileFourThreadsRead) {
  fixture::TempDir dir;
  fixture::SeriesOptions series = seriesOf(Filter::None, 4);
  series.nx = 1000;
  series.ny = 600;
  series.frames = 4;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  const std::string path = written.dataFiles.front();
  const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
  std::vector<std::vector<int32_t>> expected;
  for (int f = 0; f < series.frames; ++f)
    expected.push_back(
        endtoend::expectedFrame(fixture::readFrameWithLibhdf5(path, kFrames, static_cast<uint64_t>(f)), 4, mask));
  const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
    const host::HostModule& module = endtoend::module();
    host::OutputCapture quiet;
    if (module.open(written.master) != 0 || module.header().error != 0) return "the series does not open";
    std::atomic<bool> readersDone{false}, writerDone{false};
    std::thread writer([&] {
      // Bytes past what the file's structures reach, appended as a writer adds a frame's, 4 KiB
      // at a time without a pause, until the readers are done (at most 256 MiB).
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      const std::vector<char> piece(4 << 10, 7);
      for (int n = 0; n < 65536 && !readersDone.load(); ++n)
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      ::close(fd);
      writerDone = true;
    });
    // Calls made while the writer appends; each thread stops when it stops.
    std::atomic<int> wrong{0}, failed{0}, calls{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        std::vector<int32_t> pixels(expected.front().size());
        for (int call = 0; call < 24 && !writerDone.load(); ++call) {
          const int frame = (call + t) % series.frames;
          ++calls;
          if (module.frame(frame + 1, pixels) != 0)
            ++failed;
          else if (pixels != expected[static_cast<size_t>(frame)])
            ++wrong;
        }
      });
    for (std::thread& reader : readers) reader.join();
    readersDone = true;
    writer.join();
    module.close();
    std::string verdict;
    if (calls < 16) verdict += "only " + std::to_string(calls.load()) + " calls while the writer appended; ";
    if (failed > 0) verdict += std::to_string(failed.load()) + " calls failed; ";
    if (wrong > 0) verdict += std::to_string(wrong.load()) + " frames delivered with wrong pixels; ";
    return verdict;
  });
  EXPECT_EQ(result.describe(), "");
}

// ---- The header while the master or its mask is cut ----

struct HeaderCut {
  const char* name;
  // Where to cut the master, from its size and the mask chunk's place.
  uint64_t (*at)(uint64_t masterSize, const fixture::ChunkInfo& mask);
};
const HeaderCut kHeaderCuts[] = {
    {"master_to_zero", [](uint64_t, const fixture::ChunkInfo&) -> uint64_t { return 0; }},
    {"master_after_its_first_page", [](uint64_t, const fixture::ChunkInfo&) -> uint64_t { return kPage; }},
    {"inside_the_mask",
     [](uint64_t, const fixture::ChunkInfo& mask) -> uint64_t {
       return (mask.address + mask.size / 2) / kPage * kPage;
     }},
};

// The master cut after plugin_open mapped it: the header is refused (-4) with a message, the
// frames are refused after it, and the series opened again once the master is whole reads
// exactly.
TEST(FileShrinkModule, HeaderOfAMasterCutAfterOpen) {
  fixture::TempDir dir;
  fixture::SeriesOptions series = seriesOf(Filter::Bitshuffle, 8);
  series.nx = 512;  // a mask of 512 KiB: many pages
  series.ny = 256;
  series.frames = 4;
  series.maskStorage.layout = fixture::Layout::Chunked;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  const std::vector<char> original = fixture::readFileBytes(written.master);
  const std::vector<fixture::ChunkInfo> maskChunks = fixture::chunkInfoWithLibhdf5(written.master, kMaskPath);
  ASSERT_EQ(maskChunks.size(), 1u);
  const std::vector<int32_t> frame1 = endtoend::expectedFrame(
      fixture::readFrameWithLibhdf5(written.dataFiles.front(), kFrames, 0), 4, endtoend::expectedMask(written.master));
  for (const HeaderCut& cut : kHeaderCuts) {
    SCOPED_TRACE(cut.name);
    const uint64_t at = cut.at(original.size(), maskChunks.front());
    ASSERT_LT(at, original.size());
    const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
      const host::HostModule& module = endtoend::module();
      std::string verdict;
      {
        host::OutputCapture capture;
        if (module.open(written.master) != 0) return "the series does not open";
        truncateTo(written.master, at);
        const host::Header header = module.header();
        if (header.error != -4) verdict += "header flag " + std::to_string(header.error) + "; ";
        if (capture.err().find("ZORBEL ERROR") == std::string::npos) verdict += "no error line; ";
        std::vector<int32_t> pixels(frame1.size());
        if (module.frame(1, pixels) == 0) verdict += "a frame delivered without a header; ";
        module.close();
      }
      fixture::writeFileBytes(written.master, original);
      host::OutputCapture quiet;
      std::vector<int32_t> pixels(frame1.size());
      if (module.open(written.master) != 0 || module.header().error != 0) return verdict + "not read when whole again";
      if (module.frame(1, pixels) != 0 || pixels != frame1) verdict += "frame 1 differs when whole again; ";
      module.close();
      return verdict;
    });
    EXPECT_EQ(result.describe(), "");
    fixture::writeFileBytes(written.master, original);
  }
}

// ---- The host's own SIGBUS handler ----

sigjmp_buf hostJump;
std::atomic<int> hostSignals{0};
std::atomic<int> hostCode{0};
void hostHandler(int, siginfo_t* info, void*) {
  ++hostSignals;
  hostCode = info->si_code;
  if (info->si_code > 0) siglongjmp(hostJump, 1);  // a fault of its own: leave the load
}

// A host that installed a SIGBUS handler before plugin_open still receives every SIGBUS that is
// not the module's, sent or raised by a fault in its own mapping, while the series is open; and
// has its handler back after plugin_close.
TEST(FileShrinkModule, HostHandlerStillReceivesItsOwnBusErrors) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), seriesOf(Filter::Bitshuffle, 8));
  const std::string own = dir.file("host_file.bin");
  fixture::writeFileBytes(own, std::vector<char>(4 * kPage, 'h'));
  const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
    struct sigaction host {};
    host.sa_sigaction = hostHandler;
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    sigaction(SIGBUS, &host, nullptr);
    const host::HostModule& module = endtoend::module();
    host::OutputCapture quiet;
    if (module.open(written.master) != 0 || module.header().error != 0) return "the series does not open";
    std::string verdict;
    raise(SIGBUS);
    if (hostSignals != 1 || hostCode > 0) verdict += "a raised SIGBUS did not reach the host's handler; ";
    // A fault in the host's own mapping of a file that shrank.
    const int fd = ::open(own.c_str(), O_RDONLY);
    auto* mapped = static_cast<volatile char*>(::mmap(nullptr, 4 * kPage, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    truncateTo(own, kPage);
    if (sigsetjmp(hostJump, 1) == 0) {
      (void)mapped[3 * kPage];
      verdict += "no fault past the host's file; ";
    }
    if (hostSignals != 2 || hostCode <= 0) verdict += "the host's fault did not reach the host's handler; ";
    std::vector<int32_t> pixels(128 * 256);
    if (module.frame(1, pixels) != 0) verdict += "frame 1 not delivered after the host's faults; ";
    module.close();
    struct sigaction now {};
    sigaction(SIGBUS, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != hostHandler)
      verdict += "not the host's handler after close; ";
    return verdict;
  });
  EXPECT_EQ(result.describe(), "");
}

// With no handler of the host's, a SIGBUS that is not the module's ends the process as it would
// without the module.
TEST(FileShrinkModule, WithoutHostHandlerForeignBusErrorStillKills) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), seriesOf(Filter::Bitshuffle, 8));
  const isolated::CaseResult result = isolated::runIsolated([&]() -> std::string {
    host::OutputCapture quiet;
    if (endtoend::module().open(written.master) != 0) return "the series does not open";
    raise(SIGBUS);
    return "survived a SIGBUS sent to it";
  });
  EXPECT_FALSE(result.finished()) << result.describe();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's own handler for the default action reports the signal and exits instead.)
  EXPECT_NE(result.ending.find("signal " + std::to_string(SIGBUS)), std::string::npos) << result.ending;
#endif
}

}  // namespace
