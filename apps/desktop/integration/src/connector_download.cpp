#include "kestrelon/integration/connector_download.hpp"

namespace kestrelon::integration {

#if defined(KESTRELON_CONNECTOR_TEST_OVERRIDES)
std::string connector_download_base(const platform::Environment& environment) {
    if (auto base = environment.get_non_empty("KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE"))
        return *base;
    return KESTRELON_CONNECTOR_DOWNLOAD_BASE;
}
#else
std::string connector_download_base(const platform::Environment&) {
    return KESTRELON_CONNECTOR_DOWNLOAD_BASE;
}
#endif

}  // namespace kestrelon::integration
