// Model.evolve: argument checks, conversion of the arrays, the evolution
// loop with signal polling, the write-back of the best network and the
// history dict.
#include "python/numpy_api.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "python/array_bridge.hpp"
#include "python/array_like.hpp"
#include "python/boundary.hpp"
#include "python/gil.hpp"
#include "python/callbacks.hpp"
#include "python/model_methods.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "python/seed_argument.hpp"
#include "python/stdout_sink.hpp"
#include "python/dataset_intake.hpp"
#include "search/search_loop.hpp"
#include "training/evolution.hpp"
#include "training/losses.hpp"
#include "training/run_state.hpp"

namespace morvane {

namespace {

Model* asModel(PyObject* self) { return reinterpret_cast<Model*>(self); }

struct EvolveArguments {
    // The arrays below are borrowed from these owners: the arguments as
    // given, or their conversions from other array-likes.
    PyRef owners[4];
    PyArrayObject* xTrain = nullptr;
    PyArrayObject* yTrain = nullptr;
    PyArrayObject* xVal = nullptr;
    PyArrayObject* yVal = nullptr;
    int popSize = 100;
    int batchSize = -1;
    int epochs = 100;
    int verbose = 1;
    PyObject* callbacks = Py_None;
    double validationSplit = 0.0;
    bool shuffle = true;
    // One weight per training series (float64), or null.
    PyRef weights;
    // The arguments as given (borrowed): for the DataFrame column names and
    // for messages about non-numbers.
    PyObject* given[4] = {nullptr, nullptr, nullptr, nullptr};
    std::optional<std::uint64_t> runKey;
};

const char* const ARRAY_NAMES[4] = {"x_train", "y_train", "validation_data[0]", "validation_data[1]"};

// Every array the run reads must hold numbers; an object array of numbers
// becomes float64.
bool requireNumbers(EvolveArguments& arguments) {
    for (int k = 0; k < 4; ++k) {
        if (!arguments.owners[k]) continue;
        if (!requireNumbers(arguments.owners[k], arguments.given[k], ARRAY_NAMES[k])) return false;
    }
    arguments.xTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[0].get());
    arguments.yTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[1].get());
    if (arguments.owners[2]) {
        arguments.xVal = reinterpret_cast<PyArrayObject*>(arguments.owners[2].get());
        arguments.yVal = reinterpret_cast<PyArrayObject*>(arguments.owners[3].get());
    }
    return true;
}

bool requireCompiledWithLoss(const Model* model) {
    if (!model->compiled) {
        PyErr_SetString(PyExc_RuntimeError,
                        "You must compile your model before evolving. Use `model.compile(loss)`.");
        return false;
    }
    if (!model->has_loss) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Please set the loss function uring compilation. Use `model.compile(loss)`.");
        return false;
    }
    return true;
}

bool checkCounts(const EvolveArguments& arguments) {
    if (!checkRunLength(arguments.popSize, arguments.epochs)) return false;
    if (arguments.batchSize == 0 || arguments.batchSize < -1) {
        PyErr_Format(PyExc_ValueError,
                     "The argument 'batch_size' must be -1 (all series in one batch) or at least 1 (got %d).",
                     arguments.batchSize);
        return false;
    }
    return true;
}

// Inputs and targets as arrays; one-dimensional targets of a one-output
// feed-forward model become a column.
bool takePair(PyObject* x, PyObject* y, const char* xName, const char* yName, const Model* model,
              PyRef& xOwner, PyRef& yOwner) {
    xOwner = arrayArgument(x, xName);
    if (!xOwner) return false;
    yOwner = arrayArgument(y, yName);
    if (!yOwner) return false;
    yOwner = targetsAsColumn(std::move(yOwner), reinterpret_cast<PyArrayObject*>(xOwner.get()), model->recurrent,
                             targetWidth(model->loss_metric_ids, model->outputs));
    return static_cast<bool>(yOwner);
}

