#include "kestrelon/codex_app_server/candidate_list.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "kestrelon/codex_app_server/executable_image.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/path_list.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::codex {
namespace {

namespace fs = std::filesystem;
using platform::Environment;
using platform::ProcessRunner;

// "npm prefix -g" normally answers in well under a second; a slow or broken npm only costs us
// that one prefix.
constexpr std::chrono::milliseconds kNpmPrefixDeadline{3'000};
constexpr std::size_t kNpmPrefixOutputCap = 64 * 1024;

// Symbolic links are followed at most this many hops, as the kernel does, so a loop ends.
constexpr int kLinkHops = 40;

// How many of a scanned file's nearest ancestor folders may show that it is a shipped binary.
constexpr int kAncestorsInspected = 5;

constexpr std::array<std::string_view, 2> kPlatformPackages{"codex-linux-x64", "codex-linux-arm64"};
constexpr std::array<std::string_view, 2> kVendorFiles{"bin/codex", "codex/codex"};

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_folder_path(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Discovery looks only at absolute folders: an empty or relative entry would make the names below
// it relative to whatever folder we happen to run in, and a program found there must never run.
std::optional<fs::path> absolute_folder(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    fs::path folder(text);
    if (!folder.is_absolute())
        return std::nullopt;
    return folder;
}

std::vector<fs::path> absolute_path_folders(const Environment& environment) {
    std::vector<fs::path> folders;
    const auto value = environment.get("PATH");
    if (!value)
        return folders;
    for (const auto& entry : platform::split_path_list(*value)) {
        if (auto folder = absolute_folder(entry))
            folders.push_back(std::move(*folder));
    }
    return folders;
}

// HOME when it is set, even to the empty text, else USERPROFILE.
std::optional<fs::path> home_folder(const Environment& environment) {
    auto home = environment.get("HOME");
    if (!home)
        home = environment.get("USERPROFILE");
    if (!home)
        return std::nullopt;
    return absolute_folder(*home);
}

std::vector<std::string> sorted_subfolder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return names;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        if (is_folder_path(it->path()))
            names.push_back(it->path().filename().string());
    }
    // Directory listings come in no particular order; sorting keeps the choice between two
    // target triples the same from one run to the next.
    std::sort(names.begin(), names.end());
    return names;
}

// The native executable that an npm installation keeps in a platform package, nested in the main
// package or installed beside it, under vendor/<target triple>/.
std::optional<fs::path> find_vendor_codex_in_node_modules(const fs::path& node_modules) {
    for (const auto package : kPlatformPackages) {
        const std::array<fs::path, 2> roots{
            node_modules / "@openai" / "codex" / "node_modules" / "@openai" / package,
            node_modules / "@openai" / package,
        };
        for (const auto& root : roots) {
            const auto vendor = root / "vendor";
            for (const auto& triple : sorted_subfolder_names(vendor)) {
                for (const auto file : kVendorFiles) {
                    auto candidate = vendor / triple / file;
                    if (is_console_executable(candidate))
                        return candidate;
                }
            }
        }
    }
    return std::nullopt;
}

// A global install keeps its packages under <prefix>/lib/node_modules, an install with --prefix
// under <prefix>/node_modules.
std::optional<fs::path> find_npm_vendor_codex(const fs::path& prefix) {
    for (const auto& node_modules : {prefix / "lib" / "node_modules", prefix / "node_modules"}) {
        if (auto found = find_vendor_codex_in_node_modules(node_modules))
            return found;
    }
    return std::nullopt;
}

// Follows the links of the launcher itself but keeps the folders above it as they were written,
// so that the native executable found from a PATH entry is spelled as the one found from its npm
// prefix and the two are listed once.
fs::path follow_links_lexically(fs::path path) {
    for (int hop = 0; hop < kLinkHops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(path, error))
            break;
        auto target = fs::read_symlink(path, error);
        if (error)
            break;
        path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
    }
    return path;
}

std::optional<fs::path> enclosing_codex_package(const fs::path& file) {
    for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (folder.filename() == "codex" && folder.parent_path().filename() == "@openai")
            return folder;
        if (folder == folder.parent_path())
            break;
    }
    return std::nullopt;
}

// An npm launcher (bin/codex.js of @openai/codex, usually reached through a symbolic link) is a
// script: it is never a candidate, but its package tells where the native executable lies.
std::optional<fs::path> find_codex_from_launcher(const fs::path& launcher) {
    std::vector<fs::path> spellings{follow_links_lexically(launcher)};
    std::error_code error;
    auto real = fs::canonical(launcher, error);
    if (!error)
        spellings.push_back(std::move(real));
    for (const auto& spelling : spellings) {
        const auto package = enclosing_codex_package(spelling);
        if (!package)
            continue;
        if (auto found = find_vendor_codex_in_node_modules(package->parent_path().parent_path()))
            return found;
    }
    return std::nullopt;
}

// A named file in a PATH folder or CODEX_BINARY: the file itself when it is an executable, else
// the native executable its npm package carries when it is a launcher script.
void add_executable_or_launcher_target(std::vector<CodexCandidate>& list, const fs::path& file) {
    if (is_console_executable(file)) {
        push_unique_candidate(list, file);
        return;
    }
    if (!is_file(file))
        return;
    if (auto native = find_codex_from_launcher(file))
        push_unique_candidate(list, *native);
}

