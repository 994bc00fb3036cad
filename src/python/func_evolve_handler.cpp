// Model.func_evolve: evolution against a Python fitness function.  Every
// epoch the candidates (parents and offspring) go to the user's function as
// a list of Genomes, which returns one score per genome; tournament
// selection keeps pop_size of them and the best survivor is reported.  With
// the optimizer Beta an epoch is a few generations of its search instead,
// each handing the user's function only its new candidates.  The model's
// network is replaced only after the last epoch, so a failed call leaves
// the model as it was.
#include "python/numpy_api.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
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
#include "training/generation.hpp"
#include "training/progress.hpp"
#include "training/run_state.hpp"
#include "variation/selection.hpp"

namespace morvane {

namespace {

using ScoreRows = std::vector<std::vector<double>>;

struct FuncEvolveArguments {
    PyObject* trainFunc = nullptr;
    int popSize = 100;
    int epochs = 100;
    int verbose = 1;
    PyObject* validationFunc = Py_None;
    PyObject* callbacks = Py_None;
    std::optional<std::uint64_t> runKey;

    bool hasValidation() const { return validationFunc != Py_None; }
};

// Everything is checked before any work, so that a bad argument costs
// nothing and changes nothing.
bool parseArguments(PyObject* args, PyObject* kwds, FuncEvolveArguments& parsed) {
    static const char* keywords[] = {"train_func", "pop_size", "epochs", "verbose", "validation_func", "callbacks",
                                     "seed", nullptr};
    PyObject* seed = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|iiiOOO", const_cast<char**>(keywords),
                                     &parsed.trainFunc, &parsed.popSize, &parsed.epochs, &parsed.verbose,
                                     &parsed.validationFunc, &parsed.callbacks, &seed)) {
        return false;
    }
    if (!runKeyArgument(seed, parsed.runKey) || !checkRunLength(parsed.popSize, parsed.epochs)) return false;
    if (!PyCallable_Check(parsed.trainFunc)) {
        PyErr_Format(PyExc_TypeError, "The argument 'train_func' must be callable, not %.200s.",
                     Py_TYPE(parsed.trainFunc)->tp_name);
        return false;
    }
    if (parsed.hasValidation() && !PyCallable_Check(parsed.validationFunc)) {
        PyErr_Format(PyExc_TypeError, "The argument 'validation_func' must be None or callable, not %.200s.",
                     Py_TYPE(parsed.validationFunc)->tp_name);
        return false;
    }
    return true;
}

// The history dict and, borrowed from it, its lists.  The keys are fixed at
// the start: "loss", then "val_loss" with a validation function, then
// "size" when the model has monitors.
class History {
public:
    bool create(bool withValidation, bool withSize) {
        dict_ = PyRef::steal(PyDict_New());
        if (!dict_) return false;
        loss_ = addList("loss");
        if (loss_ == nullptr) return false;
        if (withValidation && (valLoss_ = addList("val_loss")) == nullptr) return false;
        if (withSize && (size_ = addList("size")) == nullptr) return false;
        return true;
    }

    bool record(const EpochRecord& epoch) {
        if (!append(loss_, PyFloat_FromDouble(epoch.values[0]))) return false;
        if (valLoss_ != nullptr && !append(valLoss_, PyFloat_FromDouble(epoch.validation[0]))) return false;
        if (size_ != nullptr && !append(size_, PyLong_FromLong(epoch.size))) return false;
        return true;
    }

    PyObject* release() { return dict_.release(); }

private:
    PyObject* addList(const char* key) {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list || PyDict_SetItemString(dict_.get(), key, list.get()) < 0) return nullptr;
        return list.get();
    }

    static bool append(PyObject* list, PyObject* newItem) {
        PyRef item = PyRef::steal(newItem);
        return item && PyList_Append(list, item.get()) == 0;
    }

    PyRef dict_;
    PyObject* loss_ = nullptr;
    PyObject* valLoss_ = nullptr;
    PyObject* size_ = nullptr;
};

constexpr std::size_t GENOMES_PER_SIGNAL_CHECK = 256;

