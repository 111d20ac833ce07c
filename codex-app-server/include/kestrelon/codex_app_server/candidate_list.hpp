#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

// The places where a native Codex executable may be installed, gathered into one ordered list of
// candidates.
namespace kestrelon::codex {

// One possible Codex executable: a path and nothing else, not even where it was found.
struct CodexCandidate {
    std::filesystem::path path;
    bool operator==(const CodexCandidate&) const = default;
};

// Places that do not come from the environment. The npm prefixes of the system are fixed on a real
// machine; tests replace them so that a Codex installed on the test machine stays out of the way.
struct DiscoveryPlaces {
    std::vector<std::filesystem::path> system_npm_prefixes{"/usr/local", "/usr"};
};

// What "npm prefix -g" answered, kept so that npm runs once per process rather than on every
// discovery: npm takes the better part of a second to start, and its global prefix does not move
// under a running program. An answer is kept for the npm executable and the environment it ran
// with; an npm that could not be started or timed out is asked again next time. Safe to use from
// several threads: a caller that finds no answer kept asks npm while the others wait for that one
// answer, so two discoveries running together never start npm twice.
class NpmPrefixCache {
public:
    // What `ask` reports: the prefix npm gave (nothing when its answer was no usable folder), or
    // nothing at all when npm could not be started or timed out.
    using Ask = std::function<std::optional<std::optional<std::filesystem::path>>()>;

    // The kept answer of this npm under this environment, else the one `ask` gives, kept when
    // there is one.
    std::optional<std::filesystem::path> answer(const std::filesystem::path& npm,
                                                const std::map<std::string, std::string>& environment,
                                                const Ask& ask);

private:
    struct Answer {
        std::filesystem::path npm;
        std::map<std::string, std::string> environment;
        std::optional<std::filesystem::path> prefix;
    };

    std::mutex mutex_;
    std::optional<Answer> answer_;
};

// The process's one kept npm answer, which every discovery of the desktop's engine shares.
NpmPrefixCache& process_npm_prefix_cache();

// How deep the standalone packages are scanned, and how many paths the scan lists at most.
inline constexpr int kCodexScanDepth = 7;
inline constexpr std::size_t kCodexScanListLimit = 64;

inline constexpr std::string_view kCodexNotFoundMessage =
    "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart Kestrelon, or set "
    "CODEX_BINARY to the native codex executable.";

// Lists the possible Codex executables, in order and without duplicates: CODEX_BINARY, the PATH
// folders, the standalone package under ~/.codex/packages, then the npm prefixes ("npm prefix -g",
// ~/.npm-global and the system prefixes). npm launcher scripts are never candidates; the native
// executable of their package is. Only absolute folders are looked at. Never fails; the only program
// it may start is "npm prefix -g", through `runner`, and not when `npm_prefix` holds its answer.
std::vector<CodexCandidate> discover_codex_candidates(const platform::Environment& environment,
                                                      platform::ProcessRunner& runner,
                                                      const DiscoveryPlaces& places = {},
                                                      NpmPrefixCache* npm_prefix = nullptr);

// Whether two paths name the same candidate: same components, compared byte for byte, ignoring
// repeated and trailing separators and "." components.
bool same_codex_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless an equal one (by same_codex_path) is in the list already.
void push_unique_candidate(std::vector<CodexCandidate>& list, const std::filesystem::path& path);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string candidate_path_text(const std::filesystem::path& path);

}  // namespace kestrelon::codex
