#include "kestrelon/codex_app_server/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrelon/platform/path_list.hpp"
#include "kestrelon/platform/unique_fd.hpp"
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

// SIGKILL ends a child at once unless it is stuck in the kernel; we would rather go on to the next
// candidate than hang on such a child.
constexpr std::chrono::milliseconds kKilledChildWait{5'000};

// Each poll sleeps at least one poll interval, so on a real clock the deadline always comes first.
// The count only matters for a clock that stands still, such as a test's, which must not keep us
// polling a child that never ends.
constexpr int kMostPolls = 2 * static_cast<int>(kCodexCandidateWait / kCodexProbePoll);

// Symbolic links are followed at most this many hops, as the kernel does, so a loop ends.
constexpr int kLinkHops = 40;

// How many of a scanned file's nearest ancestor folders may show that it is a shipped binary.
constexpr int kAncestorsInspected = 5;

constexpr std::array<std::string_view, 2> kPlatformPackages{"codex-linux-x64", "codex-linux-arm64"};
constexpr std::array<std::string_view, 2> kVendorFiles{"bin/codex", "codex/codex"};

// The attempt texts are shown to users and read by support as they are; this one keeps the product's
// wording on every platform.
constexpr std::string_view kNotExecutableText = "not a readable Windows console executable";
constexpr std::string_view kTimedOutText = "--version timed out (maximum 3 seconds per candidate)";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::uint16_t read_le16(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read_le32(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The ELF identification and e_type field: what tells an executable (or a position-independent
// executable, which has the shared-object type) from an object file or a core dump.
constexpr std::size_t kElfHeaderBytes = 18;

bool is_elf_executable_image(std::span<const unsigned char> header) {
    if (header.size() < kElfHeaderBytes)
        return false;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return false;
    const unsigned char elf_class = header[4];
    const unsigned char data = header[5];
    if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2))
        return false;
    const unsigned type = data == 1 ? (header[16] | (header[17] << 8)) : ((header[16] << 8) | header[17]);
    constexpr unsigned kExecutable = 2;
    constexpr unsigned kSharedObject = 3;
    return type == kExecutable || type == kSharedObject;
}

// Reads exactly `buffer.size()` bytes at `offset`; a short read is a failure.
bool read_exact_at(int fd, std::span<unsigned char> buffer, off_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t count =
            ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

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
        if (ascii_iequals(name, "bin") || ascii_iequals(name, "vendor") || ascii_iequals(name, "resources"))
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
        } else if (ascii_iequals(entry.filename().string(), "codex") && has_binary_folder_ancestor(entry) &&
                   is_console_executable(entry)) {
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
std::optional<fs::path> npm_global_prefix(const Environment& environment, ProcessRunner& runner,
                                          const std::vector<fs::path>& path_folders) {
    const auto npm = std::find_if(path_folders.begin(), path_folders.end(),
                                  [](const fs::path& folder) { return has_execute_bit(folder / "npm"); });
    if (npm == path_folders.end())
        return std::nullopt;

    platform::ProcessSpec command;
    command.program = *npm / "npm";
    command.arguments = {"prefix", "-g"};
    command.stdout_mode = platform::StreamMode::Pipe;
    command.environment = environment.variables();
    command.working_directory = fs::path("/");
    platform::RunOptions options;
    options.deadline = kNpmPrefixDeadline;
    options.output_cap = kNpmPrefixOutputCap;
    const auto output = runner.run(command, options);
    if (!output || output->timed_out || output->status.code != 0)
        return std::nullopt;

    std::string_view text = output->stdout_text;
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return absolute_folder(text);
}

// Ends a child that overran or could not be watched and waits for it, for a bounded time.
void end_child(platform::ChildProcess& child) {
    child.kill();
    (void)child.wait_for(kKilledChildWait);
}

std::optional<std::string> exit_status_error(const platform::ExitStatus& status) {
    if (status.code) {
        if (*status.code == 0)
            return std::nullopt;
        return "--version failed: " + exit_code_text(static_cast<std::uint32_t>(*status.code));
    }
    if (status.signal)
        return "--version failed: signal: " + std::to_string(*status.signal);
    return std::string("--version failed: unknown exit status");
}

// Runs one candidate with "--version" and judges its exit code. Nothing means the candidate is
// chosen; otherwise the text says why it was not.
std::optional<std::string> check_candidate(const fs::path& path, const Environment& environment,
                                           ProcessRunner& runner, const platform::Clock& clock,
                                           const ProbeSleep& sleep,
                                           std::chrono::steady_clock::time_point overall_deadline) {
    if (!is_console_executable(path))
        return std::string(kNotExecutableText);

    platform::ProcessSpec command;
    command.program = path;
    command.arguments = {"--version"};
    command.environment = environment.variables();
    auto spawned = runner.spawn(command);
    if (!spawned)
        return "could not execute --version: " + spawned.error().message;
    auto& child = **spawned;

    const auto deadline = std::min(clock.monotonic_now() + kCodexCandidateWait, overall_deadline);
    for (int poll = 0;; ++poll) {
        auto status = child.try_wait();
        if (!status) {
            end_child(child);
            return "could not wait for --version: " + status.error().message;
        }
        if (*status)
            return exit_status_error(**status);
        if (clock.monotonic_now() >= deadline || poll >= kMostPolls) {
            end_child(child);
            return std::string(kTimedOutText);
        }
        if (sleep)
            sleep(kCodexProbePoll);
        else
            std::this_thread::sleep_for(kCodexProbePoll);
    }
}

// The one process-wide state of discovery. Its lock is held only while the record is copied or
// replaced, never while candidates are found or run.
struct DiscoveryStore {
    std::mutex mutex;
    nlohmann::json record = nlohmann::json::object({{"state", "not_checked"}});
};

DiscoveryStore& discovery_store() {
    static DiscoveryStore store;
    return store;
}

void store_codex_discovery(const std::optional<fs::path>& chosen, nlohmann::json attempts) {
    nlohmann::json record = nlohmann::json::object();
    record["binary"] = chosen ? nlohmann::json(candidate_path_text(*chosen)) : nlohmann::json(nullptr);
    record["state"] = chosen ? "found" : (attempts.empty() ? "not_found" : "probe_failed");
    record["attempts"] = std::move(attempts);
    auto& store = discovery_store();
    std::lock_guard lock(store.mutex);
    store.record = std::move(record);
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

std::string exit_code_text(std::uint32_t code) {
    if ((code & 0x8000'0000u) == 0)
        return "exit code: " + std::to_string(code);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t rest = code; rest != 0; rest >>= 4)
        hex.insert(hex.begin(), kDigits[rest & 0xf]);
    return "exit code: 0x" + hex;
}

std::string candidate_path_text(const fs::path& path) {
    return platform::utf8::repair(path.native());
}

bool is_console_executable(const fs::path& path) {
    if (path.empty())
        return false;
    // O_NONBLOCK keeps a FIFO that was put in the file's place from blocking the open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) || (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return false;
    std::array<unsigned char, kElfHeaderBytes> header{};
    if (!read_exact_at(fd.get(), header, 0))
        return false;
    return is_elf_executable_image(header);
}

bool is_windows_console_image(std::span<const unsigned char> header) {
    constexpr std::size_t kDosHeaderBytes = 64;
    constexpr std::size_t kPeHeaderBytes = 24;
    constexpr std::size_t kOptionalHeaderBytes = 70;
    if (header.size() < kDosHeaderBytes || header[0] != 'M' || header[1] != 'Z')
        return false;
    const std::uint64_t pe_offset = read_le32(header, 60);
    if (pe_offset < kDosHeaderBytes || pe_offset + kPeHeaderBytes + kOptionalHeaderBytes > header.size())
        return false;
    const auto pe = header.subspan(static_cast<std::size_t>(pe_offset));
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return false;
    constexpr std::uint16_t kExecutableImage = 0x0002;
    constexpr std::uint16_t kDll = 0x2000;
    const auto characteristics = read_le16(pe, 22);
    if (read_le16(pe, 20) < kOptionalHeaderBytes || (characteristics & kExecutableImage) == 0 ||
        (characteristics & kDll) != 0)
        return false;
    const auto optional = pe.subspan(kPeHeaderBytes);
    const auto magic = read_le16(optional, 0);
    constexpr std::uint16_t kConsoleSubsystem = 3;
    return (magic == 0x10b || magic == 0x20b) && read_le16(optional, 68) == kConsoleSubsystem;
}

std::vector<CodexCandidate> discover_codex_candidates(const Environment& environment, ProcessRunner& runner,
                                                      const DiscoveryPlaces& places) {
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
    if (auto prefix = npm_global_prefix(environment, runner, path_folders))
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

std::optional<CodexCandidate> probe_codex_candidates(const Environment& environment, ProcessRunner& runner,
                                                     const platform::Clock& clock,
                                                     const ProbeOptions& options) {
    const auto candidates = discover_codex_candidates(environment, runner, options.places);
    std::chrono::steady_clock::duration remaining = kCodexProbeBudget;
    nlohmann::json attempts = nlohmann::json::array();
    for (const auto& candidate : candidates) {
        const auto start = clock.monotonic_now();
        auto error =
            check_candidate(candidate.path, environment, runner, clock, options.sleep, start + remaining);
        if (attempts.size() < kCodexAttemptsKept) {
            attempts.push_back(nlohmann::json::object({
                {"path", candidate_path_text(candidate.path)},
                {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
            }));
        }
        if (!error) {
            store_codex_discovery(candidate.path, std::move(attempts));
            return candidate;
        }
        const auto now = clock.monotonic_now();
        const auto spent = now > start ? now - start : std::chrono::steady_clock::duration::zero();
        if (spent >= remaining)
            break;
        remaining -= spent;
    }
    store_codex_discovery(std::nullopt, std::move(attempts));
    return std::nullopt;
}

nlohmann::json codex_discovery_state() {
    auto& store = discovery_store();
    std::lock_guard lock(store.mutex);
    return store.record;
}

}  // namespace kestrelon::codex
