#include "kestrelon/desktop/integration_calls.hpp"

#include <utility>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/engine_bridge.hpp"

namespace kestrelon::desktop {

integration::EngineCall engine_call_of(std::shared_ptr<DesktopEngine> engine) {
    return [engine = std::move(engine)](const std::string& method, nlohmann::json params) {
        return engine->call_engine(method, std::move(params));
    };
}

integration::LogEntry log_entry_of(DiagnosticLogger& logger) {
    return [&logger](std::string_view level, std::string_view category, std::string_view message,
                     const nlohmann::json& fields) { logger.write_entry(level, category, message, fields); };
}

}  // namespace kestrelon::desktop