// A genome handed out before that nothing but the last list holds: its
// object and its network's storage serve again, since nobody can tell it
// from a new one.
bool reusable(PyObject* item) {
    return Py_REFCNT(item) == 1 && Py_IS_TYPE(item, &GenomeType) &&
           reinterpret_cast<Genome*>(item)->weakrefs == nullptr;
}

// `genome` (a Genome nothing else holds) made a copy of `network`.
bool refill(PyObject* genome, const Network& network) {
    auto* object = reinterpret_cast<Genome*>(genome);
    object->inputs = network.inputs;
    object->outputs = network.outputs;
    object->recurrent = network.recurrent;
    return guardedRun([&] { object->network = network; });
}

// The fitness function's argument: one Genome per candidate, in candidate
// order.  A recurrent candidate is cleared first, so that every genome
// starts a fresh sequence.  The genomes of `lastList`, the list the
// function had before, are refilled instead of made anew where nothing else
// holds them, so that a generation's steady state allocates nothing.
PyRef genomeList(std::vector<Network>& candidates, bool recurrent, const PyRef& lastList) {
    PyObject* last = lastList && Py_REFCNT(lastList.get()) == 1 ? lastList.get() : nullptr;
    const Py_ssize_t lendable = last != nullptr ? PyList_GET_SIZE(last) : 0;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(candidates.size())));
    if (!list) return PyRef();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A large population takes a while: an interrupt need not wait.
        if (i % GENOMES_PER_SIGNAL_CHECK == 0 && PyErr_CheckSignals() != 0) return PyRef();
        if (recurrent) candidates[i].clear();
        const auto place = static_cast<Py_ssize_t>(i);
        PyRef genome;
        if (place < lendable && reusable(PyList_GET_ITEM(last, place))) {
            genome = PyRef::borrow(PyList_GET_ITEM(last, place));
            if (!refill(genome.get(), candidates[i])) return PyRef();
        } else {
            genome = PyRef::steal(NetworkToGenome(candidates[i]));
            if (!genome) return PyRef();
        }
        PyList_SET_ITEM(list.get(), place, genome.release());
    }
    return list;
}

PyRef callWith(PyObject* function, PyObject* argument) {
    // The run's lines so far come before what the function prints.
    flushHeldOutput();
    PyRef arguments = PyRef::steal(PyTuple_Pack(1, argument));
    if (!arguments) return PyRef();
    return PyRef::steal(PyObject_Call(function, arguments.get(), nullptr));
}

// The user's scores, one row per genome.  Anything NumPy can turn into a
// float64 array is accepted; its shape must give every genome a first
// score, which the ranking reads.
bool readScores(PyObject* result, std::size_t expected, ScoreRows& scores) {
    PyRef converted = PyRef::steal(PyArray_FromAny(result, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, 0, nullptr));
    if (!converted) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(converted.get());
    const int rank = PyArray_NDIM(array);
    const bool fits = rank >= 1 && rank <= 2 && static_cast<std::size_t>(PyArray_DIM(array, 0)) == expected &&
                      PyArray_SIZE(array) > 0;
    if (!fits) {
        PyErr_Format(PyExc_ValueError,
                     "The fitness function must return one score per genome: an array of shape (%zu,) or (%zu, k) "
                     "with k >= 1, but it returned an array of shape %s.",
                     expected, expected, shapeText(array).c_str());
        return false;
    }
    scores = arrayToRows(array);
    return true;
}

bool validationScore(PyObject* validationFunc, const Network& best, double& score) {
    PyRef genome = PyRef::steal(NetworkToGenome(best));
    if (!genome) return false;
    PyRef result = callWith(validationFunc, genome.get());
    if (!result) return false;
    score = PyFloat_AsDouble(result.get());
    return !(score == -1.0 && PyErr_Occurred());
}

// The callbacks draw from streams of their own, so that what they draw
// never moves the run's stream (and a backup holds it as the run goes on).
template <typename Hook>
auto asCaller(const EvolutionRun& evolution, std::uint64_t index, Hook&& hook) {
    const CallerStreamScope callerStream(evolution, index);
    return hook();
}

