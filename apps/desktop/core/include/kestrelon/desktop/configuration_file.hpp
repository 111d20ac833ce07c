#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kestrelon::desktop {

inline constexpr std::size_t kMaximumConfigurationFileBytes = 1'048'576;
inline constexpr const char* kSelectConfigurationFile = "Select a JSON configuration file.";

// The paths each window got from a native file dialog or a drop since start. A page may ask the
// native side to read only these, so no page can read an arbitrary file. The Qt side grants a path
// when it hands it to the page; it is compared byte for byte.
class GrantedFiles {
public:
    void grant(const std::string& window_label, const std::string& path);
    bool is_granted(const std::string& window_label, const std::string& path) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::set<std::string>> paths_;
};

// `read_configuration_file` for a path the window was granted: the file's whole text. Refuses, with
// "Select a JSON configuration file.", a path that was not granted, has no file name, the name
// "..", an extension other than json (any case), or is not a regular file (a folder or a link);
// more than 1,048,576 bytes "The configuration file must be smaller than 1 MB."; text that is not
// UTF-8 "The configuration file must contain valid UTF-8 text."; other failures the system's text.
std::expected<std::string, std::string> read_configuration_file(const GrantedFiles& granted,
                                                                const std::string& window_label,
                                                                const std::string& path);

}  // namespace kestrelon::desktop
