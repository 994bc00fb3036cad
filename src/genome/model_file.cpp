// The '.mrv' model file: its bytes in memory (toMrvBytes, fromMrvBytes) and
// on disk (Network::save, Network::load).
//
// Layout, all numbers little-endian: int32 size, int32 inputs, int32
// outputs, one recurrent byte; then size float64 biases and size int32
// activation ids, node 0 first; then one 16-byte record per connection
// (int32 from, int32 to, float64 weight), ordered by source then target, up
// to the end of the file.  Doubles are stored as their raw IEEE bytes, so a
// round trip is exact.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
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

// Runs a system call again when a signal interrupted it, unless
// `keepGoing` says to stop; returns its result otherwise.
template <typename Call>
auto retryInterrupted(const KeepGoing& keepGoing, Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if (keepGoing && !keepGoing()) throw FileAccessInterrupted();
    }
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A save's temporary file is named after its target: "<target>.<8 hex
// digits>.tmp".  Only names of this form are ever cleaned up.
constexpr std::size_t TEMPORARY_DIGITS = 8;
constexpr char TEMPORARY_SUFFIX[] = ".tmp";

std::string temporaryNameFor(const std::string& target) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%s", randomDeviceSeed(), TEMPORARY_SUFFIX);
    return target + suffix;
}

