// Shape check and forward passes behind both predict methods.
#include "python/predict.hpp"

#include "python/array_like.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "python/array_bridge.hpp"
#include "python/boundary.hpp"
#include "python/dataset_intake.hpp"
#include "python/gil.hpp"
#include "training/kernels.hpp"
#include "training/thread_pool.hpp"

namespace morvane {

bool validateSamples(PyArrayObject* array, const std::string& name, bool recurrent, int inputs) {
    const int rank = PyArray_NDIM(array);
    if (recurrent && (rank < 1 || rank > 3)) {
        PyErr_SetString(PyExc_ValueError,
                        ("Expected " + name +
                         " to have 1 dimension (one sample in a timeserie), 2 dimensions (one timeseries) or 3 "
                         "dimensions (multiple timeseries).")
                            .c_str());
        return false;
    }
    if (!recurrent && (rank < 1 || rank > 2)) {
        PyErr_SetString(PyExc_ValueError, ("Expected " + name +
                                           " to have 1 dimension (one sample) or 2 dimensions (multiple samples).")
                                              .c_str());
        return false;
    }
    return checkLastDimension(array, name, inputs, "inputs") && checkIndexable(array, name);
}

// A network that cannot serve `inputs` and `outputs` (the empty network of a
// Genome made by calling the type) must never be run.
bool checkNetworkMatches(const Network& network, int inputs, int outputs) {
    if (network.inputs == inputs && network.outputs == outputs && network.size >= inputs + outputs &&
        static_cast<int>(network.values.size()) == network.size) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "This object holds no network to predict with. Genomes made by calling morvane.Genome "
                    "directly are empty; use the genomes that func_evolve passes to the fitness function.");
    return false;
}

double passTerms(const Network& network, const DataView& view) {
    const double terms = static_cast<double>(network.edges.size()) + static_cast<double>(network.size);
    return static_cast<double>(view.series) * static_cast<double>(view.samples) * terms;
}

// Rank 1 is one step and rank 2 one series of a recurrent network, both
// continuing from its state; rank 3 is many series, each from a cleared
// state.  A feed-forward network takes rank 2 as one sample per row.
PredictPass passFor(PyArrayObject* x, const DataView& samples, bool recurrent) {
    PredictPass pass{samples, PyArray_NDIM(x) < 3};
    if (recurrent && PyArray_NDIM(x) == 2) {
        pass.view.series = 1;
        pass.view.samples = dimension(x, 0);
        pass.view.sampleStride = PyArray_STRIDES(x)[0];
    }
    return pass;
}

void runPass(Network& network, const PredictPass& pass, double* out, KernelScratch& scratch, OutStores stores) {
    PassState state{network.sums.data(), network.values.data()};
    predictNetwork(network, pass.view, out, pass.continues ? &network.values : nullptr, scratch, &state, stores);
    if (!state.written && !pass.continues && pass.view.series > 0) network.clear();
}