bool takeValidationArrays(PyObject* validationData, EvolveArguments& arguments, const Model* model) {
    if (validationData == Py_None) return true;
    if (!PyTuple_Check(validationData) || PyTuple_GET_SIZE(validationData) != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "validation_data must be None or a tuple (x_val, y_val) of two arrays.");
        return false;
    }
    if (!takePair(PyTuple_GET_ITEM(validationData, 0), PyTuple_GET_ITEM(validationData, 1), "validation_data[0]",
                  "validation_data[1]", model,
                  arguments.owners[2], arguments.owners[3])) {
        return false;
    }
    arguments.given[2] = PyTuple_GET_ITEM(validationData, 0);
    arguments.given[3] = PyTuple_GET_ITEM(validationData, 1);
    arguments.xVal = reinterpret_cast<PyArrayObject*>(arguments.owners[2].get());
    arguments.yVal = reinterpret_cast<PyArrayObject*>(arguments.owners[3].get());
    return true;
}

bool checkPair(PyArrayObject* x, PyArrayObject* y, const char* xName, const char* yName, const Model* model);

// Keras's validation_split: the last share of the samples (before any
// shuffle) becomes the validation data, the rest trains.
bool splitValidation(EvolveArguments& arguments) {
    if (arguments.validationSplit == 0.0) return true;
    if (!(arguments.validationSplit > 0.0 && arguments.validationSplit < 1.0)) {
        PyErr_Format(PyExc_ValueError, "validation_split must be in [0, 1) (got %R).",
                     PyRef::steal(PyFloat_FromDouble(arguments.validationSplit)).get());
        return false;
    }
    if (arguments.xVal != nullptr) return true;  // validation_data takes precedence, as in Keras
    const Py_ssize_t count = PyArray_NDIM(arguments.xTrain) == 0 ? 0 : PyArray_DIM(arguments.xTrain, 0);
    const auto splitAt = static_cast<Py_ssize_t>(std::ceil(static_cast<double>(count) *
                                                           (1.0 - arguments.validationSplit)));
    if (splitAt <= 0 || splitAt >= count) {
        PyErr_Format(PyExc_ValueError,
                     "validation_split %R of %zd samples leaves no samples to train on or none to validate on.",
                     PyRef::steal(PyFloat_FromDouble(arguments.validationSplit)).get(), count);
        return false;
    }
    PyRef parts[4];
    PyObject* sources[2] = {arguments.owners[0].get(), arguments.owners[1].get()};
    for (int k = 0; k < 2; ++k) {
        parts[k] = PyRef::steal(PySequence_GetSlice(sources[k], 0, splitAt));
        parts[k + 2] = PyRef::steal(PySequence_GetSlice(sources[k], splitAt, count));
        if (!parts[k] || !parts[k + 2]) return false;
    }
    if (arguments.weights) {
        arguments.weights = PyRef::steal(PySequence_GetSlice(arguments.weights.get(), 0, splitAt));
        if (!arguments.weights) return false;
    }
    for (int k = 0; k < 4; ++k) arguments.owners[k] = std::move(parts[k]);
    arguments.given[2] = arguments.given[0];
    arguments.given[3] = arguments.given[1];
    arguments.xTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[0].get());
    arguments.yTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[1].get());
    arguments.xVal = reinterpret_cast<PyArrayObject*>(arguments.owners[2].get());
    arguments.yVal = reinterpret_cast<PyArrayObject*>(arguments.owners[3].get());
    return true;
}

