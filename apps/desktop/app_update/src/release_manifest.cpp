/*
 * Parses the JSON release manifest into UpdateManifest and finds and checks the package for one
 * platform in it. Field tables tell the strict reader which keys to expect, and a wording table
 * shapes its error texts. parse_update_manifest keeps the whole JSON document beside the typed
 * fields, because read_signed_package later looks up "platforms" there, a key the tables do not
 * list. Parsing covers the shape of the artifacts, not their values: a caller picks one with
 * select_update_artifact and then passes it to validate_update_artifact.
 */
#include "kestrelon/app_update/release_manifest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kestrelon/platform/http_client_url.hpp"
#include "kestrelon/usage/record_reader.hpp"

namespace kestrelon::app_update {
namespace {

using Json = nlohmann::json;
using usage::Field;
using usage::FieldType;
using usage::Presence;

#if defined(__x86_64__)
// Fixed at build time: a program running under emulation still asks for packages of the
// architecture it was built for.
constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArchitecture = "aarch64";
#else
#error "no update platform key for this processor architecture"
#endif

// Numbers and booleans show their value, so 7 reads "integer `7`". Strings, arrays and maps are
// named by kind only, which keeps a message short however large the value is.
std::string kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // The JSON library stores signed and unsigned integers as separate types; the message does
        // not tell them apart.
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
        // Covers the library's remaining types, binary and discarded.
        default:
            return "an unexpected value";
    }
}

// The reason comes first: "bad value" for key url in record UpdateArtifact reads "bad value for
// `url` in struct UpdateArtifact".
std::string in_record(std::string_view record, std::string_view key, std::string reason) {
    return reason + " for `" + std::string(key) + "` in struct " + std::string(record);
}

std::string missing_in(std::string_view record, std::string_view key) {
    return "missing field `" + std::string(key) + "` in struct " + std::string(record);
}

std::string duplicate_in(std::string_view record, std::string_view key) {
    return "duplicate field `" + std::string(key) + "` in struct " + std::string(record);
}

// What the JSON library says went wrong, from the last ": " of its text on, and the byte.
std::string syntax_at_byte(const std::string& library_message, const usage::TextPosition& where) {
    std::string what = library_message;
    // A message "a: b: c" at byte 9 becomes "c at byte 9"; one without ": " is kept whole.
    if (const auto colon = what.rfind(": "); colon != std::string::npos)
        what = what.substr(colon + 2);
    return what + " at byte " + std::to_string(where.byte);
}

std::string as_is(std::string message, const usage::TextPosition&) {
    return message;
}

// The manifest's own texts name the record a problem was found in and carry no line and column.
const usage::RecordWording& manifest_wording() {
    // Built on the first call and kept for the rest of the run, since policy() hands out its
    // address. It starts from the plain wording, so texts not replaced here keep their plain form.
    static const usage::RecordWording wording = [] {
        usage::RecordWording manifest = usage::kPlainWording;
        manifest.describe = kind_of;
        manifest.nullable_says_or_null = true;
        manifest.member = in_record;
        manifest.missing = missing_in;
        manifest.duplicate = duplicate_in;
        manifest.syntax = syntax_at_byte;
        manifest.byte_order_mark = "expected value at byte 1 (a byte-order mark)";
        manifest.at = as_is;
        return manifest;
    }();
    return wording;
}

// Each row ties a JSON key to the member it fills. A new field needs a row here and a larger array
// size.
const std::array<Field<UpdateArtifact>, 3> kArtifactFields{
    Field<UpdateArtifact>{"url", FieldType::String, Presence::Required, &UpdateArtifact::url},
    Field<UpdateArtifact>{"sha256", FieldType::String, Presence::Required, &UpdateArtifact::sha256},
    Field<UpdateArtifact>{"format", FieldType::String, Presence::Required, &UpdateArtifact::format},
};

// Both objects are static because parse_update_manifest stores the table's address in its own
// static field list. The rules come first, as the table is built from them.
const usage::RecordTable& artifact_table() {
    static const std::vector<usage::FieldRule> rules = usage::detail::rules_of(kArtifactFields);
    static const usage::RecordTable table{"UpdateArtifact", rules};
    return table;
}

