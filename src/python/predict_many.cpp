// morvane.predict_many: one input array through many networks in one call,
// spread over the thread pool, so that a fitness function scores a whole
// population without a Python call per member.
#include "python/numpy_api.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "python/array_bridge.hpp"
#include "python/array_like.hpp"
#include "python/boundary.hpp"
#include "python/dataset_intake.hpp"
#include "python/gil.hpp"
#include "python/module_functions.hpp"
#include "python/predict.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "training/thread_pool.hpp"

namespace morvane {

namespace {

constexpr std::size_t BLOCKS_PER_THREAD = 16;

// One item of the list: the object (kept alive) and what predict reads of it.
struct Member {
    PyRef owner;
    Network* network;
    bool recurrent;
    int inputs;
    int outputs;
};

// False with a TypeError set when `item` is neither a Genome nor a Model.
bool readMember(PyObject* item, Py_ssize_t index, Member& member) {
    if (PyObject_TypeCheck(item, &GenomeType)) {
        auto* genome = reinterpret_cast<Genome*>(item);
        member = {PyRef::borrow(item), &genome->network, genome->recurrent, genome->inputs, genome->outputs};
        return true;
    }
    if (PyObject_TypeCheck(item, &ModelType)) {
        auto* model = reinterpret_cast<Model*>(item);
        member = {PyRef::borrow(item), &model->network, model->recurrent, model->inputs, model->outputs};
        return true;
    }
    PyErr_Format(PyExc_TypeError, "predict_many expects Genome or Model objects; item %zd is a %s.", index,
                 Py_TYPE(item)->tp_name);
    return false;
}

// The members, all with the inputs and outputs of the first; false with an
// error set otherwise.
bool readMembers(PyObject* genomes, std::vector<Member>& members) {
    PyRef items = PyRef::steal(PySequence_Fast(genomes, "predict_many expects a list of Genome or Model objects."));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "predict_many needs at least one Genome or Model.");
        return false;
    }
    members.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Member& member = members[static_cast<std::size_t>(i)];
        if (!readMember(PySequence_Fast_GET_ITEM(items.get(), i), i, member)) return false;
        const Member& first = members.front();
        if (member.inputs != first.inputs || member.outputs != first.outputs) {
            PyErr_Format(PyExc_ValueError,
                         "predict_many needs networks with the same inputs and outputs: item 0 has %d inputs and "
                         "%d outputs, item %zd has %d inputs and %d outputs.",
                         first.inputs, first.outputs, i, member.inputs, member.outputs);
            return false;
        }
    }
    return true;
}

// Items holding the same network, in list order: one task runs them one
// after the other, so that the state each pass leaves carries into the next
// as it would over successive predict calls.
std::vector<std::vector<std::size_t>> groupsBySharedNetwork(const std::vector<Member>& members) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<const Network*, std::size_t> groupOf;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto [place, added] = groupOf.emplace(members[i].network, groups.size());
        if (added) groups.emplace_back();
        groups[place->second].push_back(i);
    }
    return groups;
}

// The passes of every group, `networks[g]` standing for group g's network.
// Groups are handed out in blocks, many per thread, so that a thread that
// falls behind (or is preempted) holds up little work at the end; each
// block with its own scratch.  False when `poll` stopped the loop.
bool runGroups(const std::vector<std::vector<std::size_t>>& groups, const std::vector<Network*>& networks,
               const std::vector<PredictPass>& passes, double* out, std::int64_t perItem,
               const std::function<bool()>& poll, LoopCost cost) {
    const std::size_t blocks = std::min(groups.size(), static_cast<std::size_t>(threadCount()) * BLOCKS_PER_THREAD);
    const std::size_t perBlock = (groups.size() + blocks - 1) / blocks;
    return parallelFor(
        blocks,
        [&](std::size_t block) {
            KernelScratch scratch;
            const std::size_t end = std::min(groups.size(), (block + 1) * perBlock);
            for (std::size_t g = block * perBlock; g < end; ++g) {
                for (std::size_t item : groups[g]) {
                    runPass(*networks[g], passes[item], out + static_cast<std::int64_t>(item) * perItem, scratch);
                }
            }
        },
        poll, cost);
}