// sample_weight times the weights of class_weight, one per training series.
bool takeWeights(PyObject* sampleWeight, PyObject* classWeight, EvolveArguments& arguments, const Model* model) {
    const std::int64_t series = PyArray_NDIM(arguments.xTrain) == 0 ? 0 : dimension(arguments.xTrain, 0);
    PyRef weights = sampleWeights(sampleWeight, series, "sample_weight");
    if (!weights) return false;
    if (classWeight != Py_None) {
        PyRef helpers = PyRef::steal(PyImport_ImportModule("morvane._data"));
        if (!helpers) return false;
        PyRef perClass = PyRef::steal(PyObject_CallMethod(helpers.get(), "class_sample_weights", "OOi",
                                                          arguments.yTrain, classWeight,
                                                          targetWidth(model->loss_metric_ids, model->outputs)));
        if (!perClass) return false;
        PyRef checked = sampleWeights(perClass.get(), series, "class_weight");
        if (!checked) return false;
        weights = weights.get() == Py_None ? std::move(checked)
                                           : PyRef::steal(PyNumber_Multiply(weights.get(), checked.get()));
        if (!weights) return false;
    }
    if (weights.get() != Py_None) arguments.weights = std::move(weights);
    return true;
}

std::optional<EvolveArguments> parseArguments(PyObject* args, PyObject* kwds, const Model* model) {
    static const char* keywords[] = {"x_train", "y_train", "pop_size", "batch_size", "epochs",
                                     "validation_data", "verbose", "callbacks", "seed", "validation_split",
                                     "shuffle", "sample_weight", "class_weight", nullptr};
    EvolveArguments arguments;
    PyObject* xTrain = nullptr;
    PyObject* yTrain = nullptr;
    PyObject* validationData = Py_None;
    PyObject* seed = Py_None;
    PyObject* sampleWeight = Py_None;
    PyObject* classWeight = Py_None;
    int shuffle = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|iiiOiOOdpOO", const_cast<char**>(keywords), &xTrain, &yTrain,
                                     &arguments.popSize, &arguments.batchSize, &arguments.epochs, &validationData,
                                     &arguments.verbose, &arguments.callbacks, &seed, &arguments.validationSplit,
                                     &shuffle, &sampleWeight, &classWeight)) {
        return std::nullopt;
    }
    arguments.shuffle = shuffle != 0;
    arguments.given[0] = xTrain;
    arguments.given[1] = yTrain;
    if (!runKeyArgument(seed, arguments.runKey) || !checkCounts(arguments) ||
        !takePair(xTrain, yTrain, "x_train", "y_train", model, arguments.owners[0], arguments.owners[1]) ||
        !takeValidationArrays(validationData, arguments, model)) {
        return std::nullopt;
    }
    arguments.xTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[0].get());
    arguments.yTrain = reinterpret_cast<PyArrayObject*>(arguments.owners[1].get());
    // Weights are checked against the full arrays, which the split then cuts.
    const bool cuts = sampleWeight != Py_None || classWeight != Py_None || arguments.validationSplit != 0.0;
    if (cuts && (!checkPair(arguments.xTrain, arguments.yTrain, "x_train", "y_train", model) ||
                 !requireNumbers(arguments) || !takeWeights(sampleWeight, classWeight, arguments, model) ||
                 !splitValidation(arguments))) {
        return std::nullopt;
    }
    return arguments;
}

bool checkPair(PyArrayObject* x, PyArrayObject* y, const char* xName, const char* yName, const Model* model) {
    const int width = targetWidth(model->loss_metric_ids, model->outputs);
    if (!validateDatasets(x, y, xName, yName, model->recurrent, model->inputs, width)) {
        addReshapeHint(x, y, xName, yName, model->recurrent, model->inputs, width);
        return false;
    }
    return validateNotEmpty(x, xName, yName);
}

bool checkShapes(const EvolveArguments& arguments, const Model* model) {
    if (!checkPair(arguments.xTrain, arguments.yTrain, "x_train", "y_train", model)) return false;
    return arguments.xVal == nullptr || checkPair(arguments.xVal, arguments.yVal, "x_val", "y_val", model);
}

