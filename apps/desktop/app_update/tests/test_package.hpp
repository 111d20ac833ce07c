/*
 * Builds release packages for tests with libarchive. A test lists the members as PackageEntry
 * values, or takes the ready list from program_package, and write_tar_gz turns the list into a
 * file. Nothing is sorted, added or rejected on the way, so a list can describe archives that an
 * unpacker has to refuse.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "minisign_tool.hpp"

namespace kestrelon::app_update::testing {

// One member of a test archive, including the kinds a release package must never hold.
struct PackageEntry {
    enum class Kind { File, Folder, Symlink, HardLink, Fifo };
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    int mode = 0644;
};

// Writes a gzip-compressed tar archive of exactly these entries, in this order.
inline void write_tar_gz(const std::filesystem::path& out, const std::vector<PackageEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // Restricted pax writes plain ustar headers and adds pax records only for members that need
    // them.
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, out.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("could not create the archive");
    for (const PackageEntry& member : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_perm(entry, member.mode);
        switch (member.kind) {
            case PackageEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The tar header stores the size, so it must be set before the header is written;
                // libarchive accepts no more data than it announces.
                archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
                break;
            case PackageEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case PackageEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, member.content.c_str());
                break;
            case PackageEntry::Kind::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, member.content.c_str());
                break;
            case PackageEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(writer, entry);
        // For links `content` has already been used as the target, and folders and pipes have no
        // data.
        if (member.kind == PackageEntry::Kind::File)
            archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// A release package whose program answers --version with `version`, and some bulk.
inline std::vector<PackageEntry> program_package(const std::string& version, std::size_t bulk = 200'000) {
    std::string noise;
    noise.reserve(bulk);
    // A fixed seed gives the same bytes on each run. The sequence hardly compresses, so the
    // package stays about as large as `bulk` and its contents stay under a cap that is a multiple
    // of the package size; zeros would exceed it.
    unsigned state = 12345;
    for (std::size_t i = 0; i < bulk; ++i) {
        // Unsigned arithmetic wraps by definition, which the generator relies on. The next line
        // takes higher bits because the lowest bits of such a sequence repeat after a few steps.
        state = state * 1103515245 + 12345;
        noise += static_cast<char>(state >> 16);
    }
    // The program is a shell script: with --version it prints the version, with other arguments it
    // prints nothing and exits with status 1. The version goes into the script unquoted, so it
    // must hold no shell characters. The last entry keeps the defaults, a plain file with mode
    // 0644.
    return {{"bin/", "", PackageEntry::Kind::Folder, 0755},
            {"bin/kestrelon", "#!/bin/sh\n[ \"$1\" = --version ] && echo " + version + "\n",
             PackageEntry::Kind::File, 0755},
            {"share/kestrelon/resources.bin", noise}};
}

}  // namespace kestrelon::app_update::testing
