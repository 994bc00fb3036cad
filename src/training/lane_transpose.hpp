// Moving values between samples laid out one after another (one sample's
// values next to each other, as NumPy lays out a row) and the kernels'
// node-major rows (one node's value for every series of a block next to each
// other): the reordering at both ends of a forward pass over row-major data.
// Pure data movement, four by four through vector shuffles where the
// processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

// rows[i * rowStride + b] = value i of lane b, for i < count and b < lanes,
// where lane b's values start at first + b * laneStride and lie `valueStride`
// bytes apart (all strides in bytes).
void gatherRows(const char* first, std::int64_t laneStride, std::int64_t valueStride, std::int64_t count,
                std::size_t lanes, double* rows, std::size_t rowStride);

// out[b * laneStride + o] = rows[o][b] for o < count and b < lanes: each
// lane's values written next to each other (laneStride in doubles).
void scatterRows(const double* const* rows, std::int64_t count, std::size_t lanes, double* out,
                 std::size_t laneStride);

// to[i] = from[i] for i < count, the whole cache lines of `to` written past
// the caches where the processor can (streaming stores): for results far
// larger than the caches, which would otherwise be read in before every
// line is written.  Ends with a store fence, so that the values are visible
// to other threads as any store is.
void copyPastCaches(const double* from, double* to, std::size_t count);

}  // namespace morvane
