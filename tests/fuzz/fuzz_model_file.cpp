// libFuzzer target for the '.mrv' reader: any bytes either decode into a
// network that keeps every rule of the engine, or are refused with
// ModelFileError.  Read from a file, they give the same outcome as from
// memory.  A decoded network must survive a round trip through the writer
// unchanged and run one forward pass.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "genome/activation.hpp"
#include "genome/model_file.hpp"
#include "genome/network.hpp"

namespace {

using morvane::Edge;
using morvane::Network;

void require(bool condition) {
    if (!condition) std::abort();
}

// The bytes as the content of an in-memory file, read by path the way
// morvane.load reads.
std::string readThroughFile(const std::uint8_t* data, std::size_t size) {
    static const int file = ::memfd_create("fuzz.mrv", MFD_CLOEXEC);
    require(file >= 0 && ::ftruncate(file, 0) == 0);
    require(::pwrite(file, data, size, 0) == static_cast<ssize_t>(size));
    try {
        return morvane::toMrvBytes(morvane::readMrvFile("/proc/self/fd/" + std::to_string(file)));
    } catch (const morvane::ModelFileError&) {
        return "refused";
    }
}

void requireWellFormed(const Network& network) {
    const auto nodes = static_cast<std::size_t>(network.size);
    require(network.inputs >= 0 && network.outputs >= 0);
    require(network.size >= network.inputs + network.outputs);
    require(network.biases.size() == nodes && network.activations.size() == nodes);
    require(network.sums.size() == nodes && network.values.size() == nodes);
    for (int id : network.activations) require(id >= 0 && id <= morvane::UNKNOWN_ACTIVATION);
    for (std::size_t i = 0; i < network.edges.size(); ++i) {
        const Edge& edge = network.edges[i];
        require(edge.from >= 0 && edge.from < network.firstOutput());
        require(edge.to >= network.inputs && edge.to < network.size);
        require(network.recurrent || edge.from < edge.to);
        if (i > 0) {
            const Edge& previous = network.edges[i - 1];
            require(previous.from < edge.from || (previous.from == edge.from && previous.to < edge.to));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fromFile = readThroughFile(data, size);
    Network network;
    try {
        network = morvane::fromMrvBytes(reinterpret_cast<const char*>(data), size);
    } catch (const morvane::ModelFileError&) {
        require(fromFile == "refused");
        return 0;
    }
    requireWellFormed(network);

    const std::string bytes = morvane::toMrvBytes(network);
    require(fromFile == bytes);
    const Network again = morvane::fromMrvBytes(bytes.data(), bytes.size());
    require(again.size == network.size && again.inputs == network.inputs && again.outputs == network.outputs);
    require(again.recurrent == network.recurrent && again.activations == network.activations);
    require(morvane::toMrvBytes(again) == bytes);

    const std::vector<double> input(static_cast<std::size_t>(network.inputs), 0.5);
    const std::vector<double> output = network.activate(input);
    require(output.size() == static_cast<std::size_t>(network.outputs));
    return 0;
}