usage::RecordPolicy policy(std::string_view record) {
    return usage::RecordPolicy{record, usage::RecordShape::Object, usage::CheckOrder::AsGiven, &manifest_wording()};
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper and lower case both pass, so a
// comparison with a computed digest has to ignore case.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// Works in two passes: the strict read checks the whole document and fills the plain fields, then
// the loop turns each entry of "artifacts" into an UpdateArtifact. The first problem found ends it
// with an error, so a partly filled manifest is never returned.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view bytes) {
    using M = UpdateManifest;
    // "artifacts" has no member to fill; its row only points to the table for its entries. The
    // schema version is just read here, and fetch_manifest decides which one is accepted.
    static const std::array kFields{
        Field<M>{"schemaVersion", FieldType::U32, Presence::Required, &M::schema_version},
        Field<M>{"version", FieldType::String, Presence::Required, &M::version},
        Field<M>{"buildNumber", FieldType::String, Presence::Required, &M::build_number},
        Field<M>{"publishedAt", FieldType::String, Presence::Nullable, &M::published_at},
        Field<M>{"notes", FieldType::String, Presence::Optional, &M::notes},
        Field<M>{"notesZhCn", FieldType::String, Presence::Optional, &M::notes_zh_cn},
        Field<M>{"artifacts", FieldType::Map, Presence::Required, {}, &artifact_table()},
    };
    auto read = usage::read_strict_record_into<M>(bytes, policy("UpdateManifest"), kFields);
    if (!read)
        return std::unexpected(read.error());
    UpdateManifest manifest = std::move(read->first);
    // Must happen before the loop, which reads the entries from this document. at() throws on a
    // missing key, but "artifacts" is required above, so a manifest without it has already
    // returned an error.
    manifest.document = std::move(read->second);
    // The entries were checked with the manifest; a platform key given twice kept the later one.
    for (const auto& [platform, entry] : manifest.document.at("artifacts").items()) {
        auto artifact = usage::read_record<UpdateArtifact>(entry, policy("UpdateArtifact"), kArtifactFields);
        if (!artifact)
            return std::unexpected(artifact.error());
        manifest.artifacts.insert_or_assign(platform, std::move(*artifact));
    }
    return manifest;
}

// Windows with x86_64 gives "windows-x86_64"; another platform value gets the "linux-" prefix.
std::string update_platform_key(UpdatePlatform platform, std::string_view architecture) {
    return (platform == UpdatePlatform::Windows ? "windows-" : "linux-") + std::string(architecture);
}

// Names Linux outright, so a lookup for Windows has to build its key with update_platform_key.
std::string running_platform_key() {
    return update_platform_key(UpdatePlatform::Linux, kBuildArchitecture);
}

// The key has to match exactly. The artifact is returned as a copy, so it stays valid when the
// manifest is moved or destroyed, which fetch_manifest relies on.
std::expected<UpdateArtifact, std::string> select_update_artifact(const UpdateManifest& manifest,
                                                                  std::string_view platform_key) {
    const auto found = manifest.artifacts.find(std::string(platform_key));
    if (found == manifest.artifacts.end())
        return std::unexpected("The update manifest has no package for " + std::string(platform_key) + ".");
    return found->second;
}

// Each platform takes a single format, compared exactly, so "TAR.GZ" is refused. For Linux it is
// the kind of archive that unpack_release_package reads.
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

// Judges only what the manifest says, without fetching the package. The tests run in the order
// URL, scheme, digest, format, and the first failure is the one reported.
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

// Reads the kept JSON document and not the typed artifacts, so a manifest can parse well and still
// fail here. Both texts are returned as they stand: neither the URL's scheme nor the signature is
// judged at this point.
std::expected<SignedPackage, std::string> read_signed_package(const UpdateManifest& manifest,
                                                              std::string_view platform_key) {
    const Json& document = manifest.document;
    const auto platforms = document.find("platforms");
    // The end test has to come first in this condition and the ones below, because an end iterator
    // must not be dereferenced.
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
