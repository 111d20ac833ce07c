#pragma once

#include <memory>
#include <string_view>

#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// A turn source whose data is read again in full on every scan (Kiro's transcripts, the QwenWork
// database) rather than tailed. It keeps its own baseline, pending batch and window, as the log
// sources do.
class NativeTurnSource {
public:
    virtual ~NativeTurnSource() = default;

    // The turns new since the last acknowledged batch, or the pending batch again; an empty batch
    // id when there is nothing to report.
    virtual usage::ProviderResult<usage::TurnMetricBatch> scan() = 0;

    // Confirms the pending batch when `batch_id` is its id.
    virtual bool acknowledge(std::string_view batch_id) = 0;

    // Forgets the baseline, the pending batch and the window.
    virtual void reset() = 0;
};

// A source that has nothing to report and nothing to confirm: what "kiro" and "qwenwork-cn" are
// until their readers join this build.
std::unique_ptr<NativeTurnSource> idle_native_turn_source();

}  // namespace kestrelon::engine
