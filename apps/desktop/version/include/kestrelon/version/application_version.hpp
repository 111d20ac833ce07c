#pragma once

namespace kestrelon {

// The running application's version ("0.1.29"), from the one generated source of the build.
const char* application_version();

}  // namespace kestrelon
