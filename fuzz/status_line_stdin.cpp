// Claude Code's status JSON through the whole status-line run, as Claude Code pipes it in: read,
// recorded in the capture file and answered with our own line. Whatever arrives, the run answers 0
// or 1, prints exactly one line without a control character (Claude Code puts it on the user's
// terminal), reports a failure in one such line on the error stream, and leaves a capture file that
// reads back and that only its owner may read. No child is ever started: the runner refuses them.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "temp_file.hpp"

using kestrelon::fuzz::check;

namespace {

namespace fs = std::filesystem;
using namespace kestrelon;

class RefusingRunner final : public platform::ProcessRunner {
public:
    platform::Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::ProcessSpec&) override {
        return std::unexpected(platform::Error{platform::ErrorKind::NotFound, "no children here"});
    }
    platform::Result<platform::RunOutput> run(const platform::ProcessSpec&,
                                              const platform::RunOptions&) override {
        return std::unexpected(platform::Error{platform::ErrorKind::NotFound, "no children here"});
    }
};

class StillClock final : public platform::Clock {
public:
    std::uint64_t unix_seconds() const override { return 1'765'000'000; }
    std::uint64_t unix_millis() const override { return 1'765'000'000'000; }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1));
    }
};

std::string read_all(const fs::path& path) {
    auto text = platform::read_bounded(path, 1 << 20);
    check(text.has_value());
    return *text;
}

// One line: a line feed at the end and nowhere else, and no other control character.
bool one_clean_line(std::string_view text) {
    if (text.empty() || text.back() != '\n')
        return false;
    text.remove_suffix(1);
    return platform::utf8::without_controls(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::write_scratch("input.json", fuzz::as_text(data, size));
    const fs::path home = fuzz::scratch_folder() / "home";
    fs::create_directories(home / ".claude");
    const fs::path out_path = fuzz::scratch_folder() / "out";
    const fs::path err_path = fuzz::scratch_folder() / "err";

    platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(in.get() >= 0 && out.get() >= 0 && err.get() >= 0);

    RefusingRunner runner;
    const StillClock clock;
    const platform::Environment environment(std::map<std::string, std::string>{{"HOME", home.string()}});
    const int code = claude_code::run_status_line_capture(
        environment, runner, clock, {.input = in.get(), .output = out.get(), .error = err.get()});

    check(code == 0 || code == 1);
    check(one_clean_line(read_all(out_path)));
    const std::string failure = read_all(err_path);
    if (code == 0)
        check(failure.empty());
    else
        check(failure.starts_with("kestrelon-desktop: ") && one_clean_line(failure));

    const fs::path cache = home / ".claude" / "kestrelon-status.json";
    std::error_code missing;
    if (fs::exists(cache, missing)) {
        check(claude_code::read_status_cache(cache).has_value());
        check(fs::status(cache).permissions() == fs::perms(0600));
    }
    return 0;
}
