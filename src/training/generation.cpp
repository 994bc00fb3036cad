// Population building and the offspring step shared by the evolution loops.
#include "training/generation.hpp"

#include <limits>
#include <stdexcept>

#include "variation/crossover.hpp"
#include "variation/mutation.hpp"

namespace morvane {

void mutateOrRestore(Network& net) {
    const Mutation::Kind kind = Mutation::drawKind();
    if (!Mutation::isStructural(kind)) {
        Mutation::apply(net, kind);
        return;
    }
    Network before = net;
    try {
        Mutation::apply(net, kind);
    } catch (const std::invalid_argument&) {
        std::mt19937 advanced = net.engine;
        net = std::move(before);
        net.engine = advanced;
    }
}

std::vector<Network> initialPopulation(const Network& source, int n) {
    std::vector<Network> population;
    population.reserve(static_cast<std::size_t>(n));
    population.push_back(Network::copy(source));
    for (int i = 1; i < n; ++i) {
        population.push_back(Network::copy(source));
        mutateOrRestore(population.back());
    }
    return population;
}

std::vector<Network> makeCandidates(std::vector<Network> population, const std::vector<double>& fitness) {
    std::vector<Network> children = Crossover::crossover(population, fitness);
    for (Network& child : children) mutateOrRestore(child);
    std::vector<Network> candidates;
    candidates.reserve(2 * population.size());
    for (std::size_t i = 0; i < population.size(); ++i) {
        candidates.push_back(std::move(population[i]));
        candidates.push_back(std::move(children[i]));
    }
    return candidates;
}

int bestMemberIndex(const std::vector<std::vector<double>>& scores) {
    double best = std::numeric_limits<double>::max();
    int index = -1;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (best > scores[i][0]) {
            best = scores[i][0];
            index = static_cast<int>(i);
        }
    }
    return index;
}

}  // namespace morvane
