#pragma once

namespace kestrelon::desktop {

// The brand profile compiled into the program, as JSON text.
extern const char* const kPackagedBrandProfile;

}  // namespace kestrelon::desktop
