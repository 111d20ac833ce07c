#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/platform/date_time.hpp"
#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/shared_read_file.hpp"

namespace kestrelon::platform {

// One entry met by the walk that is not a folder of its own: a file, a symbolic link (to anything)
// or another kind of node.
struct WalkedEntry {
    std::filesystem::path path;
    // Folders between the root and the entry: 0 for an entry right inside the root.
    std::size_t depth = 0;
    // When the entry (through its links) was last written.
    UnixTime last_write;
    // Identity and size of what the entry leads to, as the walk found them.
    FileState state;
};

// Walks the folder tree under `root`, reading folders down to `max_depth` (the root is depth 0) and
// calling `visit` for every other entry, in the order the system lists them. Links to folders are
// visited as entries, never followed, so a link cannot lead the walk in a circle. An entry whose
// metadata cannot be read (a dangling link, an entry removed meanwhile) is left out. `visit` is
// handed each entry to keep, so a caller can take its path without copying it.
//
// A root that does not exist or is not a folder (after following links) is no error: it simply
// holds nothing. A root whose list cannot be read fails the walk. A folder below it that cannot be
// listed (or whose list breaks off) is passed over and named in the answer, so one folder closed to
// us costs its own files only and the caller can say which folder that was.
Result<std::vector<std::filesystem::path>> walk_directory(const std::filesystem::path& root,
                                                          std::size_t max_depth,
                                                          const std::function<void(WalkedEntry&&)>& visit);

// The one warning for folders a walk passed over, naming the first of them ("Passed over 2 folders
// that cannot be listed: /a/b and 1 more"); nothing when there are none.
std::optional<std::string> unlisted_folders_warning(const std::vector<std::filesystem::path>& folders);

}  // namespace kestrelon::platform