// Python's warnings filters can silence the batch-size warning: an "ignore"
// filter for morvane.BatchSizeWarning (or a base class) keeps it off the
// output.  Without such a filter it is printed as always.
bool batchSizeWarningWanted() {
    PyRef helpers = PyRef::steal(PyImport_ImportModule("morvane._data"));
    PyRef ignored = helpers ? PyRef::steal(PyObject_CallMethod(helpers.get(), "batch_size_warning_ignored", nullptr))
                            : PyRef();
    if (!ignored) {
        PyErr_Clear();
        return true;
    }
    return ignored.get() != Py_True;
}

// The arrays as read by the engine, and what keeps them alive.
struct ConvertedData {
    ArrayData x;
    ArrayData y;
    ArrayData xVal;
    ArrayData yVal;
    TrainingData views;
};

ConvertedData convertData(const EvolveArguments& arguments) {
    ConvertedData data;
    data.x = arrayToView(arguments.xTrain);
    data.y = arrayToView(arguments.yTrain);
    data.views.x = data.x.view;
    data.views.y = data.y.view;
    if (arguments.weights) {
        data.views.y.weights = static_cast<const double*>(PyArray_DATA(asArray(arguments.weights)));
    }
    if (arguments.xVal != nullptr) {
        data.xVal = arrayToView(arguments.xVal);
        data.yVal = arrayToView(arguments.yVal);
        data.views.hasValidation = true;
        data.views.xVal = data.xVal.view;
        data.views.yVal = data.yVal.view;
    }
    return data;
}

// NaN or infinity anywhere, or binary_crossentropy targets outside [0, 1],
// would train a useless model: refused before any work.
bool checkValues(const ConvertedData& data, const EvolveArguments& arguments, const std::vector<int>& ids) {
    const bool probabilities =
        std::find(ids.begin(), ids.end(), BINARY_CROSSENTROPY) != ids.end();
    const bool validation = arguments.xVal != nullptr;
    const bool split = arguments.validationSplit > 0.0 && validation;
    const char* xValName = split ? "x_train (its validation_split part)" : "validation_data[0]";
    const char* yValName = split ? "y_train (its validation_split part)" : "validation_data[1]";
    if (!checkFinite(data.x, PyArray_NDIM(arguments.xTrain), "x_train") ||
        !checkFinite(data.y, PyArray_NDIM(arguments.yTrain), "y_train") ||
        (validation && (!checkFinite(data.xVal, PyArray_NDIM(arguments.xVal), xValName) ||
                        !checkFinite(data.yVal, PyArray_NDIM(arguments.yVal), yValName)))) {
        return false;
    }
    if (!probabilities) return true;
    return checkProbabilities(data.y, PyArray_NDIM(arguments.yTrain), "y_train") &&
           (!validation || checkProbabilities(data.yVal, PyArray_NDIM(arguments.yVal), yValName));
}

// The history keys in the order of a Keras history: loss and metrics, their
// validation counterparts, then the monitor.
std::vector<std::string> valueKeys(const std::vector<int>& ids) {
    std::vector<std::string> keys{"loss"};
    for (std::size_t k = 1; k < ids.size(); ++k) keys.emplace_back(lossNames[ids[k]]);
    return keys;
}

template <typename Value>
bool setHistoryList(PyObject* history, const std::string& key, const std::vector<EpochRecord>& records,
                    Value valueOf) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return false;
    for (std::size_t e = 0; e < records.size(); ++e) {
        PyObject* value = valueOf(records[e]);
        if (value == nullptr) return false;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(e), value);
    }
    // A metric given twice sets its key twice with equal lists; the key
    // keeps its first position.
    return PyDict_SetItemString(history, key.c_str(), list.get()) == 0;
}

