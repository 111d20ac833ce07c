#pragma once

#include <filesystem>
#include <span>

// Telling a native executable from anything else that may sit where one is expected: launcher
// scripts, object files, folders, pipes.
namespace kestrelon::codex {

// True when the file at `path` (links followed) is a regular ELF executable or shared object with
// an execute bit set; false in every other case, including every read failure.
bool is_console_executable(const std::filesystem::path& path);

// The Windows form of the check above, over the first bytes of a file: a PE image (not a DLL) for
// the console subsystem. False when the bytes end before the headers do.
bool is_windows_console_image(std::span<const unsigned char> header);

}  // namespace kestrelon::codex
