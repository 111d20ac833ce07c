#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "kestrelon/native/native_turn.hpp"
#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/shared_read_file.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::native {

// How a transcript is opened; tests hand in one that fails or removes the file first.
using TranscriptOpener =
    std::function<platform::Result<platform::SharedReadFile>(const std::filesystem::path&)>;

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
