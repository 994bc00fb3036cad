// Recombination of parent networks: one child per call of simple(), and the
// random pairing of a whole population in crossover().
#include "variation/crossover.hpp"

#include <algorithm>
#include <cstddef>

#include "training/interruption.hpp"
#include "variation/mutation.hpp"
#include "variation/random.hpp"
#include "variation/report.hpp"

namespace morvane {

namespace {

// A coin per shared gene, from the stream the caller looks up once per
// network rather than once per gene.
bool takeFromFirst(RandomStream& stream) { return uniformDraw(stream) <= Crossover::PARENT_COIN; }

void inheritNodeGenes(Network& child, const Network& a, const Network& b) {
    RandomStream& stream = currentStream();
    for (int i = 0; i < child.size; ++i) {
        const bool aHas = i < a.size;
        const bool bHas = i < b.size;
        // A node only the fitter parent has comes from it without a coin.
        const Network& source = (aHas && bHas) ? (takeFromFirst(stream) ? a : b) : (aHas ? a : b);
        child.activations[i] = source.activations[i];
        child.biases[i] = source.biases[i];
    }
}

// Whether a parent's connection fits the child's node count: from a node
// before the outputs, to a later node (any non-input node when recurrent).
bool childCanHold(const Network& child, const Edge& gene) {
    const int start = child.recurrent ? child.inputs : gene.from + 1;
    return gene.from < child.size - child.outputs && gene.to >= start && gene.to < child.size;
}

// Walks the union of both parents' connections in (from, to) order, which
// is the order of a scan over sources and then targets, so every coin is
// drawn where that scan would draw it.
void inheritConnectionGenes(Network& child, const Network& a, const Network& b, bool aIsFitter) {
    const std::vector<Edge>& ea = a.edges;
    const std::vector<Edge>& eb = b.edges;
    std::size_t i = 0;
    std::size_t j = 0;
    RandomStream& stream = currentStream();
    InterruptionMeter meter;
    while (i < ea.size() || j < eb.size()) {
        meter.add(1);
        const bool takeA = j == eb.size() || (i < ea.size() && (ea[i].from < eb[j].from ||
                                                                (ea[i].from == eb[j].from && ea[i].to <= eb[j].to)));
        const Edge& gene = takeA ? ea[i] : eb[j];
        const bool inA = takeA;
        const bool inB = j < eb.size() && eb[j].from == gene.from && eb[j].to == gene.to;
        if (childCanHold(child, gene)) {
            if (inA && inB) {
                child.edges.push_back({gene.from, gene.to, takeFromFirst(stream) ? ea[i].weight : eb[j].weight});
            } else if (inA && aIsFitter) {
                child.edges.push_back(ea[i]);
            } else if (inB && !aIsFitter) {
                child.edges.push_back(eb[j]);
            }
        }
        if (inA) ++i;
        if (inB) ++j;
    }
}

// Parents of one size whose connections join the same pairs, as most pairs
// do once a population has settled: every gene is shared and takes a coin,
// drawn in the order the walk above would draw it.  Returns false, having
// changed nothing, for any other pair.
bool inheritSharedConnectionGenes(Network& child, const Network& a, const Network& b) {
    const std::vector<Edge>& ea = a.edges;
    const std::vector<Edge>& eb = b.edges;
    if (a.size != b.size || ea.size() != eb.size()) return false;
    for (std::size_t k = 0; k < ea.size(); ++k) {
        const Edge& gene = ea[k];
        if (gene.from != eb[k].from || gene.to != eb[k].to) return false;
        if (!childCanHold(child, gene)) return false;
    }
    child.edges.resize(ea.size());
    RandomStream& stream = currentStream();
    InterruptionMeter meter;
    for (std::size_t k = 0; k < ea.size(); ++k) {
        meter.add(1);
        child.edges[k] = {ea[k].from, ea[k].to, takeFromFirst(stream) ? ea[k].weight : eb[k].weight};
    }
    return true;
}

// Stops at the first network that fails the check.
bool allConnected(const std::vector<Network>& networks) {
    return std::all_of(networks.begin(), networks.end(),
                       [](const Network& net) { return Mutation::checkConnectivity(net); });
}

}  // namespace

Network Crossover::simple(const Network& a, const Network& b, double fa, double fb) {
    Network child;
    simpleInto(child, a, b, fa, fb);
    return child;
}

void Crossover::simpleInto(Network& child, const Network& a, const Network& b, double fa, double fb) {
    // Lower fitness is better; on a tie the first parent counts as fitter.
    const bool aIsFitter = !(fa > fb);
    // The fitter parent's node count, every gene still zero.
    child.rebuild(a.inputs, a.outputs, a.recurrent, aIsFitter ? a.size : b.size);
    inheritNodeGenes(child, a, b);
    if (!inheritSharedConnectionGenes(child, a, b)) {
        // Room for every gene of both parents: one allocation instead of a
        // doubling series.
        child.edges.reserve(a.edges.size() + b.edges.size());
        inheritConnectionGenes(child, a, b, aIsFitter);
    }
    // Genes are matched by index, so a child's output node may inherit from
    // a larger parent's hidden node: a fixed output activation is put back.
    child.outputActivation = a.outputActivation;
    child.pinOutputActivations();
}

std::vector<std::size_t> Crossover::pairPlaces(std::size_t members) {
    std::vector<std::size_t> places(2 * members);
    for (std::size_t k = 0; k < places.size(); ++k) places[k] = k % members;
    shuffleDraw(places);
    return places;
}

std::pair<Network, Network> Crossover::breed(const Network& p1, const Network& p2, double f1, double f2) {
    std::pair<Network, Network> children;
    breedInto(children.first, children.second, p1, p2, f1, f2);
    return children;
}

void Crossover::breedInto(Network& first, Network& second, const Network& p1, const Network& p2, double f1,
                          double f2) {
    if (uniformDraw() >= RECOMBINE_THRESHOLD) {
        simpleInto(first, p1, p2, f1, f2);
        simpleInto(second, p1, p2, f1, f2);
        return;
    }
    first.copyFrom(p1);
    second.copyFrom(p2);
}

std::vector<Network> Crossover::crossover(const std::vector<Network>& population, const std::vector<double>& fitness) {
    if (!allConnected(population)) {
        printReport("One of networks already broken.");
    }

    const std::vector<std::size_t> places = pairPlaces(population.size());
    std::vector<Network> offspring;
    offspring.reserve(places.size());
    for (std::size_t pair = 0; pair < population.size(); ++pair) {
        const std::size_t first = places[2 * pair];
        const std::size_t second = places[2 * pair + 1];
        std::pair<Network, Network> children =
            breed(population[first], population[second], fitness[first], fitness[second]);
        offspring.push_back(std::move(children.first));
        offspring.push_back(std::move(children.second));
    }

    if (!allConnected(offspring)) {
        reportBrokenNetwork("Crossover broke network");
    }
    return offspring;
}

}  // namespace morvane
