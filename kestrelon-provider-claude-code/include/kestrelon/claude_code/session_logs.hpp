#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/platform/date_time.hpp"
#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// Claude Code's folder of session logs in its configuration folder: one folder per working folder,
// one JSONL file per session.
inline constexpr std::string_view kProjectsFolderName = "projects";

// Bounds of one pass over the session logs. Files are read newest first, so the bounds drop the
// oldest history.
inline constexpr std::size_t kMaxSessionFolderDepth = 4;      // folders read below `projects`
inline constexpr std::size_t kMaxListedSessionFiles = 4'000;  // no further folder is opened then
inline constexpr std::size_t kMaxReadSessionFiles = 2'000;
inline constexpr std::uint64_t kMaxSessionFileBytes = 16'777'216;
inline constexpr std::uint64_t kMaxSessionBytes = 134'217'728;

// A session log found by the walk, with what the listing said about it.
struct ListedLogFile {
    std::filesystem::path path;
    platform::UnixTime last_write;
    std::uint64_t size = 0;
};

// Lists the session logs (regular files named "*.jsonl") under `folder`, which lies `depth` levels
// below `projects`, appending them to `files` in listing order. Links are never followed, folders
// deeper than kMaxSessionFolderDepth are not read, and once kMaxListedSessionFiles files are known
// no further folder is opened. `passed_over` names a folder right inside `projects` that is not
// walked. A folder below `projects` that cannot be listed is added to `unreadable` and passed over
// when `unreadable` is given; otherwise, and always for `projects` itself, it fails the whole walk
// with Operation "Could not read Claude sessions: " and the system's text.
usage::ProviderResult<void> walk_claude_sessions(const std::filesystem::path& folder, std::size_t depth,
                                                 std::vector<ListedLogFile>& files,
                                                 const std::optional<std::string>& passed_over = std::nullopt,
                                                 std::vector<std::filesystem::path>* unreadable = nullptr);

// The name Claude Code gives the folder of `projects` that holds the sessions run in
// `working_folder`: every character but an ASCII letter or digit becomes "-".
std::string claude_project_folder_name(const std::filesystem::path& working_folder);

struct SessionScanOptions {
    // The usage probe's working folder. Every probe leaves a session of its own there, which would
    // soon crowd the user's sessions out of the newest files read, so its project folder is passed
    // over.
    std::optional<std::filesystem::path> probe_folder;
    // How many files are read at once; 0 picks a number from the machine's processors. The result
    // is the same for every number.
    std::size_t threads = 0;
};

// What one pass over the session logs found.
struct SessionScan {
    // The days' totals, each message counted once; nothing when no line carried usable usage.
    std::optional<usage::TokenUsage> usage;
    std::uint64_t files_listed = 0;
    std::uint64_t files_read = 0;
    std::uint64_t lines = 0;
    // Lines that are not UTF-8 or not JSON (cut off, damaged): passed over without a warning.
    std::uint64_t unreadable_lines = 0;
    // Lines that gave a message's day and tokens.
    std::uint64_t usage_lines = 0;
    // Folders below `projects` that could not be listed and were passed over.
    std::vector<std::filesystem::path> unreadable_folders;
};

// Reads the newest of the listed files within the bounds above, adding up the tokens of each message
// once per day. Lines repeating a message (Claude Code writes one line per content block, and a
// resumed session copies earlier messages) count once, with the largest tokens seen, the first such
// line in reading order (newest file first, then line by line) winning a tie. A file is read up to
// its listed size at most; one that has gone is passed over, and a read error ends a file. `threads`
// as in SessionScanOptions.
SessionScan read_claude_sessions(std::vector<ListedLogFile> files, std::size_t threads = 0);

// Walks `projects_dir` (passing over the probe's project folder and the folders below it that
// cannot be listed) and reads what it found. Fails only when `projects_dir` cannot be listed.
usage::ProviderResult<SessionScan> scan_claude_sessions(const std::filesystem::path& projects_dir,
                                                        const SessionScanOptions& options = {});

}  // namespace kestrelon::claude_code
