#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "kestrelon/native/native_turn.hpp"
#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/line_splitter.hpp"
#include "kestrelon/platform/shared_read_file.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::native {

// How a transcript is opened; tests hand in one that fails or removes the file first.
using TranscriptOpener =
    std::function<platform::Result<platform::SharedReadFile>(const std::filesystem::path&)>;

// A transcript line longer than this is passed over (and counted in a warning); one scan reads at
// most kMaxKiroReadBytes of a transcript, its newest part, as the token history reads no larger log.
inline constexpr std::size_t kMaxKiroLineBytes = platform::kMaxOutsideLineBytes;
inline constexpr std::uint64_t kMaxKiroReadBytes = 16 * 1024 * 1024;

struct KiroTranscriptCursor;

// Reads Kiro's transcripts as they grow: one cursor per transcript keeps where reading stopped and
// the turns not reported yet, so a scan costs what was appended since the last one. A turn is
// reported once, by the scan that finds it finished and settled; its key stays known after that.
class KiroSessionReader {
public:
    KiroSessionReader();
    ~KiroSessionReader();
    KiroSessionReader(KiroSessionReader&&) noexcept;
    KiroSessionReader& operator=(KiroSessionReader&&) noexcept;

    // As `scan_kiro_sessions`, reading each transcript from where the last scan stopped. A
    // transcript replaced or shortened is read again from its start.
    usage::ProviderResult<NativeTurnScan> scan(const std::filesystem::path& kiro_home, std::int64_t now_ms,
                                               const TranscriptOpener& open_transcript = {});

    // The transcripts followed.
    std::size_t transcripts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every finished, settled turn of every transcript two folder levels below `kiro_home`/sessions,
// read from the first byte, with the key of every turn met. `now_ms` is Unix milliseconds. A turn
// must have ended 5 s ago, or 30 s ago when it has no usage summary, so that its last lines are in.
//
// Kiro may add or remove sessions while we read. An entry that vanished is passed over; a group or
// session folder, or a transcript, that cannot be read costs a warning for that folder and the
// others are read all the same. Only a sessions folder that cannot be listed fails the scan
// ("Cannot list Kiro sessions"); a missing one holds nothing.
usage::ProviderResult<NativeTurnScan> scan_kiro_sessions(const std::filesystem::path& kiro_home,
                                                         std::int64_t now_ms,
                                                         const TranscriptOpener& open_transcript = {});

}  // namespace kestrelon::native