namespace {

// Below this many series a prediction is not worth handing to threads.
constexpr std::int64_t PARALLEL_SERIES = 4096;
// Blocks of at least this many series, and up to this many per thread: small
// enough that a thread that falls behind (or is preempted) holds up little
// of the pass at its end.
constexpr std::int64_t SERIES_PER_TASK = 2048;
constexpr std::int64_t TASKS_PER_THREAD = 32;

bool isLongPass(const Network& network, const DataView& view) { return passTerms(network, view) > LONG_PASS_TERMS; }

// Series are independent when each starts from the same state (a cleared
// one, or the network's values for feed-forward rows): with `split` they are
// predicted in parallel blocks.  Either way the pass runs without the
// interpreter lock, on a copy of the network, as another Python thread may
// change the model meanwhile; the state after the last pass goes into the
// network afterwards.  A signal stops the pass and leaves the network as it
// was: the answer is then false, with the handler's exception set.
bool predictWithoutLock(Network& network, const DataView& view, double* out, bool continues, bool split,
                        OutStores stores) {
    const Network snapshot = network;
    std::vector<double> finalSums(network.sums.size());
    std::vector<double> finalValues(network.values.size());
    PassState state{finalSums.data(), finalValues.data()};
    const std::int64_t perSeries = view.samples * network.outputs;
    const auto tasks = split ? static_cast<std::size_t>(std::min<std::int64_t>(
                                   (view.series + SERIES_PER_TASK - 1) / SERIES_PER_TASK, threadCount() * TASKS_PER_THREAD))
                             : std::size_t{1};
    const std::int64_t perTask = (view.series + static_cast<std::int64_t>(tasks) - 1) / static_cast<std::int64_t>(tasks);
    bool finished = false;
    {
        ReleasedLock unlocked;
        const std::function<bool()> poll = [&unlocked] { return unlocked.signalsAllowGoingOn(); };
        finished = parallelFor(
            tasks,
            [&](std::size_t k) {
                const ScratchLease lease;
                const std::int64_t first = static_cast<std::int64_t>(k) * perTask;
                const std::int64_t count = std::min(perTask, view.series - first);
                if (count <= 0) return;
                const bool last = first + count == view.series;
                predictNetwork(snapshot, view.range(first, count), out + first * perSeries,
                               continues ? &snapshot.values : nullptr, lease.scratch(), last ? &state : nullptr,
                               stores);
            },
            poll, passTerms(network, view) > POOL_PASS_TERMS ? LoopCost::High : LoopCost::Unknown);
    }
    if (!finished) return false;
    // The model may have been re-initialised by another thread meanwhile.
    if (network.sums.size() != finalSums.size()) return true;
    if (state.written) {
        network.sums = std::move(finalSums);
        network.values = std::move(finalValues);
    } else if (!continues && view.series > 0) {
        network.clear();
    }
    return true;
}

// False when a signal stopped the pass (its exception is set).  `reused`:
// whether `result` is a caller's array rather than a new one.
bool fillPredictions(Network& network, PyArrayObject* x, PyArrayObject* result, bool reused) {
    const ArrayData samples = arrayToView(x);
    const PredictPass pass = passFor(x, samples.view, network.recurrent);
    auto* out = static_cast<double*>(PyArray_DATA(result));
    const OutStores stores = outStoresFor(static_cast<std::uint64_t>(PyArray_NBYTES(result)), reused);
    const bool split = pass.view.series >= PARALLEL_SERIES && threadCount() > 1;
    if (split || isLongPass(network, pass.view)) {
        return predictWithoutLock(network, pass.view, out, pass.continues, split, stores);
    }
    KernelScratch scratch;
    runPass(network, pass, out, scratch, stores);
    return true;
}

}  // namespace

namespace {

std::string shapeText(int rank, const npy_intp* shape) {
    std::string text = "(";
    for (int k = 0; k < rank; ++k) text += (k > 0 ? ", " : "") + std::to_string(shape[k]);
    return text + (rank == 1 ? ",)" : ")");
}

}  // namespace

bool checkOutArray(PyObject* out, int rank, const npy_intp* shape) {
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a NumPy array, not %.200s.", Py_TYPE(out)->tp_name);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(out);
    if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array)) {
        PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        PyErr_Format(PyExc_TypeError, "out must have dtype float64 in native byte order (got %s).",
                     dtype ? PyUnicode_AsUTF8(dtype.get()) : "another dtype");
        return false;
    }
    if (PyArray_NDIM(array) != rank || !PyArray_CompareLists(PyArray_DIMS(array), shape, rank)) {
        PyErr_Format(PyExc_ValueError, "out must have the shape of the predictions, %s (got %s).",
                     shapeText(rank, shape).c_str(), shapeText(PyArray_NDIM(array), PyArray_DIMS(array)).c_str());
        return false;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "out must be writeable.");
        return false;
    }
    return true;
}

