/*
 * Turns a pipeline entry's id into a decoder by searching one constant table, whose matching row's
 * factory receives the whole entry. When no row matches, a second table of names helps build a
 * message, which is stored in a decoder that throws it on use. Each build switch that drops a row
 * from the first table adds the same id to the second, so both places must change together.
 */
#include "compression/FilterTable.h"

#include <iterator>
#include <string>

#include "compression/FilterPipeline.h"

namespace zorbel {
namespace {

// The one place that knows the filters: a new filter is one more row.
constexpr FilterRow kFilterRows[] = {
    {FilterPipeline::kDeflateId, "deflate", makeDeflateFilter},
    {FilterPipeline::kShuffleId, "shuffle", makeShuffleFilter},
    {FilterPipeline::kFletcher32Id, "Fletcher-32", makeFletcher32Filter},
    {FilterPipeline::kSzipId, "szip", makeSzipFilter},
    {FilterPipeline::kNbitId, "n-bit", makeNbitFilter},
    {FilterPipeline::kScaleOffsetId, "scale-offset", makeScaleOffsetFilter},
#ifndef ZORBEL_WITHOUT_LZO
    {FilterPipeline::kLzoId, "LZO", makeLzoFilter},
#endif
#ifndef ZORBEL_WITHOUT_BZ2
    {FilterPipeline::kBzip2Id, "bzip2", makeBzip2Filter},
#endif
    {FilterPipeline::kLzfId, "LZF", makeLzfFilter},
#ifndef ZORBEL_WITHOUT_BLOSC
    {FilterPipeline::kBloscId, "blosc", makeBloscFilter},
#endif
    {FilterPipeline::kLz4Id, "LZ4", makeLz4Filter},
    {FilterPipeline::kBitshuffleId, "bitshuffle", makeBitshuffleFilter},
#ifndef ZORBEL_WITHOUT_ZFP
    {FilterPipeline::kZfpId, "zfp", makeZfpFilter},
#endif
    {FilterPipeline::kZstdId, "zstd", makeZstdFilter},
#ifndef ZORBEL_WITHOUT_JPEG
    {FilterPipeline::kJpegId, "JPEG", makeJpegFilter},
#endif
};

// Filters of the HDF Group's register of filter ids that no row decodes, named in the refusal.
struct KnownFilter {
  uint16_t id;
  const char* name;
};
// Consulted only after the row search has failed, so order does not matter here; an id listed
// twice would have both names printed.
constexpr KnownFilter kUnreadFilters[] = {
    {32002, "MAFISC"}, {32003, "Snappy"},    {32005, "APAX"},      {32006, "CBF"},     {32007, "JPEG-XR"},
    {32009, "SPDP"},   {32010, "LPC-Rice"},  {32011, "CCSDS-123"}, {32012, "JPEG-LS"}, {32014, "fpzip"},
    {32017, "SZ"},     {32018, "FCIDECOMP"}, {32020, "VBZ"},       {32024, "SZ3"},     {32026, "blosc2"},
// Left out of a self-contained module (their libraries cannot be linked into it).
#ifdef ZORBEL_WITHOUT_BLOSC
    {32001, "blosc"},
#endif
#ifdef ZORBEL_WITHOUT_ZFP
    {32013, "zfp"},
#endif
#ifdef ZORBEL_WITHOUT_BZ2
    {307, "bzip2"},
#endif
#ifdef ZORBEL_WITHOUT_LZO
    {305, "LZO"},
#endif
#ifdef ZORBEL_WITHOUT_JPEG
    {32019, "JPEG"},
#endif
};

// For id 32003 the text starts "filter 32003 (Snappy) is not one"; an id in neither table gets no
// parenthesised name.
std::string refusal(uint16_t id) {
  std::string text = "filter " + std::to_string(id);
  for (const KnownFilter& known : kUnreadFilters)
    if (known.id == id) text += std::string(" (") + known.name + ")";
  text += " is not one the module reads (";
  // The row must be bound by reference: the last one is recognised by its address, and a copy
  // would leave a trailing comma.
  for (const FilterRow& row : kFilterRows)
    text += std::string(row.name) + " " + std::to_string(row.id) + (&row == std::end(kFilterRows) - 1 ? "" : ", ");
  return text + "): not supported.";
}

}  // namespace

// The view stays valid for the whole run, since the array has static storage.
std::span<const FilterRow> filterRows() { return kFilterRows; }

std::shared_ptr<const ChunkFilter> filterFor(const FilterEntry& entry) {
  for (const FilterRow& row : kFilterRows)
    if (row.id == entry.id) return row.make(entry);
  // Building the refusal does not throw, so a pipeline naming such a filter can still be
  // constructed.
  return std::make_shared<RefusedFilter>(refusal(entry.id));
}

}  // namespace zorbel
