#include "kestrelon/claude_code/session_logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "kestrelon/claude_code/local_token_history.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "session_log_reader.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;

namespace {

// Reading more files at once stops paying off well before the machine's processors run out: the
// disk, the page cache and the merge are shared.
constexpr std::size_t kMaxReadThreads = 4;

// Claude Code shortens a project folder's name to this many characters and appends "-" and a hash
// of the whole path.
constexpr std::size_t kMaxProjectFolderNameLength = 200;

usage::ProviderError walk_error(int error) {
    return usage::ProviderError{usage::ProviderErrorKind::Operation,
                                "Could not read Claude sessions: " + platform::system_error_text(error)};
}

class Listing {
public:
    explicit Listing(DIR* handle) : handle_(handle) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (handle_ != nullptr)
            ::closedir(handle_);
    }
    DIR* get() const { return handle_; }

private:
    DIR* handle_;
};

// The extension is the text after the last dot; a name whose only dot is its first character has
// none.
bool is_session_log_name(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

bool is_passed_over(std::string_view name, const std::optional<std::string>& passed_over) {
    if (!passed_over)
        return false;
    if (name == *passed_over)
        return true;
    // A long name was shortened; the hash behind it is Claude Code's own, so the shortened part and
    // the "-" after it identify the folder.
    const std::string_view wanted(*passed_over);
    return wanted.size() > kMaxProjectFolderNameLength && name.size() > kMaxProjectFolderNameLength + 1 &&
           name.substr(0, kMaxProjectFolderNameLength) == wanted.substr(0, kMaxProjectFolderNameLength) &&
           name[kMaxProjectFolderNameLength] == '-';
}

// Only the projects folder failing fails the walk. A folder below it that cannot be listed is
// passed over and named, when the caller asks for the names, so one closed folder costs only its
// own logs.
usage::ProviderResult<void> fail_below_root(const fs::path& folder, std::size_t depth, int error,
                                            std::vector<fs::path>* unreadable) {
    if (depth == 0 || unreadable == nullptr)
        return std::unexpected(walk_error(error));
    unreadable->push_back(folder);
    return {};
}

platform::UnixTime modification_time(const struct stat& status) {
    return platform::UnixTime{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                              static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

// The files to read: newest first (equal times keep their listing order), at most
// kMaxReadSessionFiles of them, none larger than kMaxSessionFileBytes, and no more than
// kMaxSessionBytes in all. A file too large for what is left is passed over, so smaller, older
// files may still fit.
std::vector<ListedLogFile> files_to_read(std::vector<ListedLogFile> listed) {
    std::stable_sort(listed.begin(), listed.end(), [](const ListedLogFile& a, const ListedLogFile& b) {
        return a.last_write > b.last_write;
    });
    if (listed.size() > kMaxReadSessionFiles)
        listed.resize(kMaxReadSessionFiles);
    std::vector<ListedLogFile> chosen;
    std::uint64_t total = 0;
    for (auto& file : listed) {
        if (file.size > kMaxSessionFileBytes || file.size > kMaxSessionBytes - total)
            continue;
        total += file.size;
        chosen.push_back(std::move(file));
    }
    return chosen;
}

std::size_t thread_count(std::size_t asked, std::size_t files) {
    std::size_t threads = asked;
    if (threads == 0)
        threads = std::min<std::size_t>(kMaxReadThreads, std::max(1u, std::thread::hardware_concurrency()));
    return std::max<std::size_t>(1, std::min(threads, files));
}

}  // namespace

std::string claude_project_folder_name(const fs::path& working_folder) {
    // Claude Code counts in UTF-16 units: a character beyond the Basic Multilingual Plane becomes two
    // dashes. A byte that is not part of a UTF-8 character becomes one.
    const std::string& text = working_folder.native();
    std::string name;
    name.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const auto decoded = platform::utf8::decode(text, index);
        if (decoded.length == 0) {
            name += '-';
            ++index;
            continue;
        }
        const char32_t value = decoded.value;
        const bool ascii_alphanumeric = (value >= U'a' && value <= U'z') ||
                                        (value >= U'A' && value <= U'Z') || (value >= U'0' && value <= U'9');
        if (ascii_alphanumeric)
            name += static_cast<char>(value);
        else
            name.append(value > 0xFFFF ? 2 : 1, '-');
        index += decoded.length;
    }
    return name;
}

usage::ProviderResult<void> walk_claude_sessions(const fs::path& folder, std::size_t depth,
                                                 std::vector<ListedLogFile>& files,
                                                 const std::optional<std::string>& passed_over,
                                                 std::vector<fs::path>* unreadable) {
    if (depth > kMaxSessionFolderDepth || files.size() >= kMaxListedSessionFiles)
        return {};
    // The projects folder itself may be a link; below it, links are never followed.
    const int no_follow = depth == 0 ? 0 : O_NOFOLLOW;
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (!fd) {
        // A folder that went away, or was replaced by a link or a file, since its parent was listed.
        if (depth > 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
            return {};
        return fail_below_root(folder, depth, errno, unreadable);
    }
    Listing listing(::fdopendir(fd.get()));
    if (listing.get() == nullptr)
        return fail_below_root(folder, depth, errno, unreadable);
    const int folder_fd = fd.release();  // the listing owns it now

    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                return fail_below_root(folder, depth, errno, unreadable);
            return {};
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            if (depth == 0 && is_passed_over(name, passed_over))
                continue;
            if (auto walked = walk_claude_sessions(folder / name, depth + 1, files, passed_over, unreadable);
                !walked)
                return walked;
        } else if (S_ISREG(status.st_mode) && is_session_log_name(name)) {
            files.push_back(ListedLogFile{folder / name, modification_time(status),
                                          static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0))});
        }
    }
}

