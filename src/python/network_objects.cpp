// Python objects made around a network: the Genome handed to fitness
// functions and the Model returned by load and from_keras.
#include "python/boundary.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"

namespace morvane {

namespace {

// Calls `type` with (inputs, outputs) and recurrent= as `network` has them,
// the arguments both initialisers take.
PyRef callTypeFor(PyTypeObject* type, const Network& network) {
    PyRef arguments = PyRef::steal(Py_BuildValue("(ii)", network.inputs, network.outputs));
    if (!arguments) return PyRef();
    PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "recurrent", network.recurrent ? Py_True : Py_False));
    if (!keywords) return PyRef();
    return PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), arguments.get(), keywords.get()));
}

}  // namespace

PyObject* NetworkToGenome(const Network& network) {
    PyRef genome = callTypeFor(&GenomeType, network);
    if (!genome) return nullptr;
    if (!guardedRun([&] { reinterpret_cast<Genome*>(genome.get())->network = network; })) return nullptr;
    return genome.release();
}

PyObject* NetworkToModel(Network network) {
    // The type's __new__ without its initialiser: the initialiser would
    // build and randomly wire a network of inputs + outputs nodes only to
    // throw it away, which for a wide network costs more than the one kept.
    PyRef noArguments = PyRef::steal(PyTuple_New(0));
    if (!noArguments) return nullptr;
    PyRef result = PyRef::steal(ModelType.tp_new(&ModelType, noArguments.get(), nullptr));
    if (!result) return nullptr;
    auto* model = reinterpret_cast<Model*>(result.get());
    model->inputs = network.inputs;
    model->outputs = network.outputs;
    model->recurrent = network.recurrent;
    model->network = std::move(network);
    model->size = model->network.size;
    return result.release();
}

}  // namespace morvane
