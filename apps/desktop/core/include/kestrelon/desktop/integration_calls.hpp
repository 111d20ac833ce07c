#pragma once

#include <memory>

#include "kestrelon/integration/core_calls.hpp"

namespace kestrelon::desktop {

class DesktopEngine;
class DiagnosticLogger;

// The integration's engine: DesktopEngine::call_engine, for work already on a worker (no log entry,
// no store). The call keeps the engine alive.
integration::EngineCall engine_call_of(std::shared_ptr<DesktopEngine> engine);

// The integration's log: DiagnosticLogger::write_entry. The logger must outlive the call.
integration::LogEntry log_entry_of(DiagnosticLogger& logger);

}  // namespace kestrelon::desktop
