#include "kestrelon/engine/native_turn_source.hpp"

namespace kestrelon::engine {

namespace {

class IdleNativeTurnSource final : public NativeTurnSource {
public:
    usage::ProviderResult<usage::TurnMetricBatch> scan() override { return usage::TurnMetricBatch{}; }
    bool acknowledge(std::string_view) override { return false; }
    void reset() override {}
};

}  // namespace

std::unique_ptr<NativeTurnSource> idle_native_turn_source() {
    return std::make_unique<IdleNativeTurnSource>();
}

}  // namespace kestrelon::engine