// The state of one func_evolve call.  The model's network is read once at
// the start and written once at the end; in between the user's functions
// may do anything to the model.
class FuncEvolveRun : public RunSnapshot {
public:
    FuncEvolveRun(Model* model, const FuncEvolveArguments& arguments)
        : model_(model),
          arguments_(arguments),
          recurrent_(model->recurrent),
          started_(shapeOf(model->network)),
          beta_(betaOptionsOf(model->optimizer)) {}

    // The history dict, or null with a Python error set.  Engine exceptions
    // pass on to the handler's boundary.
    PyObject* run() {
        monitors_ = model_->monitor_ids;
        // Variation runs without the interpreter lock, on a copy: the user's
        // functions and other threads may change the model meanwhile.
        const Network start = model_->network;
        EvolutionRun evolution([this] { return signalsAllowGoingOn(); }, arguments_.runKey);
        evolution_ = &evolution;
        identity_ = modelIdentity("func_evolve", model_, arguments_.popSize);
        identity_.emplace_back("validation_func", arguments_.hasValidation() ? "given" : "None");
        if (!callbacks_.parse(arguments_.callbacks)) return nullptr;
        std::optional<RunState> resumed;
        auto checkSearch = [&](const RunState& state) {
            if (beta_) search_ = savedSearch(state, *beta_);
        };
        if (!callbacks_.resumeState(model_, identity_, resumed, checkSearch)) return nullptr;
        if (resumed) {
            carryOn(std::move(*resumed), evolution);
        } else if (beta_) {
            search_ = initSearch(start, *beta_, searchStream(evolution));
            bestNetwork_ = start;
        } else {
            if (!withoutLock([&] { population_ = initialPopulation(start, arguments_.popSize, evolution); })) {
                return nullptr;
            }
            bestNetwork_ = population_[0];
        }
        // All zeros for the whole call: every pair of parents counts as
        // equally fit in crossover; the user's scores drive selection.  Made
        // after the population, whose larger request says what it needs when
        // memory runs short.
        fitness_.assign(static_cast<std::size_t>(arguments_.popSize), 0.0);
        if (!history_.create(arguments_.hasValidation(), !monitors_.empty())) return nullptr;
        for (const EpochRecord& record : records_) {
            if (!history_.record(record)) return nullptr;
        }
        if (!records_.empty() && !callbacks_.empty() && !keepLogs(records_.back())) return nullptr;
        if (!callbacks_.empty() && !asCaller(evolution, 0, [&] { return callbacks_.begin(model_); })) {
            return failed();
        }
        for (int epoch = static_cast<int>(records_.size()); epoch < arguments_.epochs; ++epoch) {
            if (!callbacks_.empty() && !asCaller(evolution, 1, [&] { return callbacks_.epochBegin(epoch); })) {
                return failed();
            }
            if (PyErr_CheckSignals() != 0 || !runEpoch(epoch, evolution) || !keepsItsShape()) return failed();
            if (callbacks_.empty()) continue;
            flushHeldOutput();
            const TrainingCallbacks::Step step = asCaller(evolution, 2, [&] {
                return callbacks_.epochEnd(epoch, lastLogs_.get(), bestNetwork_, this);
            });
            if (step == TrainingCallbacks::Step::Failed) return failed();
            if (step == TrainingCallbacks::Step::Stop) break;
        }
        if (!keepsItsShape()) return failed();
        writeBack();
        if (!callbacks_.empty()) {
            flushHeldOutput();
            PyRef logs = lastLogs_ ? PyRef::borrow(lastLogs_.get()) : PyRef::steal(PyDict_New());
            if (!logs || !asCaller(evolution, 3, [&] { return callbacks_.end(logs.get()); })) return failed();
        }
        PyObject* history = history_.release();
        if (history != nullptr) Py_XSETREF(model_->history, Py_NewRef(history));
        return history;
    }

    // With Beta: the last generation's candidates, as its function scored them.
    const std::vector<Network>& population() const override { return search_ ? candidates_ : population_; }

