// The '.mrv' model file: its bytes in memory (toMrvBytes, fromMrvBytes) and
// on disk (Network::save, Network::load).
//
// Layout, all numbers little-endian: int32 size, int32 inputs, int32
// outputs, one recurrent byte; then size float64 biases and size int32
// activation ids, node 0 first; then one 16-byte record per connection
// (int32 from, int32 to, float64 weight), ordered by source then target, up
// to the end of the file.  Doubles are stored as their raw IEEE bytes, so a
// round trip is exact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "genome/activation.hpp"
#include "genome/model_file.hpp"
#include "genome/network.hpp"

namespace morvane {

FileSystemError::FileSystemError(int errorNumber, const std::string& path)
    : std::runtime_error(path + ": " + std::strerror(errorNumber)), errorNumber_(errorNumber), path_(path) {}

namespace {

constexpr std::size_t HEADER_BYTES = 13;
constexpr std::size_t RECORD_BYTES = 16;
// Bytes per node in the bias and activation arrays.
constexpr std::size_t NODE_BYTES = sizeof(double) + sizeof(std::int32_t);

static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "the file stores IEEE binary64");

template <typename T>
void appendLittleEndian(std::string& out, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

template <typename T>
T readLittleEndian(const unsigned char* source) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, source, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

std::string encodeNetwork(const Network& network) {
    std::string bytes;
    if (network.size > 0) {
        const auto nodes = static_cast<std::size_t>(network.size);
        bytes.reserve(HEADER_BYTES + nodes * NODE_BYTES + network.connectionCount() * RECORD_BYTES);
    }
    appendLittleEndian<std::int32_t>(bytes, network.size);
    appendLittleEndian<std::int32_t>(bytes, network.inputs);
    appendLittleEndian<std::int32_t>(bytes, network.outputs);
    appendLittleEndian<std::uint8_t>(bytes, network.recurrent ? 1 : 0);
    if (network.size <= 0) return bytes;

    for (int i = 0; i < network.size; ++i) appendLittleEndian<double>(bytes, network.biases[i]);
    for (int i = 0; i < network.size; ++i) appendLittleEndian<std::int32_t>(bytes, network.activations[i]);
    // A feed-forward network only connects lower to higher nodes, so the
    // part above the diagonal holds all of its connections.
    for (const Edge& edge : network.edges) {
        if (!network.recurrent && edge.to <= edge.from) continue;
        appendLittleEndian<std::int32_t>(bytes, edge.from);
        appendLittleEndian<std::int32_t>(bytes, edge.to);
        appendLittleEndian<double>(bytes, edge.weight);
    }
    return bytes;
}

// The file a save writes.  A regular file is written under a temporary name
// beside its target and renamed over the target only once it is complete,
// so that a failed save never destroys the file it was meant to replace;
// until commit() the temporary file is removed on destruction.  A device or
// pipe (such as /dev/null) is written in place: replacing it would swap the
// device for a regular file.
class OutputFile {
public:
    explicit OutputFile(const std::string& target) : target_(resolveLink(target)), reportedPath_(target) {
        if (isDeviceOrPipe(target_)) {
            inPlace_ = true;
            descriptor_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (descriptor_ < 0) fail();
            return;
        }
        refuseReadOnlyTarget();
        openTemporary();
        keepModeOfReplacedFile();
    }

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    ~OutputFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!inPlace_ && !committed_) ::unlink(temporary_.c_str());
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR) continue;
                fail();
            }
            done += static_cast<std::size_t>(written);
        }
    }

    // Puts the data on disk before the rename, so that a crash cannot leave
    // an empty file under the target's name.
    void commit() {
        if (!inPlace_ && ::fsync(descriptor_) != 0) fail();
        const int descriptor = descriptor_;
        descriptor_ = -1;
        if (::close(descriptor) != 0) fail();
        if (!inPlace_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) fail();
        committed_ = true;
    }

private:
    // Saving through a symbolic link replaces the file it points to, not
    // the link.
    static std::string resolveLink(const std::string& path) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return path;
        std::string result(resolved);
        std::free(resolved);
        return result;
    }

    static bool isDeviceOrPipe(const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    }

    // A rename needs only a writable folder; a file the user may not write
    // must stay as protected as if it were opened for writing.
    void refuseReadOnlyTarget() const {
        if (::access(target_.c_str(), F_OK) == 0 && ::access(target_.c_str(), W_OK) != 0) fail();
    }

    void openTemporary() {
        for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.tmp", randomDeviceSeed());
            temporary_ = target_ + suffix;
            // Mode 0666 lets the umask decide, as for any newly created file.
            descriptor_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor_ < 0 && errno != EEXIST) fail();
        }
        if (descriptor_ < 0) fail();
    }

    // Overwriting a file in place keeps its permissions; the replacement
    // does the same.
    void keepModeOfReplacedFile() {
        struct stat info;
        if (::stat(target_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::fchmod(descriptor_, info.st_mode & 07777);
        }
    }

    [[noreturn]] void fail() const { throw FileSystemError(errno, reportedPath_); }

    std::string target_;
    std::string reportedPath_;
    std::string temporary_;
    int descriptor_ = -1;
    bool inPlace_ = false;
    bool committed_ = false;
};

