/*
 * Unpacks a gzip-compressed tar package below a destination folder with libarchive, taking only
 * regular files and folders and capping the bytes they add up to. An entry has its path cleaned
 * and checked, its type tested and its announced size compared with the cap before anything is
 * created for it. Its blocks are then counted again while they are copied from the reader to the
 * writer. The first error ends the work, and entries written before it stay in the destination.
 */
#include "kestrelon/app_update/package_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrelon::app_update {
namespace {

// libarchive's free functions also close the handle, so the early returns of
// unpack_release_package need no cleanup of their own.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Refuses empty and absolute paths and those with a part that is exactly "..": "a/../b" fails,
// while "a..b/c" passes. Empty parts, as in "a//b", and "." are let through.
bool is_safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

std::string error_of(archive* a) {
    // libarchive gives null when no error text was set, and a std::string must not be built from
    // null.
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

std::string too_large(std::uint64_t cap) {
    return "the package unpacks to more than " + std::to_string(cap) + " bytes (" +
           std::to_string(kUnpackedSizeFactor) +
           " times its own size, 1 GiB at most); it is not a release package";
}

// Adds without wrapping; the sum only has to be compared with a cap far below the largest value.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
    // Asks whether the sum would pass the largest value without computing it; if so, the result
    // stays at UINT64_MAX and still compares as over the cap.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// Dividing the limit first keeps the multiplication from wrapping: a size above the quotient would
// give a product above the limit anyway. A package of 0 bytes gets a cap of 0.
std::uint64_t unpacked_byte_cap(std::uint64_t package_bytes) {
    if (package_bytes > kUnpackedByteLimit / kUnpackedSizeFactor)
        return kUnpackedByteLimit;
    return package_bytes * kUnpackedSizeFactor;
}

std::expected<void, std::string> unpack_release_package(const std::filesystem::path& package,
                                                        const std::filesystem::path& destination) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return std::unexpected(std::string("out of memory"));
    // Only gzip and tar readers are registered, so an archive of another kind, such as a zip, is
    // refused.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // Permissions come from the package, never owners. libarchive's own guards against ".." and
    // writes through links stay on as well; its guard against absolute paths cannot, since every
    // entry is written to its absolute place below `destination` (the entry's own path was checked
    // to be relative above).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected("the package is not a readable tar.gz archive: " + error_of(reader.get()));
    std::error_code size_error;
    // On failure file_size returns the largest value, which merely yields the upper limit here;
    // the error is tested before the cap is used.
    const std::uint64_t cap = unpacked_byte_cap(std::filesystem::file_size(package, size_error));
    if (size_error)
        return std::unexpected("the package's size cannot be read: " + size_error.message());

    // The files' contents so far, holes of sparse entries included: what they take on disk, or
    // seem to.
    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        // Anything but ARCHIVE_OK ends the work, so libarchive's warnings count as damage too.
        if (next != ARCHIVE_OK)
            return std::unexpected("the package is damaged: " + error_of(reader.get()));
        const char* raw = archive_entry_pathname(entry);
        std::string path = raw ? raw : "";
        // Stripping comes before the path check, so ".//etc" becomes "/etc" and is refused there.
        // The package's root folder, "./", ends up empty and is skipped without being counted.
        while (path.starts_with("./"))
            path.erase(0, 2);
        if (path.empty() || path == ".")
            continue;
        if (!is_safe_relative(path))
            return std::unexpected("the package holds an unsafe path: " + path);
        // libarchive keeps a hard link as an attribute of the entry and not as a file type, so the
        // type test below cannot be relied on to catch it.
        if (archive_entry_hardlink(entry) != nullptr)
            return std::unexpected("the package holds a hard link: " + path);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR)
            return std::unexpected("the package holds something that is neither a file nor a folder: " +
                                   path);
        // An announced size over the cap is refused before the file is even made.
        if (type == AE_IFREG && archive_entry_size_is_set(entry) &&
            sum(unpacked, static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))) >
                cap)
            return std::unexpected(too_large(cap));
        // With an absolute right side, `/` would drop `destination` altogether; the path check
        // above rules that out.
        const std::string target = (destination / path).string();
        archive_entry_set_pathname(entry, target.c_str());
        // Drops setuid, setgid and sticky bits and write access for group and others: 0664 becomes
        // 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + path + ": " + error_of(writer.get()));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            std::uint64_t file_end = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK)
                    return std::unexpected("the package is damaged: " + error_of(reader.get()));
                // The announced size can be absent or lie; what is written is counted as well.
                file_end = std::max(file_end,
                                    sum(static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)), size));
                // Tested before the block is written. A block of 100 bytes at offset 4096 makes
                // file_end 4196, although the hole before it was never sent.
                if (sum(unpacked, file_end) > cap)
                    return std::unexpected(too_large(cap));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return std::unexpected("could not unpack " + path + ": " + error_of(writer.get()));
            }
            unpacked = sum(unpacked, file_end);
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + path + ": " + error_of(writer.get()));
        ++entries;
    }
    // Closing applies folder permissions that libarchive had put off, so it can still fail. The
    // deleter would close as well, but without reporting that.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return std::unexpected("could not finish unpacking: " + error_of(writer.get()));
    // An archive that holds nothing but its root folder ends here too.
    if (entries == 0)
        return std::unexpected(std::string("the package is empty"));
    return {};
}

}  // namespace kestrelon::app_update
