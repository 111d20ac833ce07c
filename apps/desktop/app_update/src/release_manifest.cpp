#include "kestrelon/app_update/release_manifest.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "kestrelon/platform/http_client_url.hpp"

namespace kestrelon::app_update {
namespace {

using Json = nlohmann::ordered_json;

// Outside JSON nests no deeper than the project's other readers allow.
constexpr std::size_t kMaxDepth = 512;

#if defined(__x86_64__)
constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArchitecture = "aarch64";
#else
#error "no update platform key for this processor architecture"
#endif

const std::set<std::string, std::less<>> kManifestKeys{
    "schemaVersion", "version", "buildNumber", "publishedAt", "notes", "notesZhCn", "artifacts"};
const std::set<std::string, std::less<>> kArtifactKeys{"url", "sha256", "format"};

// Builds the document while watching what the library's own parser lets through: known keys given
// twice and nesting beyond the limit.
class ManifestSax {
public:
    explicit ManifestSax(Json& root) : dom_(root, false) {}

    std::optional<std::string> refusal;

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        return dom_.number_float(value, text);
    }
    bool string(std::string& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        if (!enter(true))
            return false;
        return dom_.start_object(size);
    }
    bool key(std::string& name) {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(name).second && duplicate_matters(name)) {
            refusal = "duplicate field `" + name + "` in " +
                      (frames_.size() == 1 ? "struct UpdateManifest" : "struct UpdateArtifact");
            return false;
        }
        frame.last_key = name;
        return dom_.key(name);
    }
    bool end_object() {
        frames_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        if (!enter(false))
            return false;
        return dom_.start_array(size);
    }
    bool end_array() {
        frames_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        if (!refusal) {
            // The library's text quotes the input; keep only what it says went wrong.
            std::string what = error.what();
            if (const auto colon = what.rfind(": "); colon != std::string::npos)
                what = what.substr(colon + 2);
            refusal = what + " at byte " + std::to_string(position);
        }
        return false;
    }

private:
    struct Frame {
        bool object = false;
        std::set<std::string> keys;
        std::string last_key;
    };

    bool enter(bool object) {
        if (frames_.size() >= kMaxDepth) {
            refusal = "JSON nested deeper than 512 levels";
            return false;
        }
        frames_.push_back({object, {}, {}});
        return true;
    }

    // Known keys of the manifest and of each artifact; platform keys may repeat.
    bool duplicate_matters(const std::string& name) const {
        if (frames_.size() == 1)
            return kManifestKeys.contains(name);
        if (frames_.size() == 3 && frames_[0].last_key == "artifacts" && frames_[1].object)
            return kArtifactKeys.contains(name);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<Frame> frames_;
};

std::string kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "an unexpected value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected, std::string_view field,
                         std::string_view record) {
    return "invalid type: " + kind_of(value) + ", expected " + std::string(expected) + " for `" +
           std::string(field) + "` in " + std::string(record);
}