// The values of one epoch under the history's keys, as a callback's logs.
PyObject* epochLogs(const EpochRecord& record, const std::vector<int>& ids, bool hasValidation, bool monitored) {
    PyRef logs = PyRef::steal(PyDict_New());
    if (!logs) return nullptr;
    const std::vector<std::string> keys = valueKeys(ids);
    auto put = [&](const std::string& key, PyObject* newValue) {
        PyRef value = PyRef::steal(newValue);
        return value && PyDict_SetItemString(logs.get(), key.c_str(), value.get()) == 0;
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!put(keys[k], PyFloat_FromDouble(record.values[k]))) return nullptr;
    }
    for (std::size_t k = 0; hasValidation && k < keys.size(); ++k) {
        if (!put("val_" + keys[k], PyFloat_FromDouble(record.validation[k]))) return nullptr;
    }
    if (monitored && !put(monitorName, PyLong_FromLong(record.size))) return nullptr;
    return logs.release();
}

PyObject* buildHistory(const std::vector<EpochRecord>& records, const std::vector<int>& ids, bool hasValidation,
                       bool monitored) {
    PyRef history = PyRef::steal(PyDict_New());
    if (!history) return nullptr;
    const std::vector<std::string> keys = valueKeys(ids);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        auto value = [k](const EpochRecord& record) { return PyFloat_FromDouble(record.values[k]); };
        if (!setHistoryList(history.get(), keys[k], records, value)) return nullptr;
    }
    for (std::size_t k = 0; hasValidation && k < keys.size(); ++k) {
        auto value = [k](const EpochRecord& record) { return PyFloat_FromDouble(record.validation[k]); };
        if (!setHistoryList(history.get(), "val_" + keys[k], records, value)) return nullptr;
    }
    if (monitored) {
        auto value = [](const EpochRecord& record) { return PyLong_FromLong(record.size); };
        if (!setHistoryList(history.get(), monitorName, records, value)) return nullptr;
    }
    return history.release();
}

// The facts a backup of this call must share with it: beyond the model's,
// those of the data that decide the batches.
RunIdentity evolveIdentity(const Model* model, const EvolveArguments& arguments, const EvolutionSettings& settings,
                           const TrainingData& data) {
    RunIdentity identity = modelIdentity("evolve", model, settings.populationSize);
    identity.emplace_back("batch_size", std::to_string(settings.batchSize));
    identity.emplace_back("training samples", std::to_string(data.x.series));
    identity.emplace_back("validation_data", arguments.xVal != nullptr ? "given" : "None");
    identity.emplace_back("shuffle", settings.shuffle ? "True" : "False");
    identity.emplace_back("sample weights", arguments.weights ? "given" : "None");
    return identity;
}

}  // namespace

