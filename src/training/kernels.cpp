// The forward kernels: compiled programs run over blocks of series.
#include "training/kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>

#include "genome/activation_block.hpp"
#include "training/interruption.hpp"
#include "training/lane_transpose.hpp"
#include "training/losses.hpp"

namespace morvane {

namespace {

// Series per block: enough for the vector units and the loop overhead,
// small enough that a block of a few dozen nodes stays in the L2 cache.
constexpr std::size_t LANES = 256;

// Results at least this large cannot stay in the caches anyway.
constexpr std::uint64_t STREAMED_RESULT_BYTES = std::uint64_t{16} << 20;

// Per-sample losses of a block are kept until the block ends (they are
// added to the score in series order); this caps their count.
constexpr std::size_t LOSS_BUDGET = std::size_t{1} << 20;

// Four doubles, one AVX2 register (two SSE2 registers in the baseline build).
typedef double Double4 __attribute__((vector_size(32)));

inline Double4 loadDouble4(const double* p) {
    Double4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The same four doubles at any address of a double.
typedef double UnalignedDouble4 __attribute__((vector_size(32), aligned(8), may_alias));

// GCC 12 takes the registers' stores below for reads of an unset array in
// the AVX2 clone; every element is set before the loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Lanes b .. b + 4 * VECTORS - 1 of nodeSums, the running sums in registers.
template <int VECTORS>
__attribute__((always_inline)) inline void sumLanes(std::int32_t count, const std::int32_t* sources,
                                                    const double* weights, double bias, const double* const* rows,
                                                    double* out, std::size_t b) {
    Double4 acc[VECTORS];
    for (int l = 0; l < VECTORS; ++l) acc[l] = Double4{bias, bias, bias, bias};
    for (std::int32_t k = 0; k < count; ++k) {
        const double* v = rows[sources[k]] + b;
        const double w = weights[k];
        const Double4 wide = {w, w, w, w};
        for (int l = 0; l < VECTORS; ++l) acc[l] = acc[l] + wide * loadDouble4(v + 4 * l);
    }
    // One store per register, straight from it: a copy of the whole array
    // would go through the stack.
    for (int l = 0; l < VECTORS; ++l) *reinterpret_cast<UnalignedDouble4*>(out + b + 4 * l) = acc[l];
}

#pragma GCC diagnostic pop

// out[b] = bias + w[0] * v[s[0]][b] + w[1] * v[s[1]][b] + ..., added one at
// a time in this order for every lane b.  Lanes go sixteen at a time, which
// reads each source's pointer and weight once for four AVX2 vectors.
__attribute__((target_clones("avx2", "default"))) void nodeSums(std::int32_t count, const std::int32_t* sources,
                                                                const double* weights, double bias,
                                                                const double* const* rows,
                                                                double* out, std::size_t lanes) {
    std::size_t b = 0;
    for (; b + 16 <= lanes; b += 16) sumLanes<4>(count, sources, weights, bias, rows, out, b);
    for (; b + 4 <= lanes; b += 4) sumLanes<1>(count, sources, weights, bias, rows, out, b);
    for (; b < lanes; ++b) {
        double acc = bias;
        for (std::int32_t k = 0; k < count; ++k) {
            acc = acc + weights[k] * rows[sources[k]][b];
        }
        out[b] = acc;
    }
}

// Whether every value of the view lies at a double's natural alignment, so
// that it may be read in place through a double pointer (NumPy allows
// unaligned arrays, for example one made over a byte buffer at an odd offset).
bool alignedForDoubles(const DataView& view) {
    constexpr auto size = static_cast<std::int64_t>(sizeof(double));
    return reinterpret_cast<std::uintptr_t>(view.data) % alignof(double) == 0 && view.sampleStride % size == 0 &&
           view.valueStride % size == 0;
}

bool seriesNextToEachOther(const DataView& view) {
    return view.order == nullptr && view.seriesStride == static_cast<std::int64_t>(sizeof(double)) &&
           alignedForDoubles(view);
}

// Whether dense groups could read the samples of `x` where they lie: values
// one double apart, enough series to fill the register tiles, on a processor
// that has the tiles' instructions.  Data read in place already need no
// reordering.
bool readsSamplesInRows(const DataView& x) {
    constexpr std::int64_t MIN_SERIES = 64;
    return x.series >= MIN_SERIES && x.order == nullptr && x.valueStride == static_cast<std::int64_t>(sizeof(double)) &&
           !seriesNextToEachOther(x) && denseSumsAvailable();
}

// One block of series moving through its samples together.
class BlockRun {
public:
    BlockRun(const Network& network, KernelScratch& scratch, std::size_t stride, const double* biases = nullptr)
        : network_(network), program_(scratch.program), scratch_(scratch), stride_(stride),
          biases_(biases != nullptr ? biases : network.biases.data()) {
        const std::size_t cells = static_cast<std::size_t>(network.size) * stride;
        if (scratch.values.size() < cells) scratch.values.resize(cells);
        if (scratch.sums.size() < cells) scratch.sums.resize(cells);
        scratch.rows.resize(static_cast<std::size_t>(network.size));
        for (int i = 0; i < network.size; ++i) scratch.rows[static_cast<std::size_t>(i)] = row(i);
    }

    // Every lane starts from `start` (one value per node) or from zeros.  A
    // feed-forward pass writes every node before reading it, so only a
    // recurrent network needs this.
    void reset(const std::vector<double>* start, std::size_t lanes) {
        if (!network_.recurrent) return;
        // Input nodes are loaded before every step.
        for (int i = network_.inputs; i < network_.size; ++i) {
            const double value = start != nullptr ? (*start)[static_cast<std::size_t>(i)] : 0.0;
            std::fill_n(row(i), lanes, value);
        }
    }

    // Sums the plan's dense groups straight from the samples, which then
    // need no reordering (the plan must cover every reader of an input).
    void useDenseGroups(const DensePlan& plan) { dense_ = &plan; }

    // A run reads one view throughout: input rows that the constructor
    // pointed at the scratch stay there unless the data are read in place.
    void loadInputs(const DataView& x, std::int64_t first, std::size_t lanes, std::int64_t t) {
        if (dense_ != nullptr) {
            denseFirst_ = x.seriesAt(first) + t * x.sampleStride;
            denseStride_ = x.seriesStride;
            return;
        }
        if (seriesNextToEachOther(x)) {
            // The block's values lie next to each other: read in place.
            const char* start = x.seriesAt(first) + t * x.sampleStride;
            for (int i = 0; i < network_.inputs; ++i) {
                scratch_.rows[static_cast<std::size_t>(i)] = reinterpret_cast<const double*>(start + i * x.valueStride);
            }
            return;
        }
        double* values = scratch_.values.data();
        const int inputs = network_.inputs;
        const std::size_t stride = stride_;
        const std::int64_t valueStride = x.valueStride;
        if (x.order == nullptr) {
            gatherRows(x.seriesAt(first) + t * x.sampleStride, x.seriesStride, valueStride, inputs, lanes, values,
                       stride);
            return;
        }
        for (std::size_t b = 0; b < lanes; ++b) {
            const char* sample = x.seriesAt(first + static_cast<std::int64_t>(b)) + t * x.sampleStride;
            double* lane = values + b;
            for (int i = 0; i < inputs; ++i) {
                std::memcpy(lane + static_cast<std::size_t>(i) * stride, sample + i * valueStride, sizeof(double));
            }
        }
    }

    // One pass for every lane: nodes in ascending order, so that a source
    // below a node holds this step's value and one at or above it the
    // previous step's.
    void step(std::size_t lanes) {
        const double* const* rows = scratch_.rows.data();
        InterruptionMeter meter;
        for (int i = network_.inputs; i < network_.size; ++i) {
            if (dense_ != nullptr && dense_->groupAt[static_cast<std::size_t>(i)] >= 0) {
                i = stepDenseGroup(dense_->groups[static_cast<std::size_t>(dense_->groupAt[static_cast<std::size_t>(i)])],
                                   lanes, meter) - 1;
                continue;
            }
            const std::int32_t first = program_.firstSource[i];
            meter.add(static_cast<std::size_t>(program_.firstSource[i + 1] - first + 1) * lanes);
            double* sums = sumRow(i);
            nodeSums(program_.firstSource[i + 1] - first, program_.sources.data() + first,
                     program_.weights.data() + first, biases_[i], rows, sums, lanes);
            activateBlock(network_.activations[i], sums, row(i), lanes);
        }
    }

    const double* outputRow(int o) const { return scratch_.rows[static_cast<std::size_t>(network_.firstOutput() + o)]; }
    int outputCount() const { return network_.outputs; }

    void saveState(std::size_t lane, PassState& state) const {
        const auto n = static_cast<std::size_t>(network_.size);
        state.written = true;
        for (std::size_t i = 0; i < n; ++i) {
            // An input node's sum is its bias, as the scalar pass leaves it.
            const bool input = static_cast<int>(i) < network_.inputs;
            state.sums[i] = input ? biases_[i] : scratch_.sums[rowStart(static_cast<int>(i)) + lane];
            if (input && dense_ != nullptr) {
                std::memcpy(&state.values[i], denseFirst_ + static_cast<std::int64_t>(lane) * denseStride_ +
                                                  static_cast<std::int64_t>(i) * static_cast<std::int64_t>(sizeof(double)),
                            sizeof(double));
                continue;
            }
            state.values[i] = scratch_.rows[i][lane];
        }
    }

private:
    // The group's sums and values; returns the node after the group.
    int stepDenseGroup(const DenseGroup& group, std::size_t lanes, InterruptionMeter& meter) {
        meter.add(static_cast<std::size_t>(group.sourceCount + 1) * static_cast<std::size_t>(group.nodes) * lanes);
        denseSums(*dense_, group, biases_, denseFirst_, denseStride_, lanes, sumRow(group.firstNode), stride_);
        for (int i = group.firstNode; i < group.firstNode + group.nodes; ++i) {
            activateBlock(network_.activations[i], sumRow(i), row(i), lanes);
        }
        return group.firstNode + group.nodes;
    }

    std::size_t rowStart(int node) const { return static_cast<std::size_t>(node) * stride_; }
    double* row(int node) { return scratch_.values.data() + rowStart(node); }
    double* sumRow(int node) { return scratch_.sums.data() + rowStart(node); }

    const Network& network_;
    const Program& program_;
    KernelScratch& scratch_;
    std::size_t stride_;
    const double* biases_;
    const DensePlan* dense_ = nullptr;
    const char* denseFirst_ = nullptr;
    std::int64_t denseStride_ = 0;
};

// The mse, mae and mape terms of every lane, added in output order from
// 0.0 and divided by the number of targets, as computeLoss does.
__attribute__((target_clones("avx2", "default"))) void termSums(int id, const double* const* outputs,
                                                                const double* targets, std::size_t stride,
                                                                std::int64_t count, std::size_t lanes,
                                                                double* losses) {
    if (count == 1 && id != MAE && id != MAPE) {
        // One squared error per lane, 0.0 + d * d being d * d to the bit
        // (a square is never -0.0): the common case of a single output.
        for (std::size_t b = 0; b < lanes; ++b) {
            const double d = targets[b] - outputs[0][b];
            losses[b] = d * d;
        }
        return;
    }
    std::fill_n(losses, lanes, 0.0);
    for (std::int64_t o = 0; o < count; ++o) {
        const double* t = targets + static_cast<std::size_t>(o) * stride;
        const double* out = outputs[o];
        if (id == MAE) {
            for (std::size_t b = 0; b < lanes; ++b) losses[b] = losses[b] + std::abs(t[b] - out[b]);
        } else if (id == MAPE) {
            for (std::size_t b = 0; b < lanes; ++b) {
                losses[b] = losses[b] + 100.0 * std::abs(t[b] - out[b]) / (std::abs(t[b]) + 1e-10);
            }
        } else {
            for (std::size_t b = 0; b < lanes; ++b) {
                const double d = t[b] - out[b];
                losses[b] = losses[b] + d * d;
            }
        }
    }
    // Dividing by 1 changes nothing, and by another power of two exactly as
    // multiplying by its reciprocal does; both are much cheaper.
    if (count == 1) return;
    const auto n = static_cast<double>(count);
    if (count > 0 && (count & (count - 1)) == 0) {
        const double reciprocal = 1.0 / n;
        for (std::size_t b = 0; b < lanes; ++b) losses[b] = losses[b] * reciprocal;
        return;
    }
    for (std::size_t b = 0; b < lanes; ++b) losses[b] = losses[b] / n;
}

// losses[b] = computeLoss(id, target of lane b, outputs of lane b), computed
// as that function does: terms added in output order from 0.0, then divided
// by the number of targets.  With `classIds` each target is one class id.
void laneLosses(int id, const BlockRun& run, const double* targets, std::size_t stride, std::int64_t count,
                bool classIds, std::size_t lanes, double* losses, KernelScratch& scratch) {
    // `stride`: the distance between the targets of one output and the next.
    if (id == BINARY_CROSSENTROPY || id == ACCURACY || id == CATEGORICAL_CROSSENTROPY ||
        id == SPARSE_CATEGORICAL_CROSSENTROPY) {
        // Not elementwise, or dominated by exp and log: one lane at a time
        // through the scalar function itself.
        const auto n = static_cast<std::size_t>(count);
        const auto outputs = classIds ? static_cast<std::size_t>(run.outputCount()) : n;
        scratch.laneTarget.resize(n);
        scratch.laneOutput.resize(outputs);
        for (std::size_t b = 0; b < lanes; ++b) {
            for (std::size_t o = 0; o < n; ++o) scratch.laneTarget[o] = targets[o * stride + b];
            for (std::size_t o = 0; o < outputs; ++o) scratch.laneOutput[o] = run.outputRow(static_cast<int>(o))[b];
            losses[b] = computeLoss(id, scratch.laneTarget, scratch.laneOutput.data(), outputs, classIds);
        }
        return;
    }
    scratch.outputRows.resize(static_cast<std::size_t>(count));
    for (std::int64_t o = 0; o < count; ++o) scratch.outputRows[o] = run.outputRow(static_cast<int>(o));
    termSums(id, scratch.outputRows.data(), targets, stride, count, lanes, losses);
}

// The targets of a block at sample t, one row per output, and the distance
// between rows: read in place when the series lie next to each other,
// otherwise gathered into `targets` (rows `stride` apart).
const double* blockTargets(const DataView& y, std::int64_t first, std::size_t lanes, std::int64_t t, double* targets,
                           std::size_t stride, std::size_t& rowDistance) {
    if (seriesNextToEachOther(y)) {
        rowDistance = static_cast<std::size_t>(y.valueStride) / sizeof(double);
        return reinterpret_cast<const double*>(y.seriesAt(first) + t * y.sampleStride);
    }
    for (std::int64_t o = 0; o < y.values; ++o) {
        double* row = targets + static_cast<std::size_t>(o) * stride;
        for (std::size_t b = 0; b < lanes; ++b) row[b] = y.at(first + static_cast<std::int64_t>(b), t, o);
    }
    rowDistance = stride;
    return targets;
}

// Weighted values: each series' losses times its weight, added in the order
// of the unweighted sum.
void addWeighted(double& total, const double* losses, const DataView& y, std::int64_t first, std::size_t lanes,
                 std::size_t kept, std::size_t stride) {
    double sum = total;  // in a register, as in addInSeriesOrder
    for (std::size_t b = 0; b < lanes; ++b) {
        const double weight = y.weightAt(first + static_cast<std::int64_t>(b));
        for (std::size_t slot = 0; slot < kept; ++slot) sum += weight * losses[slot * stride + b];
    }
    total = sum;
}

// total + the losses of every lane and, within a lane, of every slot, added
// one at a time in that order.  The running total stays in a register: it
// cannot alias the losses, as the score row it is kept in could.
double addInSeriesOrder(double total, const double* losses, std::size_t lanes, std::size_t kept, std::size_t stride) {
    if (kept == 1) {
        for (std::size_t b = 0; b < lanes; ++b) total += losses[b];
        return total;
    }
    for (std::size_t b = 0; b < lanes; ++b) {
        for (std::size_t slot = 0; slot < kept; ++slot) total += losses[slot * stride + b];
    }
    return total;
}

// addInSeriesOrder with one slot per lane for N totals at once: each adds
// its own losses in the same order as alone, and the N chains of additions,
// independent of one another, overlap in the processor instead of each
// waiting for its last addition.
template <std::size_t N>
void addSideBySide(double* totals, const double* const* losses, std::size_t lanes) {
    double sums[N];
    for (std::size_t k = 0; k < N; ++k) sums[k] = totals[k];
    for (std::size_t b = 0; b < lanes; ++b) {
        for (std::size_t k = 0; k < N; ++k) sums[k] += losses[k][b];
    }
    for (std::size_t k = 0; k < N; ++k) totals[k] = sums[k];
}

void addSideBySide(double* totals, const double* const* losses, std::size_t count, std::size_t lanes) {
    for (std::size_t k = 0; k < count; k += 4) {
        switch (std::min<std::size_t>(count - k, 4)) {
            case 4: addSideBySide<4>(totals + k, losses + k, lanes); break;
            case 3: addSideBySide<3>(totals + k, losses + k, lanes); break;
            case 2: addSideBySide<2>(totals + k, losses + k, lanes); break;
            default: addSideBySide<1>(totals + k, losses + k, lanes); break;
        }
    }
}

double weightSum(const DataView& y) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < y.series; ++k) sum += y.weightAt(k);
    return sum;
}

std::size_t lanesFor(std::int64_t series, std::size_t perLane) {
    const std::size_t cap = std::max<std::size_t>(1, std::min(LANES, LOSS_BUDGET / std::max<std::size_t>(perLane, 1)));
    return static_cast<std::size_t>(std::min<std::int64_t>(series, static_cast<std::int64_t>(cap)));
}

// The scratches of one thread, one per level of nested passes; `depth`
// are in use.
struct ScratchStack {
    std::vector<std::unique_ptr<KernelScratch>> levels;
    std::size_t depth = 0;
};

thread_local ScratchStack scratchStack;

}  // namespace