    std::string encoded() const override {
        RunState state;
        state.identity = identity_;
        state.epochsDone = static_cast<int>(records_.size());
        state.runKey = evolution_->key();
        state.step = evolution_->step();
        state.runStream = evolution_->stream();
        state.history = records_;
        if (search_) state.optimizerState = encodeSearch(*search_);
        std::vector<std::vector<double>> noScores;
        return encodeLending(state, population_, bestNetwork_, noScores);
    }

private:
    void carryOn(RunState&& state, EvolutionRun& evolution) {
        population_ = std::move(state.population);
        bestNetwork_ = std::move(state.best);
        records_ = std::move(state.history);
        evolution.resume(state.runKey, state.step, state.runStream);
    }

    // Runs engine work with the lock released; false when the poll stopped
    // it (the signal handler's exception is then set).
    template <typename Work>
    bool withoutLock(Work&& work) {
        return watched([&] {
            ReleasedLock unlocked;
            unlocked_ = &unlocked;
            struct Forget {
                ReleasedLock*& unlocked;
                ~Forget() { unlocked = nullptr; }
            } forget{unlocked_};
            work();
        });
    }

    // Runs engine work that stops at its interruption points when a signal
    // handler raises; false then, with the handler's exception set.  Only
    // engine work: the user's functions must run outside.
    template <typename Work>
    bool watched(Work&& work) {
        try {
            const InterruptionWatch watching = evolution_->watch();
            work();
            return true;
        } catch (const Interrupted&) {
            return false;
        }
    }

    bool signalsAllowGoingOn() {
        if (unlocked_ != nullptr) return unlocked_->signalsAllowGoingOn();
        return PyErr_CheckSignals() == 0;
    }

    bool runEpoch(int epoch, EvolutionRun& evolution) {
        const auto epochStart = std::chrono::steady_clock::now();
        if (!(search_ ? searchEpoch() : generationEpoch(evolution))) return false;

        double valLoss = 0.0;
        if (arguments_.hasValidation() && !validationScore(arguments_.validationFunc, bestNetwork_, valLoss)) {
            return false;
        }
        printUpdate_func(arguments_.verbose, monitors_, bestNetwork_.size, epochStart, epoch, arguments_.epochs,
                         best_, arguments_.hasValidation(), valLoss);
        EpochRecord record;
        record.values = {best_};
        if (arguments_.hasValidation()) record.validation = {valLoss};
        record.size = bestNetwork_.size;
        records_.push_back(record);
        if (!callbacks_.empty() && !keepLogs(record)) return false;
        return history_.record(record);
    }

    // Alpha's generation step: crossover, mutation, the user's scores and
    // tournament selection.
    bool generationEpoch(EvolutionRun& evolution) {
        // The population moves into the candidates: a failing epoch ends the
        // call, so nothing needs it afterwards.
        std::vector<Network> candidates;
        if (!withoutLock([&] { candidates = makeCandidates(std::move(population_), fitness_, evolution, {}, &spare_); })) {
            return false;
        }
        ScoreRows scores;
        if (!scoreCandidates(candidates, scores) || !watched([&] { select(std::move(candidates), scores); })) {
            freeAside(candidates);
            return false;
        }
        return true;
    }

    // Beta's search: generations of new candidates until about pop_size of
    // them have been scored, each generation in its own call of the user's
    // function.  The epoch's best is the best network scored so far.
    bool searchEpoch() {
        for (std::size_t scored = 0; scored < static_cast<std::size_t>(arguments_.popSize);) {
            if (scored > 0 && PyErr_CheckSignals() != 0) return false;
            askSearch(*search_, candidates_);
            ScoreRows scores;
            if (!scoreCandidates(candidates_, scores)) return false;
            tellSearch(*search_, candidates_, scores);
            scored += candidates_.size();
        }
        bestNetwork_ = search_->best;
        best_ = search_->bestRow.empty() ? std::numeric_limits<double>::quiet_NaN() : search_->bestRow[0];
        return true;
    }

