// The forward kernels: every prediction and every score of the system runs
// here, so predict, evaluate, the evolution loops and Genome.predict agree
// exactly.  A network is compiled once into a program (its sources per
// target, ascending) and run over many series at once: node by node with an
// inner loop over a block of series, step by step through the samples.
// Each node's sum is its bias, then every source's weight times value added
// in ascending source order, multiply and add unfused: the additions of the
// scalar Network pass in the same order.  Activations are vectorised
// (activation_block.hpp) and may differ from the scalar ones by a few ulp.
//
// The network is only read, and all working memory is in a KernelScratch,
// so one thread per scratch may run many networks at the same time; a
// ScratchLease hands each thread (and each nested pass on it) its own.  Passes
// inside an interrupted run stop between steps (interruption.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "genome/network.hpp"
#include "training/data_view.hpp"
#include "training/dense_rows.hpp"

namespace morvane {

// A network's connections gathered per target node.
struct Program {
    // Sources of node i are entries firstSource[i] .. firstSource[i + 1] - 1.
    std::vector<std::int32_t> firstSource;
    std::vector<std::int32_t> sources;
    std::vector<double> weights;
};

// Fills `program` from `network`, reusing its storage.  A feed-forward
// network reads only sources below each node; a recurrent one reads them
// all, later ones holding the previous step's values.
void compile(const Network& network, Program& program);

// Working memory of the kernels; reuse one per thread to avoid allocations.
struct KernelScratch {
    Program program;
    // Node-major blocks: row i holds node i's values (or sums) per lane.
    std::vector<double> values;
    std::vector<double> sums;
    // Where node i's values are read from: its row, or for an input node
    // the data themselves when they lie series next to each other.
    std::vector<const double*> rows;
    std::vector<double> targets;
    std::vector<double> losses;
    std::vector<const double*> outputRows;
    std::vector<double> laneTarget;
    std::vector<double> laneOutput;
    // A block's outputs in the caller's order, before they are written past
    // the caches (predictNetwork on large results).
    std::vector<double> staged;
    // The program's dense groups over the inputs, for long predict passes.
    DensePlan dense;
};

// A scratch of the calling thread's own for the object's life, kept for the
// thread's next pass.  Passes nest on one thread: a poll inside a pass runs
// the interpreter's signal handlers, which may predict or evolve again, so
// each level of nesting gets a scratch of its own and the outer pass finds
// its compiled program and values as it left them.
class ScratchLease {
public:
    ScratchLease();
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    KernelScratch& scratch() const { return *scratch_; }

private:
    KernelScratch* scratch_;
};

// Where the state after the last pass goes: every node's sum and value (the
// network's own `sums` and `values`, usually).  `written` tells whether any
// pass ran.
struct PassState {
    double* sums = nullptr;
    double* values = nullptr;
    bool written = false;
};

// The score row of `network` on (x, y): the value of every loss id in `ids`.
// Every series starts from a cleared state.  A series of `y` with one sample
// is compared with the output after the last sample of the series of `x`;
// otherwise every sample with its own target.  The row is the mean over the
// series (and samples): divided by x.series * y.samples.  When `finalState`
// is given it receives the state after the last pass.
std::vector<double> evaluateNetwork(const Network& network, const DataView& x, const DataView& y,
                                    const std::vector<int>& ids, KernelScratch& scratch,
                                    PassState* finalState = nullptr);
// The same into `row`, whose storage it reuses.
void evaluateNetwork(const Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids,
                     KernelScratch& scratch, PassState* finalState, std::vector<double>& row);

// The most working memory a scratch takes for the values and sums of a
// network of `nodes` nodes (its blocks of series at their widest).
std::size_t blockBytes(int nodes);

// One of several networks of one layout scored side by side: its biases
// (one per node), its scratch, whose program holds its weights, and where
// its state after the last pass goes (may be null).
struct CompiledNetwork {
    const double* biases = nullptr;
    KernelScratch* scratch = nullptr;
    PassState* finalState = nullptr;
};

// evaluateNetwork for `count` networks of `layout` at once, each with its
// own scratch whose program already holds its weights (networks that share
// one layout and differ only in their parameters compile it once), and its
// own biases in place of the layout's: rows[k] receives exactly the row
// evaluateNetwork gives network k.  They run block by block together, so
// that the running totals of their scores add up side by side instead of
// one after the other.
void evaluateSideBySide(const Network& layout, const CompiledNetwork* networks, std::size_t count, const DataView& x,
                        const DataView& y, const std::vector<int>& ids, std::vector<double>* rows);

// How a pass writes its outputs: through the caches, or past them with
// streaming stores.  Only the speed depends on it.
enum class OutStores { Cached, Streamed };

// The stores for a result of `bytes` in all: streamed when it is far larger
// than the caches and goes into memory written before (a caller's array),
// whose every line a cached store would first read in.  Fresh memory is
// cleared by the system on first touch, which brings it into the caches just
// before it is written: there the cached stores are faster.
OutStores outStoresFor(std::uint64_t bytes, bool reusedMemory);

// Runs `network` over every series of `x` and writes the outputs to `out`,
// row-major [series][sample][output].  Every series starts from `start`
// (the network's values: a continued sequence) or from a cleared state when
// `start` is null.  `finalState` receives the state after the last pass.
void predictNetwork(const Network& network, const DataView& x, double* out, const std::vector<double>* start,
                    KernelScratch& scratch, PassState* finalState, OutStores stores = OutStores::Cached);

}  // namespace morvane
