#include "kestrelon/test_support/data_files.hpp"

namespace kestrelon::test_support {

std::filesystem::path data_file(std::string_view name) {
    return std::filesystem::path(KESTRELON_TEST_SUPPORT_DATA_DIR) / name;
}

}  // namespace kestrelon::test_support