ScratchLease::ScratchLease() {
    ScratchStack& stack = scratchStack;
    if (stack.depth == stack.levels.size()) stack.levels.push_back(std::make_unique<KernelScratch>());
    scratch_ = stack.levels[stack.depth++].get();
}

ScratchLease::~ScratchLease() { --scratchStack.depth; }

std::size_t blockBytes(int nodes) { return static_cast<std::size_t>(std::max(nodes, 0)) * LANES * 2 * sizeof(double); }

void compile(const Network& network, Program& program) {
    // Counting sort by target; within a target the sources stay ascending
    // because the list is ordered by source.
    const auto n = static_cast<std::size_t>(network.size);
    auto counted = [&](const Edge& edge) {
        return edge.to >= network.inputs && (network.recurrent || edge.from < edge.to);
    };
    InterruptionMeter meter;
    program.firstSource.assign(n + 1, 0);
    for (const Edge& edge : network.edges) {
        meter.add(1);
        if (counted(edge)) ++program.firstSource[static_cast<std::size_t>(edge.to) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) program.firstSource[i + 1] += program.firstSource[i];
    program.sources.resize(static_cast<std::size_t>(program.firstSource[n]));
    program.weights.resize(program.sources.size());
    // The next free entry per target, kept in the first n entries while
    // filling and restored afterwards.
    for (const Edge& edge : network.edges) {
        meter.add(1);
        if (!counted(edge)) continue;
        const auto k = static_cast<std::size_t>(program.firstSource[static_cast<std::size_t>(edge.to)]++);
        program.sources[k] = edge.from;
        program.weights[k] = edge.weight;
    }
    for (std::size_t i = n; i > 0; --i) program.firstSource[i] = program.firstSource[i - 1];
    program.firstSource[0] = 0;
}

std::vector<double> evaluateNetwork(const Network& network, const DataView& x, const DataView& y,
                                    const std::vector<int>& ids, KernelScratch& scratch, PassState* finalState) {
    std::vector<double> row;
    evaluateNetwork(network, x, y, ids, scratch, finalState, row);
    return row;
}

void evaluateNetwork(const Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids,
                     KernelScratch& scratch, PassState* finalState, std::vector<double>& row) {
    if (x.series > 0 && x.samples > 0) compile(network, scratch.program);
    const CompiledNetwork compiled{network.biases.data(), &scratch, finalState};
    evaluateSideBySide(network, &compiled, 1, x, y, ids, &row);
}

namespace {

// Stack room for the runs and totals of a group of up to four candidates.
constexpr std::size_t SIDE_BY_SIDE_ARENA = 4 * (sizeof(BlockRun) + 2 * sizeof(double)) + 64;

}  // namespace

void evaluateSideBySide(const Network& layout, const CompiledNetwork* networks, std::size_t count, const DataView& x,
                        const DataView& y, const std::vector<int>& ids, std::vector<double>* rows) {
    for (std::size_t k = 0; k < count; ++k) rows[k].assign(ids.size(), 0.0);
    const bool oneTarget = y.samples == 1;
    const bool classIds = takesClassIds(ids);
    const std::int64_t steps = x.samples;
    if (oneTarget && steps == 0 && x.series > 0) {
        // No sample, so no output to compare with the target.
        for (std::size_t k = 0; k < count; ++k) rows[k].assign(ids.size(), std::numeric_limits<double>::quiet_NaN());
    } else if (x.series > 0 && steps > 0 && count > 0) {
        const std::size_t kept = oneTarget ? 1 : static_cast<std::size_t>(steps);
        const std::size_t stride = lanesFor(x.series, kept * std::max<std::size_t>(ids.size(), 1));
        // Every candidate of a generation is scored here, most of them alone
        // on a few samples: the runs and totals of a small group live on the
        // stack instead of in three allocations per call.
        std::array<std::byte, SIDE_BY_SIDE_ARENA> arena;
        std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
        std::pmr::vector<BlockRun> runs(&memory);
        runs.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            KernelScratch& scratch = *networks[k].scratch;
            runs.emplace_back(layout, scratch, stride, networks[k].biases);
            const std::size_t targetCells = static_cast<std::size_t>(y.values) * stride;
            if (scratch.targets.size() < targetCells) scratch.targets.resize(targetCells);
            const std::size_t lossCells = ids.size() * stride * kept;
            if (scratch.losses.size() < lossCells) scratch.losses.resize(lossCells);
        }
        // The networks' losses of one block, to add up side by side.
        std::pmr::vector<const double*> blockLosses(count, &memory);
        std::pmr::vector<double> totals(count, &memory);

        for (std::int64_t first = 0; first < x.series; first += static_cast<std::int64_t>(stride)) {
            const auto lanes = static_cast<std::size_t>(std::min<std::int64_t>(stride, x.series - first));
            for (std::size_t k = 0; k < count; ++k) {
                BlockRun& run = runs[k];
                KernelScratch& scratch = *networks[k].scratch;
                run.reset(nullptr, lanes);
                for (std::int64_t t = 0; t < steps; ++t) {
                    interruptionPoint();
                    run.loadInputs(x, first, lanes, t);
                    run.step(lanes);
                    if (oneTarget && t + 1 < steps) continue;
                    std::size_t targetStride = 0;
                    const double* targets =
                        blockTargets(y, first, lanes, oneTarget ? 0 : t, scratch.targets.data(), stride, targetStride);
                    const std::size_t slot = oneTarget ? 0 : static_cast<std::size_t>(t);
                    for (std::size_t q = 0; q < ids.size(); ++q) {
                        double* losses = scratch.losses.data() + (q * kept + slot) * stride;
                        laneLosses(ids[q], run, targets, targetStride, y.values, classIds, lanes, losses, scratch);
                    }
                }
                if (networks[k].finalState != nullptr && first + static_cast<std::int64_t>(lanes) == x.series) {
                    run.saveState(lanes - 1, *networks[k].finalState);
                }
            }
            // Added in the order of the series, and within a series of its
            // samples, as a pass over one sample at a time would add them.
            for (std::size_t q = 0; q < ids.size(); ++q) {
                for (std::size_t k = 0; k < count; ++k) {
                    blockLosses[k] = networks[k].scratch->losses.data() + q * kept * stride;
                    totals[k] = rows[k][q];
                }
                if (y.weights != nullptr) {
                    for (std::size_t k = 0; k < count; ++k) {
                        addWeighted(totals[k], blockLosses[k], y, first, lanes, kept, stride);
                    }
                } else if (kept == 1) {
                    addSideBySide(totals.data(), blockLosses.data(), count, lanes);
                } else {
                    for (std::size_t k = 0; k < count; ++k) {
                        totals[k] = addInSeriesOrder(totals[k], blockLosses[k], lanes, kept, stride);
                    }
                }
                for (std::size_t k = 0; k < count; ++k) rows[k][q] = totals[k];
            }
        }
    }
    // Without series or targets the divisor is zero and every value NaN.
    const double divisor = y.weights != nullptr ? weightSum(y) * static_cast<double>(y.samples)
                                                : static_cast<double>(static_cast<std::uint64_t>(x.series) *
                                                                      static_cast<std::uint64_t>(y.samples));
    for (std::size_t k = 0; k < count; ++k) {
        for (double& value : rows[k]) value /= divisor;
    }
}

