#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::desktop::shell {

// The pages' origin: kestrelon://localhost/<path of an embedded file>.
inline constexpr const char* kAssetScheme = "kestrelon";
inline constexpr const char* kAssetHost = "localhost";

// The embedded file a request may name, from the path of its URL exactly as it arrived
// (percent-encoded form). Only plain paths are served: the result is the path itself when it starts
// with "/", names no "." or ".." segment and no empty one, and holds no "%" (no encoded form of
// anything), no backslash and nothing outside printable ASCII. Anything else gets nothing, and the
// request is refused without looking further.
std::optional<std::string> asset_request_path(std::string_view encoded_path);

// The content type served for an embedded file, by its extension; nothing for a kind the pages do
// not use.
std::optional<std::string> asset_content_type(std::string_view path);

}  // namespace kestrelon::desktop::shell