    // The epoch's history values for the callbacks, under the same keys.
    bool keepLogs(const EpochRecord& record) {
        lastLogs_ = PyRef::steal(PyDict_New());
        if (!lastLogs_) return false;
        auto put = [&](const char* key, PyObject* newValue) {
            PyRef value = PyRef::steal(newValue);
            return value && PyDict_SetItemString(lastLogs_.get(), key, value.get()) == 0;
        };
        return put("loss", PyFloat_FromDouble(record.values[0])) &&
               (!arguments_.hasValidation() || put("val_loss", PyFloat_FromDouble(record.validation[0]))) &&
               (monitors_.empty() || put("size", PyLong_FromLong(record.size)));
    }

    // The model's network goes back when the callbacks are destroyed.
    PyObject* failed() {
        freeAside(population_);
        freeAside(spare_);
        return nullptr;
    }

    bool scoreCandidates(std::vector<Network>& candidates, ScoreRows& scores) {
        PyRef genomes = genomeList(candidates, recurrent_, handedOut_);
        if (!genomes) return false;
        handedOut_ = std::move(genomes);
        PyRef result = callWith(arguments_.trainFunc, handedOut_.get());
        if (!result) return false;
        return readScores(result.get(), candidates.size(), scores);
    }

    // Keeps pop_size candidates and notes the best of them.  An epoch in
    // which no score is finite has no best: the previous best network stays
    // and the epoch's loss is NaN.
    void select(std::vector<Network>&& candidates, const ScoreRows& scores) {
        Selection selection = tournamentSelect(std::move(candidates), scores, arguments_.popSize);
        keepAsSpare(candidates, spare_, candidates.size());
        population_ = std::move(selection.second);
        const int best = bestMemberIndex(selection.first);
        if (best < 0) {
            best_ = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        bestNetwork_ = population_[static_cast<std::size_t>(best)];
        best_ = selection.first[static_cast<std::size_t>(best)][0];
    }

    // The user's functions may re-initialise the model or change its
    // recurrent flag: the run then stops, and the model stays as they left
    // it, since the trained network no longer fits it.
    bool keepsItsShape() const {
        return keepsShape(model_->network, started_, "while it evolved; the trained network was discarded.");
    }

    void writeBack() {
        model_->network = std::move(bestNetwork_);
        model_->size = model_->network.size;
    }

    Model* model_;
    const FuncEvolveArguments& arguments_;
    const bool recurrent_;
    const NetworkShape started_;
    // Set when the model was compiled with Beta: its search replaces the
    // population.
    const std::optional<BetaOptions> beta_;
    std::optional<SearchState> search_;
    // Beta's last generation.
    std::vector<Network> candidates_;
    std::vector<int> monitors_;
    std::vector<double> fitness_;
    History history_;
    std::vector<EpochRecord> records_;
    RunIdentity identity_;
    // Lent to a backup's encoding while a callback asks for one.
    mutable std::vector<Network> population_;
    // Networks whose storage the next epoch's children take.
    std::vector<Network> spare_;
    mutable Network bestNetwork_;
    double best_ = 0.0;
    ReleasedLock* unlocked_ = nullptr;
    EvolutionRun* evolution_ = nullptr;
    TrainingCallbacks callbacks_;
    PyRef lastLogs_;
    // The fitness function's last list, whose genomes the next may refill.
    PyRef handedOut_;
};

}  // namespace

PyObject* Model_func_evolve(PyObject* self, PyObject* args, PyObject* kwds) {
    return guardedHandler([&]() -> PyObject* {
        const HeldOutputFlush flushAtExit;
        FuncEvolveArguments arguments;
        if (!parseArguments(args, kwds, arguments) || !checkEvolvable(reinterpret_cast<Model*>(self))) return nullptr;
        // The user's functions run inside the call and could drop every
        // other reference to the model or to themselves.
        PyRef keepModel = PyRef::borrow(self);
        PyRef keepTrainFunc = PyRef::borrow(arguments.trainFunc);
        PyRef keepValidationFunc = PyRef::borrow(arguments.validationFunc);
        TrainingClaim claim(reinterpret_cast<Model*>(self));
        if (!claim) return nullptr;
        FuncEvolveRun run(reinterpret_cast<Model*>(self), arguments);
        return run.run();
    });
}

}  // namespace morvane