OutStores outStoresFor(std::uint64_t bytes, bool reusedMemory) {
    return reusedMemory && bytes >= STREAMED_RESULT_BYTES ? OutStores::Streamed : OutStores::Cached;
}

void predictNetwork(const Network& network, const DataView& x, double* out, const std::vector<double>* start,
                    KernelScratch& scratch, PassState* finalState, OutStores stores) {
    if (x.series == 0 || x.samples == 0) return;
    compile(network, scratch.program);
    const std::size_t stride = lanesFor(x.series, 1);
    BlockRun run(network, scratch, stride);
    if (readsSamplesInRows(x)) {
        const Program& program = scratch.program;
        planDenseGroups(network.inputs, network.size, program.firstSource.data(), program.sources.data(),
                        program.weights.data(), scratch.dense);
        if (scratch.dense.usable) run.useDenseGroups(scratch.dense);
    }
    const auto outputs = static_cast<std::size_t>(network.outputs);
    scratch.outputRows.resize(outputs);
    // One sample per series: a block's outputs lie next to each other in
    // `out`, to be streamed there from a staging row.
    const bool streamed = stores == OutStores::Streamed && x.samples == 1;
    if (streamed) scratch.staged.resize(stride * outputs);
    for (std::int64_t first = 0; first < x.series; first += static_cast<std::int64_t>(stride)) {
        const auto lanes = static_cast<std::size_t>(std::min<std::int64_t>(stride, x.series - first));
        run.reset(start, lanes);
        for (std::int64_t t = 0; t < x.samples; ++t) {
            interruptionPoint();
            run.loadInputs(x, first, lanes, t);
            run.step(lanes);
            for (std::size_t o = 0; o < outputs; ++o) scratch.outputRows[o] = run.outputRow(static_cast<int>(o));
            const auto samples = static_cast<std::size_t>(x.samples);
            double* target = out + (static_cast<std::size_t>(first) * samples + static_cast<std::size_t>(t)) * outputs;
            if (streamed) {
                scatterRows(scratch.outputRows.data(), network.outputs, lanes, scratch.staged.data(), outputs);
                copyPastCaches(scratch.staged.data(), target, lanes * outputs);
            } else {
                scatterRows(scratch.outputRows.data(), network.outputs, lanes, target, samples * outputs);
            }
        }
        if (finalState != nullptr && first + static_cast<std::int64_t>(lanes) == x.series) {
            run.saveState(lanes - 1, *finalState);
        }
    }
}

}  // namespace morvane
