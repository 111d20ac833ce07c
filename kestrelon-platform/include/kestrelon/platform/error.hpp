#pragma once

#include <expected>
#include <string>

namespace kestrelon::platform {

// What went wrong at the operating-system border, so callers can branch on it.
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    TooLarge,
    InvalidInput,
    TimedOut,
    // The file is no longer the version that was read: another writer changed or replaced it.
    Changed,
    Io,
    Network,
};

struct Error {
    ErrorKind kind;
    std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace kestrelon::platform