PyObject* Model_evolve(PyObject* self, PyObject* args, PyObject* kwds) {
    return guardedHandler([&]() -> PyObject* {
        const HeldOutputFlush flushAtExit;
        Model* model = asModel(self);
        if (!requireCompiledWithLoss(model)) return nullptr;
        std::optional<EvolveArguments> arguments = parseArguments(args, kwds, model);
        if (!arguments) return nullptr;
        // The parser reads the counts through their __index__, Python code
        // that may have undone the compilation: the loss ids must be there.
        if (!requireCompiledWithLoss(model) || !checkEvolvable(model) || !checkShapes(*arguments, model) ||
            !requireNumbers(*arguments)) {
            return nullptr;
        }

        EvolutionSettings settings;
        settings.populationSize = arguments->popSize;
        settings.epochs = arguments->epochs;
        settings.verbose = arguments->verbose;
        settings.shuffle = arguments->shuffle;
        settings.ids = model->loss_metric_ids;
        settings.monitors = model->monitor_ids;
        settings.runKey = arguments->runKey;

        const std::optional<BetaOptions> beta = betaOptionsOf(model->optimizer);
        TrainingClaim claim(model);
        if (!claim) return nullptr;
        const NetworkShape checked = shapeOf(model->network);
        ConvertedData converted = convertData(*arguments);
        TrainingData& data = converted.views;
        if (!keepsShape(model->network, checked) || !checkValues(converted, *arguments, settings.ids)) return nullptr;
        if (!checkClassIds(data.y, "y_train", settings.ids, model->outputs) ||
            (data.hasValidation && !checkClassIds(data.yVal, "y_val", settings.ids, model->outputs))) {
            return nullptr;
        }
        settings.batchSize =
            resolveBatchSize(arguments->batchSize, static_cast<int>(data.x.series), batchSizeWarningWanted());
        const bool monitored = !settings.monitors.empty();
        std::vector<EpochRecord> records;
        // The callbacks could drop every other reference to the model; the
        // reference outlives them, as they may put its network back.
        PyRef keepModel = PyRef::borrow(self);
        TrainingCallbacks callbacks;
        if (!callbacks.parse(arguments->callbacks)) return nullptr;
        const RunIdentity identity = evolveIdentity(model, *arguments, settings, data);
        std::optional<RunState> resumed;
        auto checkSearch = [&](const RunState& state) {
            if (beta) savedSearch(state, *beta);
        };
        if (!callbacks.resumeState(model, identity, resumed, checkSearch)) return nullptr;
        bool callbackFailed = false;
        if (!callbacks.empty() && !callbacks.begin(model)) return nullptr;
        // The engine works on its own copy: other threads may use the model
        // (predict writes its node values) while the lock is released, and
        // the callbacks may swap its network.
        const Network start = model->network;
        std::optional<Network> trained;
        {
            ReleasedLock unlocked;
            EvolutionHooks hooks;
            // A signal handler may re-initialise the model: the run then
            // stops at once rather than train a network that cannot go back.
            hooks.keepGoing = [&] {
                return unlocked.withLock([&] {
                    sendHeldOutputIfDue();
                    return PyErr_CheckSignals() == 0 &&
                           keepsShape(model->network, checked, "while it evolved; the trained network was discarded.");
                });
            };
            hooks.resumeFrom = resumed ? &*resumed : nullptr;
            hooks.identity = identity;
            if (!callbacks.empty()) {
                hooks.onEpochBegin = [&](int epoch) {
                    return unlocked.withLock([&] {
                        callbackFailed = !callbacks.epochBegin(epoch);
                        return !callbackFailed;
                    });
                };
                hooks.onEpochEndWithRun = [&](int epoch, const EpochRecord& record, const Network& best,
                                              const RunSnapshot& run) {
                    return unlocked.withLock([&] {
                        flushHeldOutput();
                        PyRef logs = PyRef::steal(epochLogs(record, settings.ids, data.hasValidation, monitored));
                        const TrainingCallbacks::Step step = callbacks.epochEnd(epoch, logs.get(), best, &run);
                        callbackFailed = step == TrainingCallbacks::Step::Failed;
                        return step == TrainingCallbacks::Step::Continue;
                    });
                };
            }
            trained = beta ? searchOnDataset(start, data, settings, *beta, hooks, records)
                           : evolveOnDataset(start, data, settings, hooks, records);
        }
        // Without a network, a signal handler's exception stands.
        if (!trained || callbackFailed) return nullptr;

        PyRef history = PyRef::steal(buildHistory(records, settings.ids, data.hasValidation, monitored));
        // Building the history can run a garbage collection and with it
        // finalizers, Python code too: the check comes after it.
        if (!history) return nullptr;
        if (!keepsShape(model->network, shapeOf(*trained),
                        "while it evolved; the trained network was discarded.")) {
            return nullptr;
        }
        model->network = std::move(*trained);
        model->size = model->network.size;
        Py_XSETREF(model->history, Py_NewRef(history.get()));
        if (!rememberFeatureNames(model, arguments->given[0])) return nullptr;
        if (!callbacks.empty()) {
            flushHeldOutput();
            PyRef logs = PyRef::steal(
                records.empty() ? PyDict_New() : epochLogs(records.back(), settings.ids, data.hasValidation, monitored));
            if (!logs || !callbacks.end(logs.get())) return nullptr;
        }
        return history.release();
    });
}

}  // namespace morvane