std::expected<UpdateArtifact, std::string> read_update_artifact(const Json& value) {
    constexpr std::string_view kRecord = "struct UpdateArtifact";
    if (!value.is_object())
        return std::unexpected("invalid type: " + kind_of(value) + ", expected struct UpdateArtifact");
    UpdateArtifact artifact;
    std::set<std::string_view> found;
    for (const auto& [key, member] : value.items()) {
        std::string* target = key == "url"      ? &artifact.url
                              : key == "sha256" ? &artifact.sha256
                              : key == "format" ? &artifact.format
                                                : nullptr;
        if (!target)
            continue;
        if (!member.is_string())
            return std::unexpected(invalid_type(member, "a string", key, kRecord));
        *target = member.get<std::string>();
        found.insert(*kArtifactKeys.find(key));
    }
    for (std::string_view required : {"url", "sha256", "format"}) {
        if (!found.contains(required))
            return std::unexpected("missing field `" + std::string(required) + "` in struct UpdateArtifact");
    }
    return artifact;
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view bytes) {
    constexpr std::string_view kRecord = "struct UpdateManifest";
    // The library would skip a byte-order mark; the manifest must be plain JSON.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected value at byte 1 (a byte-order mark)"));
    UpdateManifest manifest;
    ManifestSax sax(manifest.document);
    const bool parsed = Json::sax_parse(bytes.begin(), bytes.end(), &sax,
                                        nlohmann::detail::input_format_t::json, true, false);
    if (!parsed || sax.refusal)
        return std::unexpected(sax.refusal.value_or("the manifest is not valid JSON"));
    const Json& document = manifest.document;
    if (!document.is_object())
        return std::unexpected("invalid type: " + kind_of(document) + ", expected struct UpdateManifest");

    std::set<std::string_view> found;
    for (const auto& [key, value] : document.items()) {
        const auto known = kManifestKeys.find(key);
        if (known == kManifestKeys.end())
            continue;
        found.insert(*known);
        if (key == "schemaVersion") {
            if (!value.is_number_integer())
                return std::unexpected(invalid_type(value, "u32", key, kRecord));
            if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 0xFFFF'FFFFu
                                           : value.get<std::int64_t>() < 0)
                return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u32 for `" +
                                       key + "` in struct UpdateManifest");
            manifest.schema_version = static_cast<std::uint32_t>(value.get<std::int64_t>());
        } else if (key == "publishedAt") {
            if (!value.is_null() && !value.is_string())
                return std::unexpected(invalid_type(value, "a string or null", key, kRecord));
            if (value.is_string())
                manifest.published_at = value.get<std::string>();
        } else if (key == "artifacts") {
            if (!value.is_object())
                return std::unexpected(invalid_type(value, "a map", key, kRecord));
            for (const auto& [platform, entry] : value.items()) {
                auto artifact = read_update_artifact(entry);
                if (!artifact)
                    return std::unexpected(artifact.error());
                manifest.artifacts.insert_or_assign(platform, std::move(*artifact));
            }
        } else {
            if (!value.is_string())
                return std::unexpected(invalid_type(value, "a string", key, kRecord));
            std::string text = value.get<std::string>();
            if (key == "version")
                manifest.version = std::move(text);
            else if (key == "buildNumber")
                manifest.build_number = std::move(text);
            else if (key == "notes")
                manifest.notes = std::move(text);
            else
                manifest.notes_zh_cn = std::move(text);
        }
    }
    for (std::string_view required : {"schemaVersion", "version", "buildNumber", "artifacts"}) {
        if (!found.contains(required))
            return std::unexpected("missing field `" + std::string(required) + "` in struct UpdateManifest");
    }
    return manifest;
}

std::string update_platform_key(UpdatePlatform platform, std::string_view architecture) {
    return (platform == UpdatePlatform::Windows ? "windows-" : "linux-") + std::string(architecture);
}

std::string running_platform_key() {
    return update_platform_key(UpdatePlatform::Linux, kBuildArchitecture);
}

std::expected<UpdateArtifact, std::string> select_update_artifact(const UpdateManifest& manifest,
                                                                  std::string_view platform_key) {
    const auto found = manifest.artifacts.find(std::string(platform_key));
    if (found == manifest.artifacts.end())
        return std::unexpected("The update manifest has no package for " + std::string(platform_key) + ".");
    return found->second;
}

std::expected<void, std::string> check_update_format(std::string_view format, UpdatePlatform platform) {
    if (platform == UpdatePlatform::Windows) {
        if (format != "nsis")
            return std::unexpected("Unsupported Windows update format: " + std::string(format) + ".");
        return {};
    }
    if (format != "tar.gz")
        return std::unexpected("Unsupported Linux update format: " + std::string(format) + ".");
    return {};
}

std::expected<void, std::string> validate_update_artifact(const UpdateArtifact& artifact,
                                                          UpdatePlatform platform) {
    auto url = platform::parse_absolute_url(artifact.url);
    if (!url)
        return std::unexpected("The update package URL is invalid: " + url.error().message);
    if (url->scheme != "https")
        return std::unexpected(std::string("Update packages must use HTTPS."));
    if (!is_hex_digest(artifact.sha256))
        return std::unexpected(std::string("The update package SHA-256 is invalid."));
    return check_update_format(artifact.format, platform);
}

std::expected<SignedPackage, std::string> read_signed_package(const UpdateManifest& manifest,
                                                              std::string_view platform_key) {
    const Json& document = manifest.document;
    const auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object())
        return std::unexpected(std::string("the release manifest has no \"platforms\" object"));
    const auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected("the release manifest has no signed package for " + std::string(platform_key));
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string())
        return std::unexpected("the signed package for " + std::string(platform_key) +
                               " has no \"url\" text");
    if (signature == entry->end() || !signature->is_string())
        return std::unexpected("the signed package for " + std::string(platform_key) +
                               " has no \"signature\" text");
    return SignedPackage{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace kestrelon::app_update
