// Errors of the '.mrv' model file.  Network::save and Network::load (see
// network.hpp) report every failure with one of these two exceptions, which
// the Python boundary turns into OSError and ValueError.
#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// The operating system refused to open, read, write or replace a file.
// Carries the errno value and the path so that the Python side can raise
// the matching OSError subclass (FileNotFoundError, PermissionError, ...).
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(int errorNumber, const std::string& path);

    int errorNumber() const noexcept { return errorNumber_; }
    const std::string& path() const noexcept { return path_; }

private:
    int errorNumber_;
    std::string path_;
};

// A file that was read completely but is not a model file this engine could
// have written: cut short, impossible counts, or connections that break the
// network's rules.  Nothing of such a file is loaded.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace morvane
