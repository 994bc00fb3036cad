// morvane.predict_many: one input array through many networks in one call,
// spread over the thread pool, so that a fitness function scores a whole
// population without a Python call per member.
#include "python/numpy_api.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "genome/random_stream.hpp"
#include "python/array_bridge.hpp"
#include "python/array_like.hpp"
#include "python/boundary.hpp"
#include "python/dataset_intake.hpp"
#include "python/gil.hpp"
#include "python/module_functions.hpp"
#include "python/predict.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "training/first_equal.hpp"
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

// Whether two networks start a pass in the same state, bit for bit.
bool sameState(const Network& a, const Network& b) {
    const auto sameBits = [](const std::vector<double>& u, const std::vector<double>& v) {
        return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
    };
    return sameBits(a.sums, b.sums) && sameBits(a.values, b.values);
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Plain and position-weighted sums of `count` values, value(k) being the
// k-th, each over four running totals so that the additions overlap.
template <typename Value>
std::uint64_t sumsKey(std::size_t count, Value value) {
    double plain[4] = {0.0, 0.0, 0.0, 0.0};
    double weighted[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < count; ++k) {
        const double v = value(k);
        plain[k & 3] += v;
        weighted[k & 3] += v * static_cast<double>(k + 1);
    }
    return mix64(bitsOf(plain[0] + plain[1] + plain[2] + plain[3]) ^
                 mix64(bitsOf(weighted[0] + weighted[1] + weighted[2] + weighted[3]) + count));
}

// A fingerprint of what sameGenes and sameState compare, equal for twins
// and rarely equal otherwise, at about a cycle per connection: a full hash
// of the genes costs as much as a pass over tens of samples.
std::uint64_t fingerprint(const Network& network) {
    std::uint64_t key = mix64(static_cast<std::uint64_t>(network.size) ^ (network.recurrent ? GOLDEN_GAMMA : 0));
    key = mix64(key ^ sumsKey(network.edges.size(), [&](std::size_t k) { return network.edges[k].weight; }));
    key = mix64(key ^ sumsKey(network.biases.size(), [&](std::size_t k) { return network.biases[k]; }));
    return mix64(key ^ sumsKey(network.values.size(), [&](std::size_t k) { return network.values[k]; }));
}

// Below this many rows of x (samples over all series) a pass costs too
// little for the search for twins to pay.
constexpr std::int64_t TWIN_SEARCH_ROWS = 16;
// Of the groups whose fingerprints agree, each is compared with at most
// this many earlier ones: missing a twin only costs its pass, and the bound
// keeps lists of many networks with equal fingerprints from comparing every
// pair.
constexpr std::size_t TWIN_COMPARISONS = 8;

// For each group, the first group whose network has the same genes and
// state and which runs as many passes (itself when there is none found): a
// pass is deterministic, so such a twin's predictions and final state are
// the first's.  A population handed to a fitness function holds many
// copies of its winners.
std::vector<std::size_t> firstTwins(const std::vector<std::vector<std::size_t>>& groups,
                                    const std::vector<Member>& members) {
    const auto networkOf = [&](std::size_t g) -> const Network& { return *members[groups[g].front()].network; };
    return firstEqualItems(
        groups.size(), [&](std::size_t g) { return fingerprint(networkOf(g)); },
        [&](std::size_t earlier, std::size_t g) {
            return groups[earlier].size() == groups[g].size() && networkOf(earlier).sameGenes(networkOf(g)) &&
                   sameState(networkOf(earlier), networkOf(g));
        },
        TWIN_COMPARISONS);
}

// The groups of items sharing a network, and of those the ones that run:
// a twin group takes its first's predictions and state.
struct Groups {
    std::vector<std::vector<std::size_t>> all;
    std::vector<std::size_t> first;
    std::vector<std::size_t> run;            // indices into `all`
    std::vector<std::size_t> placeAmongRun;  // of each group that runs
};

Groups groupsToRun(const std::vector<Member>& members, bool seekTwins) {
    Groups groups;
    groups.all = groupsBySharedNetwork(members);
    if (seekTwins) {
        groups.first = firstTwins(groups.all, members);
    } else {
        groups.first.resize(groups.all.size());
        std::iota(groups.first.begin(), groups.first.end(), std::size_t{0});
    }
    groups.placeAmongRun.assign(groups.all.size(), 0);
    for (std::size_t g = 0; g < groups.all.size(); ++g) {
        if (groups.first[g] != g) continue;
        groups.placeAmongRun[g] = groups.run.size();
        groups.run.push_back(g);
    }
    return groups;
}

// The passes of the groups that run, `networks[r]` standing for the network
// of the r-th of them.  Groups are handed out in blocks, many per thread, so
// that a thread that falls behind (or is preempted) holds up little work at
// the end; each block with its own scratch.  False when `poll` stopped the
// loop.
bool runGroups(const Groups& groups, const std::vector<Network*>& networks, const std::vector<PredictPass>& passes,
               double* out, std::int64_t perItem, const std::function<bool()>& poll, LoopCost cost) {
    const std::size_t count = groups.run.size();
    const std::size_t blocks = std::min(count, static_cast<std::size_t>(threadCount()) * BLOCKS_PER_THREAD);
    const std::size_t perBlock = (count + blocks - 1) / blocks;
    return parallelFor(
        blocks,
        [&](std::size_t block) {
            KernelScratch scratch;
            const std::size_t end = std::min(count, (block + 1) * perBlock);
            for (std::size_t r = block * perBlock; r < end; ++r) {
                for (std::size_t item : groups.all[groups.run[r]]) {
                    runPass(*networks[r], passes[item], out + static_cast<std::int64_t>(item) * perItem, scratch);
                }
            }
        },
        poll, cost);
}

// The predictions and final state of every twin group, taken from its
// first group, whose state after the passes `ended` holds (by its place
// among the groups that ran).
void fillTwins(const Groups& groups, const std::vector<Network*>& ended, const std::vector<Member>& members,
               double* out, std::int64_t perItem) {
    for (std::size_t g = 0; g < groups.all.size(); ++g) {
        if (groups.first[g] == g) continue;
        const std::vector<std::size_t>& source = groups.all[groups.first[g]];
        const std::vector<std::size_t>& twins = groups.all[g];
        for (std::size_t k = 0; k < twins.size(); ++k) {
            std::memcpy(out + static_cast<std::int64_t>(twins[k]) * perItem,
                        out + static_cast<std::int64_t>(source[k]) * perItem, sizeof(double) * perItem);
        }
        const Network& end = *ended[groups.placeAmongRun[groups.first[g]]];
        Network& twin = *members[twins.front()].network;
        // A model may have been re-initialised by another thread meanwhile.
        if (twin.sums.size() != end.sums.size()) continue;
        twin.sums = end.sums;
        twin.values = end.values;
    }
}

// Long work runs on copies of the networks without the interpreter lock
// (another Python thread may change a model meanwhile); their states go
// into the networks afterwards, twins' included.  False when a signal
// stopped it (its exception is then set) and the networks are left as they
// were.
bool runWithoutLock(const Groups& groups, const std::vector<Member>& members, const std::vector<PredictPass>& passes,
                    double* out, std::int64_t perItem, LoopCost cost) {
    std::vector<Network> copies;
    copies.reserve(groups.run.size());
    for (std::size_t g : groups.run) copies.push_back(*members[groups.all[g].front()].network);
    std::vector<Network*> networks;
    for (Network& copy : copies) networks.push_back(&copy);
    bool finished = false;
    {
        ReleasedLock unlocked;
        const std::function<bool()> poll = [&unlocked] { return unlocked.signalsAllowGoingOn(); };
        finished = runGroups(groups, networks, passes, out, perItem, poll, cost);
    }
    if (!finished) return false;
    fillTwins(groups, networks, members, out, perItem);
    for (std::size_t r = 0; r < groups.run.size(); ++r) {
        Network& network = *members[groups.all[groups.run[r]].front()].network;
        if (network.sums.size() != copies[r].sums.size()) continue;
        network.sums = std::move(copies[r].sums);
        network.values = std::move(copies[r].values);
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
        for (const Member& member : members) passes.push_back(passFor(array, data.view, member.network->recurrent));
        const std::int64_t rows = PyArray_SIZE(array) / std::max(members.front().inputs, 1);
        const Groups groups = groupsToRun(members, rows >= TWIN_SEARCH_ROWS);
        double terms = 0.0;
        for (std::size_t g : groups.run) {
            for (std::size_t item : groups.all[g]) terms += passTerms(*members[item].network, passes[item].view);
        }
        const LoopCost cost = terms > POOL_PASS_TERMS ? LoopCost::High : LoopCost::Unknown;
        if (terms > LONG_PASS_TERMS) {
            if (!runWithoutLock(groups, members, passes, results, perItem, cost)) return nullptr;
        } else {
            // Short work keeps the lock: no other Python thread can change
            // the networks meanwhile, and the workers never touch Python.
            std::vector<Network*> networks;
            for (std::size_t g : groups.run) networks.push_back(members[groups.all[g].front()].network);
            runGroups(groups, networks, passes, results, perItem, {}, cost);
            fillTwins(groups, networks, members, results, perItem);
        }
        return handPredictionsOver(std::move(result), out);
    });
}

}  // namespace morvane
