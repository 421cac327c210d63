// The detector header of a series, as plugin_get_header reads it from the master: the pixel
// sizes, the pixel mask (its geometry and its overrides), the number of frames (nimages x
// ntrigger), and where the frames are (numbered data files, or /entry/data/data of the
// master). Read as one value: nothing of it is kept unless all of it could be read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "h5/file/H5File.h"
#include "h5/names/ObjectLocator.h"
#include "plugin/FramePlacement.h"
#include "plugin/PixelConversion.h"

namespace zorbel {

struct SeriesHeader {
  int32_t nx = 0, ny = 0;         // the pixel mask's columns and rows: the frames' geometry
  int32_t dataSize = 0;           // bytes per stored pixel of the frames
  int32_t nFramesPerDataset = 0;  // frames the first frame dataset holds when read
  float xPixelSize = 0, yPixelSize = 0;
  bool allFramesInMaster = false;  // frames in /entry/data/data of the master
  std::shared_ptr<const pixels::MaskRuns> maskRuns;
  int32_t frameCount = 0;  // nimages x ntrigger, for the host
  FramePlacement::Series placement;
};

// The header of the series whose master is mapped as master (named masterFileName in messages).
// Every failure is an H5Error with the host's code (-4) and its line; a name the master lacks is
// probed as Dataset resolves it, writing "exception during path resolve: " and the reason.
// Files the master names are opened with open.
SeriesHeader readSeriesHeader(const H5File& master, const std::string& masterFileName, const FileOpener& open);

}  // namespace zorbel