SessionScan read_claude_sessions(std::vector<ListedLogFile> listed, std::size_t threads) {
    SessionScan scan;
    scan.files_listed = listed.size();
    const auto files = files_to_read(std::move(listed));

    std::vector<std::unique_ptr<detail::SessionLogReader>> readers;
    for (std::size_t index = thread_count(threads, files.size()); index > 0; --index)
        readers.push_back(std::make_unique<detail::SessionLogReader>());
    std::atomic<std::size_t> next{0};
    auto read_files = [&](detail::SessionLogReader& reader) {
        for (std::size_t index = next.fetch_add(1); index < files.size(); index = next.fetch_add(1))
            reader.read(files[index], static_cast<std::uint32_t>(index));
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t index = 1; index < readers.size(); ++index)
            helpers.emplace_back(read_files, std::ref(*readers[index]));
        read_files(*readers[0]);
    }

    // Every record knows its place in the serial order, so the merge picks the same winner whichever
    // thread read which file.
    auto& records = readers[0]->records();
    for (const auto& reader : readers) {
        const auto& counts = reader->counts();
        scan.files_read += counts.files_read;
        scan.lines += counts.lines;
        scan.unreadable_lines += counts.unreadable_lines;
        scan.usage_lines += counts.usage_lines;
        if (reader == readers[0])
            continue;
        for (const auto& [key, record] : reader->records())
            detail::keep_record(records, key, record);
        reader->records().clear();
    }
    if (records.empty())
        return scan;

    std::map<std::string, std::uint64_t, std::less<>> days;
    for (const auto& [key, record] : records) {
        auto& total = days[std::string(record.day.data(), record.day.size())];
        total = platform::saturating_add(total, record.tokens);
    }
    std::vector<usage::DailyTokenBucket> buckets;
    buckets.reserve(days.size());
    for (auto& [day, tokens] : days)
        buckets.push_back({day, tokens});
    scan.usage = token_usage_from_days(std::move(buckets));
    return scan;
}

usage::ProviderResult<SessionScan> scan_claude_sessions(const fs::path& projects_dir,
                                                        const SessionScanOptions& options) {
    std::optional<std::string> passed_over;
    if (options.probe_folder)
        passed_over = claude_project_folder_name(*options.probe_folder);
    std::vector<ListedLogFile> listed;
    std::vector<fs::path> unreadable;
    if (auto walked = walk_claude_sessions(projects_dir, 0, listed, passed_over, &unreadable); !walked)
        return std::unexpected(walked.error());
    auto scan = read_claude_sessions(std::move(listed), options.threads);
    scan.unreadable_folders = std::move(unreadable);
    return scan;
}

}  // namespace kestrelon::claude_code
