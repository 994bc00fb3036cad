// The instance records of the three Python types and their type objects.
// C++ members are constructed in place by tp_new and destroyed by
// tp_dealloc: memory zeroed by the allocator is not a constructed object.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "genome/network.hpp"
#include "search/beta_search.hpp"

namespace morvane {

class RunSnapshot;

struct Model {
    PyObject_HEAD
    int size;
    Network network;
    int inputs;
    int outputs;
    bool compiled;
    bool has_loss;
    bool recurrent;
    std::vector<int> loss_metric_ids;
    std::vector<int> monitor_ids;
    PyObject* optimizer;
    // Set while evolve or func_evolve runs on this model (TrainingClaim).
    bool evolving;
    // Set by a training callback to end evolve or func_evolve after the
    // current epoch (Keras's name); reset when a call with callbacks starts.
    bool stop_training;
    // The run as it stands while a callback's on_epoch_end runs; null
    // otherwise.
    const RunSnapshot* live_run;
    // Weak references to this object (tp_weaklistoffset).
    PyObject* weakrefs;
    // The history dict the last evolve or func_evolve returned, or null.
    PyObject* history;
    // The DataFrame column names evolve was last given (a tuple of str), or
    // null: predict and evaluate then refuse DataFrames with other columns.
    PyObject* feature_names;
};

struct Genome {
    PyObject_HEAD
    Network network;
    int inputs;
    int outputs;
    bool recurrent;
    // Weak references to this object (tp_weaklistoffset).
    PyObject* weakrefs;
};

struct AlphaObject {
    PyObject_HEAD
    double mutation_rate;
};

// The options of morvane.optimizers.Beta (search/beta_search.hpp).
struct BetaObject {
    PyObject_HEAD
    double step_size;
    int population;
    int structure;
    double weight_decay;
    int biases;
};

extern PyTypeObject ModelType;
extern PyTypeObject GenomeType;
extern PyTypeObject AlphaType;
extern PyTypeObject BetaType;

// Wraps a copy of `network` into a new morvane.Genome; null with the
// Python error set on failure.
PyObject* NetworkToGenome(const Network& network);

// A new morvane.Model holding `network`, its counts taken from the network
// (uncompiled, as a new model is); null with the Python error set on
// failure.
PyObject* NetworkToModel(Network network);

// Marks a model as evolving for the object's life.  A second evolve or
// func_evolve on the same model meanwhile (from another thread, or from the
// fitness function of its own func_evolve) is refused with a RuntimeError,
// so that two runs never race to write one network.
class TrainingClaim {
public:
    explicit TrainingClaim(Model* model);
    ~TrainingClaim();
    TrainingClaim(const TrainingClaim&) = delete;
    TrainingClaim& operator=(const TrainingClaim&) = delete;

    // False, with the RuntimeError set, when another run holds the model.
    explicit operator bool() const { return model_ != nullptr; }

private:
    Model* model_;
};

// True when a run of `popSize` members over `epochs` epochs can be asked
// for; false with a ValueError naming the argument otherwise.
bool checkRunLength(int popSize, int epochs);

// True when evolution can start from the model's network; false with a
// ValueError saying what stands in the way (a count of zero, a node that
// no path leads through) otherwise.
bool checkEvolvable(const Model* model);

// Handlers that take keywords have a third parameter; the interpreter calls
// them through PyCFunction according to METH_KEYWORDS.  Going through
// void(*)() tells the compiler that the mismatch is intended.
inline PyCFunction withKeywords(PyCFunctionWithKeywords handler) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handler));
}

// True when `data` (as the user gave it) may be scored by the model: not a
// DataFrame, or one whose columns are those evolve was given, in the same
// order; false with a ValueError naming `name` otherwise.
bool checkFeatureNames(const Model* model, PyObject* data, const char* name);

// Keeps the column names of `data` when it is a DataFrame (none otherwise)
// as the model's feature names; false with an exception set on failure.
bool rememberFeatureNames(Model* model, PyObject* data);

class Optimizers {
public:
    // A new Alpha for "alpha", a new Beta for "beta"; null without an
    // exception for any other name.
    static PyObject* getByString(const std::string& name);
    // Every name getByString knows, for messages.
    static std::vector<std::string> names();
};

// The search options of a Beta optimizer; nothing for any other optimizer
// (or none), which trains with Alpha's generation step.
std::optional<BetaOptions> betaOptionsOf(PyObject* optimizer);

}  // namespace morvane
