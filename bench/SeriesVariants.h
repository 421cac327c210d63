// What the fixture writer does not write itself, for the frame benchmark: data files whose
// chunks are bitshuffle with zstd blocks (Debian's bitshuffle filter plugin has no zstd mode, so
// the chunks are built here and stored with H5Dwrite_chunk; registerBitshuffleWithZstd lets
// libhdf5 read them back), and a second master whose frames are
// one virtual dataset over the data files of a linked master.
#pragma once

#include <string>
#include <vector>

#include "support/H5Writer.h"

namespace bench {

// Rewrites every data file of a written series (dataFiles, in order) with its frames stored as
// bitshuffle+zstd chunks (client data 0, 3, element size, 0, 3; the library's default block
// size; zstd level 3 per block) of the content series.pixel gives.
void writeBitshuffleZstdDataFiles(const fixture::SeriesOptions& series, const std::vector<std::string>& dataFiles);

// Writes virtualMaster: the detector metadata of master copied, and /entry/data/data a virtual
// dataset of (frames, ny, nx) with one mapping per data file onto its /entry/data/data (names
// relative to the master's folder, as the external links give them).
void writeVirtualMaster(const std::string& master, const std::string& virtualMaster,
                        const fixture::SeriesOptions& series);

}  // namespace bench
