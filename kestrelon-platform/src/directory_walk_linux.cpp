/*
 * Walks a folder tree depth first and hands each entry that is not a folder to a callback, with
 * its depth, modification time, identity and size. walk() calls itself for sub-folders and opens
 * them relative to the parent's descriptor. Sub-folders that cannot be listed are collected in one
 * list shared by all levels, which unlisted_folders_warning() can put into words. Entries reach
 * the callback during the walk, so some may have been delivered before an error is returned.
 */
#include "kestrelon/platform/directory_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::platform {

namespace {

Error list_error(const std::filesystem::path& folder, int code) {
    return path_error(folder, "list", code);
}

UnixTime modification_time(const struct stat& status) {
    return UnixTime{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

// The path of an entry listed in `folder`. Joined as text and split once: appending to a copy of
// the folder's path would copy every component of it first, for every entry of a long listing.
std::filesystem::path child_path(const std::filesystem::path& folder, std::string_view name) {
    std::string text;
    text.reserve(folder.native().size() + 1 + name.size());
    text = folder.native();
    // A folder such as "/" already ends in a slash, so "etc" in it becomes "/etc" and not "//etc".
    if (!text.empty() && text.back() != '/')
        text += '/';
    text += name;
    return std::filesystem::path(std::move(text));
}

class Folder {
public:
    explicit Folder(DIR* handle) : handle_(handle) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (handle_ != nullptr)
            ::closedir(handle_);
    }
    DIR* get() const { return handle_; }

private:
    DIR* handle_;
};

// Walks one folder. Only this folder's own list failing is an error; a sub-folder that fails is
// added to `unreadable` and the walk goes on.
Result<void> walk(UniqueFd folder_fd, const std::filesystem::path& folder, std::size_t depth,
                  std::size_t max_depth, const std::function<void(WalkedEntry&&)>& visit,
                  std::vector<std::filesystem::path>& unreadable) {
    // fdopendir() takes over the descriptor only when it succeeds. Until then folder_fd must keep
    // it, or a failure would leak it.
    Folder listing(::fdopendir(folder_fd.get()));
    if (listing.get() == nullptr)
        return std::unexpected(list_error(folder, errno));
    // The DIR handle owns the descriptor from here on.
    const int fd = folder_fd.release();

    for (;;) {
        // readdir() answers null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls below may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(list_error(folder, errno));
            return {};
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;

        struct stat own {};
        // Looks at a link itself, not its target, so a link to a folder is not descended into and
        // cannot lead the walk in a circle. An entry whose status cannot be read is passed over.
        if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        auto path = child_path(folder, name);
        if (S_ISDIR(own.st_mode)) {
            // With a max_depth of 0 only the root's own entries are visited; 1 adds those of its
            // direct sub-folders.
            if (depth >= max_depth)
                continue;
            // Opening by name under the parent's descriptor keeps to the folder being listed even
            // if a path above it is renamed. Each level holds its descriptor during the recursion,
            // so max_depth also limits how many are open.
            UniqueFd child(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A folder removed or replaced since it was listed is simply no longer there.
            if (!child && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
                continue;
            // The nested walk uses `path` by reference, so it is moved away only after that walk
            // has returned.
            if (!child || !walk(std::move(child), path, depth + 1, max_depth, visit, unreadable))
                unreadable.push_back(std::move(path));
            continue;
        }

        struct stat target = own;
        // For a link, time, identity and size are the target's while the path stays the link's. A
        // link whose target cannot be reached is skipped.
        if (S_ISLNK(own.st_mode) && ::fstatat(fd, entry->d_name, &target, 0) != 0)
            continue;
        visit(WalkedEntry{std::move(path), depth, modification_time(target),
                          FileState{FileIdentity{static_cast<std::uint64_t>(target.st_dev),
                                                 static_cast<std::uint64_t>(target.st_ino)},
                                    static_cast<std::uint64_t>(std::max<off_t>(target.st_size, 0))}});
    }
}

}  // namespace

Result<std::vector<std::filesystem::path>> walk_directory(const std::filesystem::path& root,
                                                          std::size_t max_depth,
                                                          const std::function<void(WalkedEntry&&)>& visit) {
    std::vector<std::filesystem::path> unreadable;
    struct stat status {};
    // A root that is missing or not a folder counts as an empty tree, not as an error.
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return unreadable;
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(list_error(root, errno));
    auto walked = walk(std::move(fd), root, 0, max_depth, visit, unreadable);
    if (!walked)
        return std::unexpected(walked.error());
    return unreadable;
}

// Names only the first folder: three of them starting with /a read "Passed over 3 folders that
// cannot be listed: /a and 2 more".
std::optional<std::string> unlisted_folders_warning(const std::vector<std::filesystem::path>& folders) {
    if (folders.empty())
        return std::nullopt;
    std::string text = "Passed over " + std::to_string(folders.size()) +
                       (folders.size() == 1 ? " folder" : " folders") +
                       " that cannot be listed: " + utf8::repair(folders.front().native());
    if (folders.size() > 1)
        text += " and " + std::to_string(folders.size() - 1) + " more";
    return text;
}

}  // namespace kestrelon::platform
