// Release packages unpacked into a folder of a private temporary sandbox. Whatever the package
// holds, nothing may appear anywhere in the sandbox but the package and what is inside the
// destination, and the destination may hold only folders and regular files: no link that a later
// write could follow out of it. The target walks the sandbox after every input to check that.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "kestrelon/app_update/package_unpack.hpp"

namespace fs = std::filesystem;

namespace {

// One sandbox for the whole run, made at the first input, emptied after each and removed when the
// fuzzer exits.
struct Sandbox {
    fs::path path;
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "kestrelon-fuzz-unpack-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~Sandbox() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

const fs::path& sandbox() {
    static const Sandbox made;
    return made.path;
}

void fail(const fs::path& where, const char* what) {
    std::fprintf(stderr, "package_unpack: %s: %s\n", what, where.c_str());
    std::abort();
}

// Every entry below `folder` is a folder or a regular file. Folders are opened up first, since a
// package may give one no permissions at all.
void check_only_files_and_folders(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto status = fs::symlink_status(entry.path());
        if (fs::is_directory(status)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            check_only_files_and_folders(entry.path());
        } else if (!fs::is_regular_file(status)) {
            fail(entry.path(), "neither a file nor a folder was unpacked");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = sandbox();
    const fs::path package = root / "package.tar.gz";
    const fs::path destination = root / "unpacked";
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            fail(package, "the package could not be written");
    }
    fs::create_directory(destination);

    (void)kestrelon::app_update::unpack_release_package(package, destination);

    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path() != package && entry.path() != destination)
            fail(entry.path(), "written outside the destination");
    }
    if (!fs::is_directory(fs::symlink_status(destination)))
        fail(destination, "the destination is no longer a folder");
    check_only_files_and_folders(destination);

    std::error_code error;
    fs::remove_all(destination, error);
    if (error)
        fail(destination, "the destination could not be emptied");
    return 0;
}
