// The first bytes of a file judged as an executable image: the Windows header check over the bytes
// themselves, and the Linux check over a real executable file that holds them.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "kestrelon/codex_app_server/executable_image.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace {

// One file in a private folder for the whole run, rewritten for every input; the folder goes when
// the fuzzer exits normally.
struct ImageFile {
    std::filesystem::path folder;
    std::filesystem::path path;
    kestrelon::platform::UniqueFd fd;

    ImageFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrelon-fuzz-image-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            __builtin_trap();
        folder = pattern;
        path = folder / "codex";
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
        if (!fd)
            __builtin_trap();
    }
    ~ImageFile() {
        fd.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void hold(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd.get(), 0) != 0)
            __builtin_trap();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written = ::pwrite(fd.get(), data + done, size - done, static_cast<off_t>(done));
            if (written <= 0)
                __builtin_trap();
            done += static_cast<std::size_t>(written);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ImageFile file;
    (void)kestrelon::codex::is_windows_console_image(std::span<const unsigned char>(data, size));
    file.hold(data, size);
    (void)kestrelon::codex::is_console_executable(file.path);
    return 0;
}
