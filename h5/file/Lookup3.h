// Bob Jenkins' lookup3 hash (hashlittle), as the HDF5 format uses it for checksums of
// its metadata and for the link-name hash of groups with dense link storage.
#pragma once

#include <cstdint>
#include <string>

uint32_t H5_checksum_lookup3(const void* key, uint64_t length, uint32_t initval);
uint32_t JenkinsLookup3Checksum(const std::string& key, uint32_t initval);
