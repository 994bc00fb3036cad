// Prediction shared by morvane.Model and morvane.Genome: the shape check of
// the input array and the forward passes that fill the result.
#pragma once

#include "python/numpy_api.hpp"

#include <string>

#include "genome/network.hpp"
#include "python/py_ref.hpp"
#include "training/data_view.hpp"
#include "training/kernels.hpp"

namespace morvane {

// True when `array` has a shape that a model with these properties can
// predict; false with a ValueError set otherwise.
bool validateSamples(PyArrayObject* array, const std::string& name, bool recurrent, int inputs);

// Work beyond this many node and connection terms (a few milliseconds) runs
// without the interpreter lock and answers Ctrl-C; below it, copying the
// network and taking the lock back would cost more than the pass.
constexpr double LONG_PASS_TERMS = 1 << 22;

// Terms above this many (a few hundred microseconds) are worth waking the
// pool's workers for at once.
constexpr double POOL_PASS_TERMS = 1 << 18;

// Node and connection terms of a pass of `network` over `view`.
double passTerms(const Network& network, const DataView& view);

// True when `network` can serve `inputs` and `outputs`; false with a
// RuntimeError set otherwise (the empty network of a Genome made by calling
// the type).
bool checkNetworkMatches(const Network& network, int inputs, int outputs);

// How predict runs a network over the checked array `x`, read as `samples`:
// the series it sees and whether it continues from the network's state.
struct PredictPass {
    DataView view;
    bool continues;
};
PredictPass passFor(PyArrayObject* x, const DataView& samples, bool recurrent);

// One pass on `network` itself, its state carried as predict carries it.
void runPass(Network& network, const PredictPass& pass, double* out, KernelScratch& scratch,
             OutStores stores = OutStores::Cached);

// The "predict" algorithm: checks `x` against `recurrent` and `inputs`,
// runs `network` over every sample and returns a new float64 array whose
// last dimension is `outputs`; null with a Python error set on failure.
// With `out` (not null, not None) the predictions go into that array, which
// must be a writeable float64 ndarray of the predictions' shape, and the
// result is `out` itself.
PyObject* predictWithNetwork(Network& network, PyObject* x, bool recurrent, int inputs, int outputs,
                             PyObject* out = nullptr);

// False with an error set unless `out` (not null) is a writeable float64
// ndarray in native byte order of exactly `shape`.
bool checkOutArray(PyObject* out, int rank, const npy_intp* shape);

// The array the passes write into: `out` itself when it is C-contiguous and
// shares no memory with `samples`, else a new one of `shape` (also when
// `out` is null).  Null with an error set on failure.
PyRef predictionsArray(PyObject* out, int rank, const npy_intp* shape, PyArrayObject* samples);

// The call's result: `result`, copied into `out` first when `out` was given
// and the passes could not write into it; null with an error set.
PyObject* handPredictionsOver(PyRef result, PyObject* out);

// The arguments of predict(x, batch_size=None, verbose=0, *, out=None): `x`
// and `out` borrowed, `out` null when not given.  Keras's batch_size and
// verbose are accepted and checked; a prediction runs over all samples at
// once and prints nothing, so neither changes it.
bool parsePredictArguments(PyObject* args, PyObject* kwds, PyObject*& x, PyObject*& out);

// A batch_size argument of predict or evaluate: None or an int of at least
// 1; false with an exception set otherwise.
bool checkOptionalBatchSize(PyObject* batchSize);

}  // namespace morvane