// Where the reader takes its bytes from: a file, read as it goes so that
// memory grows only with what the file really holds, or a buffer in memory.
// Both name themselves in the reader's messages.
class InputFile {
public:
    explicit InputFile(const std::string& path)
        : path_(path), subject_("The model file '" + path + "'"), file_(std::fopen(path.c_str(), "rb")) {
        if (file_ == nullptr) throw FileSystemError(errno, path);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { std::fclose(file_); }

    // Reads up to `count` bytes; fewer only at the end of the file.
    std::size_t read(unsigned char* target, std::size_t count) {
        const std::size_t got = std::fread(target, 1, count, file_);
        if (got < count && std::ferror(file_)) throw FileSystemError(errno, path_);
        return got;
    }

    const std::string& subject() const { return subject_; }

private:
    std::string path_;
    std::string subject_;
    std::FILE* file_;
};

class InputBuffer {
public:
    InputBuffer(const char* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t read(unsigned char* target, std::size_t count) {
        const std::size_t got = std::min(count, size_ - position_);
        if (got > 0) std::memcpy(target, data_ + position_, got);
        position_ += got;
        return got;
    }

    const std::string& subject() const {
        static const std::string subject = "The model data";
        return subject;
    }

private:
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

template <typename Source>
[[noreturn]] void refuse(const Source& source, const std::string& reason) {
    throw ModelFileError(source.subject() + " " + reason);
}

template <typename Source>
[[noreturn]] void refuseTruncated(const Source& source, const std::string& part) {
    refuse(source, "is truncated: it ends inside " + part + ".");
}

struct Header {
    std::int32_t size;
    std::int32_t inputs;
    std::int32_t outputs;
    bool recurrent;
};

template <typename Source>
Header readHeader(Source& source) {
    unsigned char bytes[HEADER_BYTES];
    if (source.read(bytes, HEADER_BYTES) < HEADER_BYTES) refuseTruncated(source, "the header");
    const Header header{readLittleEndian<std::int32_t>(bytes), readLittleEndian<std::int32_t>(bytes + 4),
                        readLittleEndian<std::int32_t>(bytes + 8), bytes[12] != 0};
    if (header.size < 0 || header.inputs < 0 || header.outputs < 0) {
        refuse(source, "is invalid: it has a negative count (size " + std::to_string(header.size) + ", inputs " +
                           std::to_string(header.inputs) + ", outputs " + std::to_string(header.outputs) + ").");
    }
    const std::int64_t ends = std::int64_t{header.inputs} + header.outputs;
    if (header.size < ends) {
        refuse(source, "is invalid: its size (" + std::to_string(header.size) +
                           ") is smaller than inputs + outputs (" + std::to_string(ends) + ").");
    }
    return header;
}

// Reads `count` values in chunks, so that memory grows only with the bytes
// the source really holds, whatever count its header claims.
template <typename T, typename Source>
std::vector<T> readArray(Source& source, std::int32_t count, const std::string& part) {
    constexpr std::size_t CHUNK = 512;
    unsigned char chunk[CHUNK * sizeof(T)];
    std::vector<T> values;
    auto remaining = static_cast<std::size_t>(count);
    while (remaining > 0) {
        const std::size_t n = std::min(remaining, CHUNK);
        if (source.read(chunk, n * sizeof(T)) < n * sizeof(T)) refuseTruncated(source, part);
        for (std::size_t k = 0; k < n; ++k) values.push_back(readLittleEndian<T>(chunk + k * sizeof(T)));
        remaining -= n;
    }
    return values;
}

template <typename Source>
void checkActivations(const Source& source, const std::vector<std::int32_t>& activations) {
    for (std::size_t i = 0; i < activations.size(); ++i) {
        if (activations[i] >= 0 && activations[i] <= UNKNOWN_ACTIVATION) continue;
        refuse(source, "is invalid: node " + std::to_string(i) + " has the activation id " +
                           std::to_string(activations[i]) + " (expected 0 to " + std::to_string(UNKNOWN_ACTIVATION) +
                           ").");
    }
}

// The same rules that every operation creating connections keeps.
template <typename Source>
void checkRecord(const Source& source, const Network& network, std::size_t index, std::int32_t from,
                 std::int32_t to) {
    const std::string record = "connection record " + std::to_string(index) + " (" + std::to_string(from) +
                               " -> " + std::to_string(to) + ")";
    if (from < 0 || from >= network.size || to < 0 || to >= network.size) {
        refuse(source, "is invalid: " + record + " names a node outside 0 to " + std::to_string(network.size - 1) +
                           ".");
    }
    if (from >= network.firstOutput()) refuse(source, "is invalid: " + record + " starts at an output node.");
    if (to < network.inputs) refuse(source, "is invalid: " + record + " ends at an input node.");
    if (!network.recurrent && from >= to) {
        refuse(source,
               "is invalid: " + record + " does not run from a lower to a higher node in a feed-forward network.");
    }
}

// Records are collected and sorted once: a file in any order costs
// n log n, and a pair given twice keeps its last weight.
template <typename Source>
void readConnections(Source& source, Network& network) {
    unsigned char bytes[RECORD_BYTES];
    std::vector<Edge> records;
    for (std::size_t index = 0;; ++index) {
        const std::size_t got = source.read(bytes, RECORD_BYTES);
        if (got == 0) break;
        if (got < RECORD_BYTES) refuseTruncated(source, "connection record " + std::to_string(index));
        const auto from = readLittleEndian<std::int32_t>(bytes);
        const auto to = readLittleEndian<std::int32_t>(bytes + 4);
        checkRecord(source, network, index, from, to);
        records.push_back({from, to, readLittleEndian<double>(bytes + 8)});
    }
    network.assignEdges(std::move(records));
}

template <typename Source>
Network decodeNetwork(Source& source) {
    const Header header = readHeader(source);
    // The per-node arrays are read in full before the network is built, so
    // a header claiming more nodes than the source holds is refused before
    // the network is built.
    std::vector<double> biases = readArray<double>(source, header.size, "the biases");
    std::vector<std::int32_t> activations = readArray<std::int32_t>(source, header.size, "the activation ids");
    checkActivations(source, activations);

    Network network(header.inputs, header.outputs, header.recurrent, header.size);
    network.biases = std::move(biases);
    network.activations.assign(activations.begin(), activations.end());
    readConnections(source, network);
    return network;
}

}  // namespace

std::string toMrvBytes(const Network& network) { return encodeNetwork(network); }

std::string toStateBytes(const Network& network) {
    const auto zeroBits = [](double value) {
        return std::bit_cast<std::uint64_t>(value) == 0;
    };
    if (std::all_of(network.sums.begin(), network.sums.end(), zeroBits) &&
        std::all_of(network.values.begin(), network.values.end(), zeroBits)) {
        return {};
    }
    std::string bytes;
    bytes.reserve((network.sums.size() + network.values.size()) * sizeof(double));
    for (double sum : network.sums) appendLittleEndian<double>(bytes, sum);
    for (double value : network.values) appendLittleEndian<double>(bytes, value);
    return bytes;
}

void restoreStateBytes(Network& network, const char* data, std::size_t size) {
    const auto nodes = static_cast<std::size_t>(network.size);
    if (size == 0) {
        std::fill(network.sums.begin(), network.sums.end(), 0.0);
        std::fill(network.values.begin(), network.values.end(), 0.0);
        return;
    }
    if (size != 2 * nodes * sizeof(double)) {
        throw ModelFileError("The model state holds " + std::to_string(size) + " bytes; a network of " +
                             std::to_string(nodes) + " nodes needs 0 or " +
                             std::to_string(2 * nodes * sizeof(double)) + ".");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < nodes; ++i) network.sums[i] = readLittleEndian<double>(bytes + i * sizeof(double));
    bytes += nodes * sizeof(double);
    for (std::size_t i = 0; i < nodes; ++i) network.values[i] = readLittleEndian<double>(bytes + i * sizeof(double));
}

Network fromMrvBytes(const char* data, std::size_t size) {
    InputBuffer buffer(data, size);
    return decodeNetwork(buffer);
}

void Network::save(const std::string& path) const {
    const std::string bytes = toMrvBytes(*this);
    OutputFile file(path);
    file.write(bytes);
    file.commit();
}

Network Network::load(const std::string& path) {
    InputFile file(path);
    return decodeNetwork(file);
}

}  // namespace morvane