bool has_binary_folder_ancestor(const fs::path& file) {
    auto folder = file.parent_path();
    for (int level = 0; level < kAncestorsInspected && !folder.empty(); ++level) {
        const auto name = folder.filename().string();
        if (platform::ascii::iequals(name, "bin") || platform::ascii::iequals(name, "vendor") ||
            platform::ascii::iequals(name, "resources"))
            return true;
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return false;
}

void scan_codex_folder(const fs::path& folder, int depth, std::vector<CodexCandidate>& list) {
    if (depth <= 0 || list.size() >= kCodexScanListLimit)
        return;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return;
        const auto entry = it->path();
        if (is_folder_path(entry)) {
            scan_codex_folder(entry, depth - 1, list);
        } else if (platform::ascii::iequals(entry.filename().string(), "codex") &&
                   has_binary_folder_ancestor(entry) && is_console_executable(entry)) {
            push_unique_candidate(list, entry);
        }
        if (list.size() >= kCodexScanListLimit)
            return;
    }
}

bool has_execute_bit(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status))
        return false;
    constexpr auto kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & kAnyExecute) != fs::perms::none;
}

// Asks npm where its global prefix is. npm is taken only from an absolute PATH folder and runs in
// the root folder, so that neither a program nor an .npmrc in our current folder can steer it.
std::optional<std::optional<fs::path>> ask_npm_global_prefix(const fs::path& npm,
                                                             const Environment& environment,
                                                             ProcessRunner& runner) {
    platform::ProcessSpec command;
    command.program = npm;
    command.arguments = {"prefix", "-g"};
    command.stdout_mode = platform::StreamMode::Pipe;
    command.environment = environment.variables();
    command.working_directory = fs::path("/");
    platform::RunOptions options;
    options.deadline = kNpmPrefixDeadline;
    options.output_cap = kNpmPrefixOutputCap;
    const auto output = runner.run(command, options);
    if (!output || output->timed_out)
        return std::nullopt;
    if (output->status.code != 0)
        return std::optional<fs::path>();
    std::string_view text = output->stdout_text;
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return absolute_folder(text);
}

std::optional<fs::path> npm_global_prefix(const Environment& environment, ProcessRunner& runner,
                                          const std::vector<fs::path>& path_folders, NpmPrefixCache* cache) {
    const auto folder = std::find_if(path_folders.begin(), path_folders.end(),
                                     [](const fs::path& entry) { return has_execute_bit(entry / "npm"); });
    if (folder == path_folders.end())
        return std::nullopt;
    const fs::path npm = *folder / "npm";
    const auto ask = [&] { return ask_npm_global_prefix(npm, environment, runner); };
    if (cache != nullptr)
        return cache->answer(npm, environment.variables(), ask);
    auto answered = ask();
    return answered ? std::move(*answered) : std::nullopt;
}

}  // namespace

bool same_codex_path(const fs::path& a, const fs::path& b) {
    const auto components = [](const fs::path& path) {
        std::vector<std::string_view> parts;
        std::string_view text = path.native();
        const bool absolute = text.starts_with('/');
        while (!text.empty()) {
            const auto slash = text.find('/');
            const auto part = text.substr(0, slash);
            // A leading "." of a relative path stays: "./codex" names a file in the current folder.
            if (!part.empty() && (part != "." || (!absolute && parts.empty())))
                parts.push_back(part);
            if (slash == std::string_view::npos)
                break;
            text.remove_prefix(slash + 1);
        }
        return std::pair{absolute, parts};
    };
    return components(a) == components(b);
}

void push_unique_candidate(std::vector<CodexCandidate>& list, const fs::path& path) {
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const CodexCandidate& c) { return same_codex_path(c.path, path); });
    if (!known)
        list.push_back(CodexCandidate{path});
}

std::string candidate_path_text(const fs::path& path) {
    return platform::utf8::repair(path.native());
}

std::optional<fs::path> NpmPrefixCache::answer(const fs::path& npm,
                                               const std::map<std::string, std::string>& environment,
                                               const Ask& ask) {
    std::lock_guard lock(mutex_);
    if (answer_ && answer_->npm == npm && answer_->environment == environment)
        return answer_->prefix;
    auto answered = ask();
    if (!answered)
        return std::nullopt;
    answer_ = Answer{npm, environment, *answered};
    return std::move(*answered);
}

NpmPrefixCache& process_npm_prefix_cache() {
    static NpmPrefixCache cache;
    return cache;
}

std::vector<CodexCandidate> discover_codex_candidates(const Environment& environment, ProcessRunner& runner,
                                                      const DiscoveryPlaces& places,
                                                      NpmPrefixCache* npm_prefix) {
    std::vector<CodexCandidate> explicit_list;
    if (const auto binary = environment.get_non_empty("CODEX_BINARY")) {
        if (const auto file = absolute_folder(*binary))
            add_executable_or_launcher_target(explicit_list, *file);
    }

    std::vector<CodexCandidate> discovered;
    const auto path_folders = absolute_path_folders(environment);
    for (const auto& folder : path_folders)
        add_executable_or_launcher_target(discovered, folder / "codex");

    const auto home = home_folder(environment);
    if (home) {
        const auto packages = *home / ".codex" / "packages";
        const auto current = packages / "standalone" / "current" / "bin" / "codex";
        if (is_console_executable(current))
            push_unique_candidate(discovered, current);
        scan_codex_folder(packages, kCodexScanDepth, discovered);
    }

    std::vector<fs::path> prefixes;
    if (auto prefix = npm_global_prefix(environment, runner, path_folders, npm_prefix))
        prefixes.push_back(std::move(*prefix));
    if (home)
        prefixes.push_back(*home / ".npm-global");
    for (const auto& prefix : places.system_npm_prefixes) {
        if (prefix.is_absolute())
            prefixes.push_back(prefix);
    }
    for (const auto& prefix : prefixes) {
        if (auto found = find_npm_vendor_codex(prefix))
            push_unique_candidate(discovered, *found);
    }

    for (const auto& candidate : discovered)
        push_unique_candidate(explicit_list, candidate.path);
    return explicit_list;
}

}  // namespace kestrelon::codex