bool isTemporaryNameOf(const std::string& name, const std::string& targetName) {
    const std::size_t suffixLength = sizeof TEMPORARY_SUFFIX - 1;
    if (name.size() != targetName.size() + 1 + TEMPORARY_DIGITS + suffixLength) return false;
    if (name.compare(0, targetName.size(), targetName) != 0 || name[targetName.size()] != '.') return false;
    const std::size_t digits = targetName.size() + 1;
    for (std::size_t i = digits; i < digits + TEMPORARY_DIGITS; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return name.compare(digits + TEMPORARY_DIGITS, suffixLength, TEMPORARY_SUFFIX) == 0;
}

// The file a save writes.  A regular file is written as a new file beside
// its target and renamed over the target only once it is complete, so that
// a failed or killed save never destroys the file it was meant to replace.
// Where the system allows it, the new file has no name until it is complete
// (O_TMPFILE): a save killed before then leaves nothing behind.  Elsewhere
// it has a temporary name from the start; the temporary file is locked
// while its save lives, so that a later save of the same target can tell
// one abandoned by a killed process and remove it.  A device or pipe (such
// as /dev/null) is written in place: replacing it would swap the device for
// a regular file.
class OutputFile {
public:
    OutputFile(const std::string& path, KeepGoing keepGoing)
        : reportedPath_(path), keepGoing_(std::move(keepGoing)) {
        // Opened by the path given, since the links in /proc (such as
        // /dev/stdout) name a pipe by text that is no path.
        if (isDeviceOrPipe(path)) {
            inPlace_ = true;
            descriptor_ = retryInterrupted(keepGoing_, [&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
            if (descriptor_ < 0) fail();
            return;
        }
        target_ = finalTarget(path);
        refuseReadOnlyTarget();
        folder_ = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!openUnnamed()) openTemporary();
        keepModeOfReplacedFile();
    }

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    ~OutputFile() {
        if (!inPlace_ && !committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
        if (descriptor_ >= 0) ::close(descriptor_);
        if (folder_ >= 0) ::close(folder_);
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = retryInterrupted(
                keepGoing_, [&] { return ::write(descriptor_, bytes.data() + done, bytes.size() - done); });
            if (written < 0) fail();
            done += static_cast<std::size_t>(written);
        }
    }

    // Puts the data on disk before the rename, so that a crash cannot leave
    // an empty file under the target's name.  The file stays open, and so
    // locked, until it has its final name.
    void commit() {
        if (!inPlace_) {
            if (retryInterrupted(keepGoing_, [&] { return ::fsync(descriptor_); }) != 0) fail();
            if (temporary_.empty()) nameUnnamed();
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail();
        }
        committed_ = true;
        const int descriptor = descriptor_;
        descriptor_ = -1;
        if (::close(descriptor) != 0) fail();
        if (!inPlace_) removeAbandonedTemporaries();
    }

private:
    // Linux's limit on symbolic links followed in one path.
    static constexpr int MAX_LINK_HOPS = 40;

    // Writing through a symbolic link writes the file at the end of its
    // chain, which is created when it does not exist yet, as open(path,
    // "wb") does; the links stay as they are.
    std::string finalTarget(const std::string& path) const {
        std::string current = path;
        for (int hops = 0;; ++hops) {
            struct stat info;
            if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
            if (hops == MAX_LINK_HOPS) {
                errno = ELOOP;
                fail();
            }
            const std::string link = readLink(current);
            current = !link.empty() && link[0] == '/' ? link : folderOf(current) + "/" + link;
        }
    }

    std::string readLink(const std::string& path) const {
        std::vector<char> buffer(256);
        for (;;) {
            const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
            if (length < 0) fail();
            if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
            buffer.resize(buffer.size() * 2);
        }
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

    // False where the system or the file system has no unnamed files.
    bool openUnnamed() {
#ifdef O_TMPFILE
        // Mode 0666 lets the umask decide, as for any newly created file.
        descriptor_ = retryInterrupted(
            keepGoing_, [&] { return ::open(folderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
        if (descriptor_ >= 0) {
            lock(descriptor_, LOCK_EX);
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail();
#endif
        return false;
    }

    // The unnamed file gets a temporary name first: a link cannot replace
    // an existing file, a rename can.
    void nameUnnamed() {
#ifdef O_TMPFILE
        const std::string descriptorPath = "/proc/self/fd/" + std::to_string(descriptor_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = temporaryNameFor(target_);
            int linked = ::linkat(AT_FDCWD, descriptorPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            // Without /proc, the descriptor itself (which needs privileges).
            if (linked != 0 && errno == ENOENT) {
                linked = ::linkat(descriptor_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            }
            if (linked == 0) {
                temporary_ = name;
                return;
            }
            if (errno != EEXIST) fail();
        }
#endif
        errno = EEXIST;
        fail();
    }

    // Creating the file and locking it happen under a shared lock of the
    // folder, which the cleanup takes exclusively: it never sees a fresh
    // temporary file before its lock.
    void openTemporary() {
        if (folder_ >= 0) lock(folder_, LOCK_SH);
        for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
            const std::string name = temporaryNameFor(target_);
            descriptor_ = retryInterrupted(keepGoing_, [&] {
                return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            });
            if (descriptor_ >= 0) temporary_ = name;
            if (descriptor_ < 0 && errno != EEXIST) break;
        }
        const int error = errno;
        if (descriptor_ >= 0) lock(descriptor_, LOCK_EX);
        if (folder_ >= 0) ::flock(folder_, LOCK_UN);
        errno = error;
        if (descriptor_ < 0) fail();
    }

    void lock(int descriptor, int operation) const {
        if (retryInterrupted(keepGoing_, [&] { return ::flock(descriptor, operation); }) != 0) fail();
    }

    // Temporary files of this target left by a save that was killed: they
    // are no longer locked.  Best effort; never fails the save that found
    // them.
    void removeAbandonedTemporaries() const {
        if (folder_ < 0 || ::flock(folder_, LOCK_EX | LOCK_NB) != 0) return;
        const int listing = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (entries == nullptr && listing >= 0) ::close(listing);
        if (entries != nullptr) {
            const std::string targetName = nameOf(target_);
            while (const dirent* entry = ::readdir(entries)) {
                if (isTemporaryNameOf(entry->d_name, targetName)) removeIfAbandoned(entry->d_name);
            }
            ::closedir(entries);
        }
        ::flock(folder_, LOCK_UN);
    }

    void removeIfAbandoned(const char* name) const {
        const int descriptor = ::openat(folder_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) return;
        struct stat opened;
        struct stat named;
        if (::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder_, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            ::unlinkat(folder_, name, 0);
        }
        ::close(descriptor);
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

    std::string reportedPath_;
    KeepGoing keepGoing_;
    std::string target_;
    std::string temporary_;
    int descriptor_ = -1;
    int folder_ = -1;
    bool inPlace_ = false;
    bool committed_ = false;
};

// Where the reader takes its bytes from: a file, read as it goes so that
// memory grows only with what the file really holds, or a buffer in memory.
// Both name themselves in the reader's messages.
class InputFile {
public:
    InputFile(const std::string& path, KeepGoing keepGoing)
        : path_(path), subject_("The model file '" + path + "'"), keepGoing_(std::move(keepGoing)) {
        const int descriptor =
            retryInterrupted(keepGoing_, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
        if (descriptor < 0) throw FileSystemError(errno, path);
        file_ = ::fdopen(descriptor, "rb");
        if (file_ == nullptr) {
            const int error = errno;
            ::close(descriptor);
            throw FileSystemError(error, path);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { std::fclose(file_); }

    // Reads up to `count` bytes; fewer only at the end of the file.
    std::size_t read(unsigned char* target, std::size_t count) {
        std::size_t got = 0;
        for (;;) {
            got += std::fread(target + got, 1, count - got, file_);
            if (got == count || !std::ferror(file_)) return got;
            if (errno != EINTR) throw FileSystemError(errno, path_);
            std::clearerr(file_);
            if (keepGoing_ && !keepGoing_()) throw FileAccessInterrupted();
        }
    }

    const std::string& subject() const { return subject_; }

private:
    std::string path_;
    std::string subject_;
    KeepGoing keepGoing_;
    std::FILE* file_ = nullptr;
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

void writeMrvFile(const std::string& path, const std::string& bytes, const KeepGoing& keepGoing) {
    OutputFile file(path, keepGoing);
    file.write(bytes);
    file.commit();
}

Network readMrvFile(const std::string& path, const KeepGoing& keepGoing) {
    InputFile file(path, keepGoing);
    return decodeNetwork(file);
}

void Network::save(const std::string& path) const { writeMrvFile(path, toMrvBytes(*this)); }

Network Network::load(const std::string& path) { return readMrvFile(path); }

}  // namespace morvane
