// Shape check and forward passes behind both predict methods.
#include "python/predict.hpp"

#include "python/array_like.hpp"

#include <vector>

#include "genome/forward_plan.hpp"
#include "python/array_bridge.hpp"
#include "python/boundary.hpp"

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
    return checkLastDimension(array, name, inputs, "inputs");
}

namespace {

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

// Runs one sample whose values start at `sample` (`step` bytes apart) and
// writes the outputs to `target` (`targetStep` bytes apart).
void predictSample(Network& network, const ForwardPlan& plan, std::vector<double>& input, const char* sample,
                   npy_intp step, char* target, npy_intp targetStep) {
    for (std::size_t v = 0; v < input.size(); ++v) input[v] = readDouble(sample + v * step);
    plan.activate(network, input.data());
    const double* out = network.values.data() + network.firstOutput();
    for (int j = 0; j < network.outputs; ++j) std::memcpy(target + j * targetStep, &out[j], sizeof(double));
}

void fillPredictions(Network& network, PyArrayObject* x, PyArrayObject* result) {
    const ForwardPlan plan(network);
    std::vector<double> input(static_cast<std::size_t>(network.inputs));
    const char* in = PyArray_BYTES(x);
    char* out = PyArray_BYTES(result);
    const int rank = PyArray_NDIM(x);
    const npy_intp* xs = PyArray_STRIDES(x);
    const npy_intp* rs = PyArray_STRIDES(result);
    if (rank == 1) {
        predictSample(network, plan, input, in, xs[0], out, rs[0]);
        return;
    }
    if (rank == 2) {
        for (npy_intp i = 0; i < PyArray_DIM(x, 0); ++i) {
            predictSample(network, plan, input, in + i * xs[0], xs[1], out + i * rs[0], rs[1]);
        }
        return;
    }
    for (npy_intp e = 0; e < PyArray_DIM(x, 0); ++e) {
        network.clear();
        for (npy_intp i = 0; i < PyArray_DIM(x, 1); ++i) {
            predictSample(network, plan, input, in + e * xs[0] + i * xs[1], xs[2], out + e * rs[0] + i * rs[1], rs[2]);
        }
    }
}

}  // namespace

PyObject* predictWithNetwork(Network& network, PyObject* x, bool recurrent, int inputs, int outputs) {
    return guardedHandler([&]() -> PyObject* {
        PyRef owner = arrayArgument(x, "x");
        if (!owner) return nullptr;
        auto* array = reinterpret_cast<PyArrayObject*>(owner.get());
        if (!validateSamples(array, "x", recurrent, inputs)) return nullptr;
        if (!checkNetworkMatches(network, inputs, outputs)) return nullptr;
        const NetworkShape checked = shapeOf(network);
        PyRef samples = asFloat64(array);
        if (!samples || !keepsShape(network, checked)) return nullptr;

        const int rank = PyArray_NDIM(asArray(samples));
        npy_intp shape[3];
        for (int k = 0; k < rank; ++k) shape[k] = PyArray_DIM(asArray(samples), k);
        shape[rank - 1] = outputs;
        PyRef result = PyRef::steal(PyArray_Zeros(rank, shape, PyArray_DescrFromType(NPY_DOUBLE), 0));
        if (!result) return nullptr;

        fillPredictions(network, asArray(samples), asArray(result));
        return result.release();
    });
}

}  // namespace morvane
