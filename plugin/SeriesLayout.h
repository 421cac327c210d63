// Where a detector series keeps what the host reads. The master file holds the detector's
// metadata and either the frames themselves (/entry/data/data) or numbered links to them
// (/entry/data/data_000001, data_000002, ...), each an external link to /entry/data/data of
// the data file of the same name (data_000001.h5, beside the master). Shared by the module, the
// tool, the benchmarks, the fuzz targets and the tests' series writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorbel::series {

inline constexpr const char* kDetectorGroup = "/entry/instrument/detector";
inline constexpr const char* kDetectorSpecificGroup = "/entry/instrument/detector/detectorSpecific";
inline constexpr const char* kXPixelSizePath = "/entry/instrument/detector/x_pixel_size";
inline constexpr const char* kYPixelSizePath = "/entry/instrument/detector/y_pixel_size";
inline constexpr const char* kPixelMaskPath = "/entry/instrument/detector/detectorSpecific/pixel_mask";
// NXmx masters (NeXus) keep the mask here; the detector's own path wins when both exist.
inline constexpr const char* kNxmxPixelMaskPath = "/entry/instrument/detector/pixel_mask";
inline constexpr const char* kNImagesPath = "/entry/instrument/detector/detectorSpecific/nimages";
inline constexpr const char* kNTriggerPath = "/entry/instrument/detector/detectorSpecific/ntrigger";

inline constexpr const char* kDataGroup = "/entry/data";
// The frames of a master without data files, and the frames inside each data file.
inline constexpr const char* kFramesPath = "/entry/data/data";
inline constexpr const char* kFirstFrameDatasetPath = "/entry/data/data_000001";
inline constexpr const char* kFileExtension = ".h5";

// "data_000001" for number 1: the numbered frame dataset's name in /entry/data, and the stem of
// its data file's name.
inline std::string frameDatasetName(uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "data_%06llu", static_cast<unsigned long long>(number));
  return name;
}

// "/entry/data/data_000001" for number 1.
inline std::string frameDatasetPath(uint64_t number) {
  return std::string(kDataGroup) + "/" + frameDatasetName(number);
}

// "data_000001.h5" for number 1, relative to the master's folder.
inline std::string dataFileName(uint64_t number) { return frameDatasetName(number) + kFileExtension; }

// The HDF5 datatype classes the series' datasets are read as (the datatype message's class
// field, as the HDF5 file format specification numbers them).
inline constexpr int32_t kFixedPointClass = 0;
inline constexpr int32_t kFloatingPointClass = 1;

}  // namespace zorbel::series