namespace {

// The bytes from the lowest to past the highest element of `array`.
std::pair<const char*, const char*> byteExtent(PyArrayObject* array) {
    const char* low = PyArray_BYTES(array);
    const char* high = low;
    for (int k = 0; k < PyArray_NDIM(array); ++k) {
        const npy_intp span = (PyArray_DIM(array, k) - 1) * PyArray_STRIDE(array, k);
        if (PyArray_DIM(array, k) == 0) return {low, low};
        (span < 0 ? low : high) += span;
    }
    return {low, high + PyArray_ITEMSIZE(array)};
}

bool overlaps(PyArrayObject* a, PyArrayObject* b) {
    const auto [aLow, aHigh] = byteExtent(a);
    const auto [bLow, bHigh] = byteExtent(b);
    return aLow < bHigh && bLow < aHigh;
}

}  // namespace

PyRef predictionsArray(PyObject* out, int rank, const npy_intp* shape, PyArrayObject* samples) {
    auto* target = reinterpret_cast<PyArrayObject*>(out);
    // The passes write one C-ordered block that no input may share: any
    // other `out` receives a copy of it.
    if (target != nullptr && PyArray_IS_C_CONTIGUOUS(target) && !overlaps(target, samples)) return PyRef::borrow(out);
    return PyRef::steal(PyArray_Zeros(rank, shape, PyArray_DescrFromType(NPY_DOUBLE), 0));
}

PyObject* handPredictionsOver(PyRef result, PyObject* out) {
    if (out == nullptr || result.get() == out) return result.release();
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(out), asArray(result)) < 0) return nullptr;
    return PyRef::borrow(out).release();
}

PyObject* predictWithNetwork(Network& network, PyObject* x, bool recurrent, int inputs, int outputs, PyObject* out) {
    return guardedHandler([&]() -> PyObject* {
        PyRef owner = arrayArgument(x, "x");
        if (!owner) return nullptr;
        auto* array = reinterpret_cast<PyArrayObject*>(owner.get());
        if (!validateSamples(array, "x", recurrent, inputs)) {
            addSampleReshapeHint(array, "x", recurrent, inputs);
            return nullptr;
        }
        if (!requireNumbers(owner, x, "x")) return nullptr;
        array = reinterpret_cast<PyArrayObject*>(owner.get());
        if (!checkNetworkMatches(network, inputs, outputs)) return nullptr;
        const NetworkShape checked = shapeOf(network);
        PyRef samples = asFloat64(array);
        if (!samples || !keepsShape(network, checked)) return nullptr;

        const int rank = PyArray_NDIM(asArray(samples));
        npy_intp shape[3];
        for (int k = 0; k < rank; ++k) shape[k] = PyArray_DIM(asArray(samples), k);
        shape[rank - 1] = outputs;
        if (out != nullptr && !checkOutArray(out, rank, shape)) return nullptr;
        PyRef result = predictionsArray(out, rank, shape, asArray(samples));
        if (!result) return nullptr;

        if (!fillPredictions(network, asArray(samples), asArray(result), result.get() == out)) return nullptr;
        return handPredictionsOver(std::move(result), out);
    });
}

bool checkOptionalBatchSize(PyObject* batchSize) {
    if (batchSize == Py_None) return true;
    if (PyBool_Check(batchSize) || !PyIndex_Check(batchSize)) {
        PyErr_Format(PyExc_TypeError, "batch_size must be None or an int, not %.200s.", Py_TYPE(batchSize)->tp_name);
        return false;
    }
    const Py_ssize_t value = PyNumber_AsSsize_t(batchSize, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "batch_size must be None or at least 1 (got %zd).", value);
        return false;
    }
    return true;
}

bool parsePredictArguments(PyObject* args, PyObject* kwds, PyObject*& x, PyObject*& out) {
    static const char* keywords[] = {"x", "batch_size", "verbose", "out", nullptr};
    PyObject* batchSize = Py_None;
    int verbose = 0;
    out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|Oi$O:predict", const_cast<char**>(keywords), &x, &batchSize,
                                     &verbose, &out)) {
        return false;
    }
    if (out == Py_None) out = nullptr;
    return checkOptionalBatchSize(batchSize);
}

}  // namespace morvane
