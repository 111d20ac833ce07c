#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelon/native/native_turn.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// What one scan of a native source hands the read: its batch, and a warning for each part of the
// source that could not be read this time.
struct NativeSourceScan {
    usage::TurnMetricBatch batch;
    std::vector<std::string> warnings;
};

// A turn source whose data is read again in full on every scan (Kiro's transcripts, the QwenWork
// database) rather than tailed. It keeps its own baseline, pending batch and window, as the log
// sources do.
class NativeTurnSource {
public:
    virtual ~NativeTurnSource() = default;

    // The turns new since the last acknowledged batch, or the pending batch again; an empty batch
    // id when there is nothing to report.
    virtual usage::ProviderResult<NativeSourceScan> scan() = 0;

    // Confirms the pending batch when `batch_id` is its id.
    virtual bool acknowledge(std::string_view batch_id) = 0;

    // Forgets the baseline, the pending batch and the window.
    virtual void reset() = 0;
};

// One whole read of a native source's data: the environment to find it by and now in Unix
// milliseconds.
using NativeReader = std::function<usage::ProviderResult<native::NativeTurnScan>(const platform::Environment&,
                                                                                 std::int64_t now_ms)>;

// The readers of the two native sources: Kiro's transcripts under agent_home_dir
// (KESTRELON_KIRO_HOME, ".kiro") and the QwenWork database under (KESTRELON_QWENWORK_HOME,
// ".qwenworkcn"). No folder reads as an empty source.
NativeReader kiro_native_reader();
NativeReader qwenwork_native_reader();

// What the engine keeps of one native source between reads.
struct NativeTurnState {
    std::string provider_id;
    // Unix milliseconds of the baseline; turns that started or ended before it are never counted.
    std::optional<std::int64_t> since;
    std::optional<usage::TurnMetricBatch> pending_batch;
    // Every turn key met since the baseline, counted or not.
    std::unordered_set<std::string> seen_turn_keys;
    std::uint64_t committed_window_start = 0;
    // Number of the last batch built; a reset does not clear it, so ids are never reused.
    std::uint64_t batch_sequence = 0;
};

// One read of a native source into `state`: the pending batch again while there is one; else the
// baseline on first sight, or the turns not seen before whose start and end lie at or after it,
// grouped by their descriptive texts. A reader failure is returned and changes nothing.
usage::ProviderResult<NativeSourceScan> scan_native_turn_sources(NativeTurnState& state,
                                                                 const NativeReader& reader,
                                                                 const platform::Environment& environment,
                                                                 const platform::Clock& clock);

// Sums turns of one group key (model, configured model, effort, status, role, originator) into one
// record each, every counter stopping at the signed 64-bit limits, in ascending key order.
std::vector<usage::TurnMetricRecord> group_native_turns(
    const std::vector<const usage::TurnMetricRecord*>& turns);

// The engine's source for a native provider, reading the machine through `environment` and `clock`
// (which must outlive it).
std::unique_ptr<NativeTurnSource> native_turn_source(std::string provider_id, NativeReader reader,
                                                     platform::Environment environment,
                                                     const platform::Clock& clock);

}  // namespace kestrelon::engine