// Long work runs on copies of the networks without the interpreter lock
// (another Python thread may change a model meanwhile); their states go
// into the networks afterwards.  False when a signal stopped it (its
// exception is then set) and the networks are left as they were.
bool runWithoutLock(const std::vector<std::vector<std::size_t>>& groups, const std::vector<Member>& members,
                    const std::vector<PredictPass>& passes, double* out, std::int64_t perItem, LoopCost cost) {
    std::vector<Network> copies;
    copies.reserve(groups.size());
    for (const auto& group : groups) copies.push_back(*members[group.front()].network);
    std::vector<Network*> networks;
    for (Network& copy : copies) networks.push_back(&copy);
    bool finished = false;
    {
        ReleasedLock unlocked;
        const std::function<bool()> poll = [&unlocked] { return unlocked.signalsAllowGoingOn(); };
        finished = runGroups(groups, networks, passes, out, perItem, poll, cost);
    }
    if (!finished) return false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Network& network = *members[groups[g].front()].network;
        // The model may have been re-initialised by another thread meanwhile.
        if (network.sums.size() != copies[g].sums.size()) continue;
        network.sums = std::move(copies[g].sums);
        network.values = std::move(copies[g].values);
    }
    return true;
}

}  // namespace

PyObject* predict_many(PyObject*, PyObject* args, PyObject* kwds) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* genomes = nullptr;
        PyObject* x = nullptr;
        PyObject* out = Py_None;
        static const char* keywords[] = {"genomes", "x", "out", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|$O:predict_many", const_cast<char**>(keywords), &genomes, &x,
                                         &out)) {
            return nullptr;
        }
        if (out == Py_None) out = nullptr;
        std::vector<Member> members;
        if (!readMembers(genomes, members)) return nullptr;
        PyRef owner = arrayArgument(x, "x");
        if (!owner) return nullptr;
        for (const Member& member : members) {
            if (!validateSamples(asArray(owner), "x", member.recurrent, member.inputs)) return nullptr;
            if (!checkNetworkMatches(*member.network, member.inputs, member.outputs)) return nullptr;
        }
        std::vector<NetworkShape> checked;
        for (const Member& member : members) checked.push_back(shapeOf(*member.network));
        PyRef samples = asFloat64(asArray(owner));
        if (!samples) return nullptr;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!keepsShape(*members[i].network, checked[i])) return nullptr;
        }

        PyArrayObject* array = asArray(samples);
        const int rank = PyArray_NDIM(array);
        npy_intp shape[4];
        shape[0] = static_cast<npy_intp>(members.size());
        std::int64_t perItem = 1;
        for (int k = 0; k < rank; ++k) {
            shape[k + 1] = k + 1 == rank ? members.front().outputs : PyArray_DIM(array, k);
            perItem *= shape[k + 1];
        }
        if (out != nullptr && !checkOutArray(out, rank + 1, shape)) return nullptr;
        PyRef result = predictionsArray(out, rank + 1, shape, array);
        if (!result) return nullptr;
        auto* results = static_cast<double*>(PyArray_DATA(asArray(result)));

        const ArrayData data = arrayToView(array);
        std::vector<PredictPass> passes;
        double terms = 0.0;
        for (const Member& member : members) {
            passes.push_back(passFor(array, data.view, member.network->recurrent));
            terms += passTerms(*member.network, passes.back().view);
        }
        const auto groups = groupsBySharedNetwork(members);
        const LoopCost cost = terms > POOL_PASS_TERMS ? LoopCost::High : LoopCost::Unknown;
        if (terms > LONG_PASS_TERMS) {
            if (!runWithoutLock(groups, members, passes, results, perItem, cost)) return nullptr;
        } else {
            // Short work keeps the lock: no other Python thread can change
            // the networks meanwhile, and the workers never touch Python.
            std::vector<Network*> networks;
            for (const auto& group : groups) networks.push_back(members[group.front()].network);
            runGroups(groups, networks, passes, results, perItem, {}, cost);
        }
        return handPredictionsOver(std::move(result), out);
    });
}

}  // namespace morvane
