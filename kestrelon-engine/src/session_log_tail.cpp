#include "kestrelon/engine/session_log_tail.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/date_time.hpp"
#include "kestrelon/platform/directory_walk.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kestrelon::engine {

using nlohmann::json;

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The same, thirty-two places a step, from `at` on; answers where it stopped looking, or npos when
// it found one.
__attribute__((target("avx2"))) std::size_t find_backslash_u_avx2(std::string_view text, std::size_t at) {
    const char* data = text.data();
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i u = _mm256_set1_epi8('u');
    // Each step also loads the block one byte further on, so it needs 33 bytes: a text of 33 gets
    // one step, a text of 32 none.
    for (; at + 33 <= text.size(); at += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1));
        // A place matches when its own byte is the backslash and the following byte is the "u".
        // Thanks to the shifted load, a pair that straddles two blocks is seen too.
        const __m256i found =
            _mm256_and_si256(_mm256_cmpeq_epi8(here, backslash), _mm256_cmpeq_epi8(next, u));
        if (_mm256_movemask_epi8(found) != 0)
            return std::string_view::npos;
    }
    return at;
}
#endif

// Whether the text holds a backslash followed by "u", sixteen places a step (thirty-two with
// AVX2): tool output is full of other escapes, each of which would stop a search for the backslash
// alone.
bool holds_backslash_u(std::string_view text) {
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    const char* data = text.data();
    std::size_t at = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    // Asked once per process. A processor without AVX2 cannot run the wide function's
    // instructions, so the call must stay behind this test.
    static const bool kHasAvx2 = __builtin_cpu_supports("avx2");
    if (kHasAvx2) {
        at = find_backslash_u_avx2(text, 0);
        if (at == std::string_view::npos)
            return true;
    }
#endif
    // After the AVX2 pass at most 32 bytes are left, so this runs at most once; otherwise it
    // covers the text from its start.
    for (; at + 17 <= text.size(); at += 16) {
        Bytes16 here;
        Bytes16 next;
        std::memcpy(&here, data + at, 16);
        std::memcpy(&next, data + at + 1, 16);
        const auto found = (here == '\\') & (next == 'u');
        // The comparison sets every bit of a matching place, so the sixteen places can be tested
        // together as two words.
        std::uint64_t halves[2];
        std::memcpy(halves, &found, 16);
        if ((halves[0] | halves[1]) != 0)
            return true;
    }
    // At most 16 bytes remain here, too few for another step with its look-ahead byte.
    return text.substr(at).find("\\u") != std::string_view::npos;
}

// The character a "\u00XX" escape at `at` names when it is ASCII, else nothing.
std::optional<char> ascii_escape_at(std::string_view text, std::size_t at) {
    // The caller has already matched the backslash and the "u", so only the length and the two
    // zeros are checked.
    if (at + 6 > text.size() || text[at + 2] != '0' || text[at + 3] != '0')
        return std::nullopt;
    unsigned value = 0;
    const char* last = text.data() + at + 6;
    auto [end, error] = std::from_chars(text.data() + at + 4, last, value, 16);
    if (error != std::errc{} || end != last || value >= 0x80)
        return std::nullopt;
    return static_cast<char>(value);
}

// The text with its \u escapes of ASCII characters decoded and every other byte kept, an escaped
// backslash included, so that "\\u0074" stays the plain text it is.
std::string with_ascii_escapes_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t backslash = text.find('\\', at);
        decoded.append(text.substr(at, backslash - at));
        if (backslash == std::string_view::npos)
            break;
        if (backslash + 1 < text.size() && text[backslash + 1] == 'u') {
            if (auto plain = ascii_escape_at(text, backslash)) {
                decoded.push_back(*plain);
                at = backslash + 6;
                continue;
            }
        }
        // Copying the backslash with its follower keeps the second half of an escaped backslash
        // from being read as the start of an escape. A lone backslash at the very end is copied by
        // itself, and the step past the end stops the loop.
        decoded.append(text.substr(backslash, 2));
        at = backslash + 2;
    }
    return decoded;
}

bool is_log_name(const std::filesystem::path& path, LogNameRule rule) {
    // The extension is exactly "jsonl"; a name that begins with its only dot has none.
    const std::string_view native = path.native();
    const std::string_view name = native.substr(native.rfind('/') + 1);
    // ".jsonl" alone is 6 characters and is refused, while "a.jsonl" with 7 passes.
    if (name.size() <= 6 || !name.ends_with(".jsonl"))
        return false;
    return rule != LogNameRule::SkipOrphaned || name.find(".orphaned-") == std::string_view::npos;
}

// Component by component, as paths compare, for paths that share the root they were listed
// under: the separator sorts before every byte of a name, so a name sorts before the longer names
// it begins. Comparing the texts that way spares splitting every path into components.
bool listed_before(const SessionLogFile& a, const SessionLogFile& b) {
    const std::string_view left = a.path.native();
    const std::string_view right = b.path.native();
    const std::size_t common = std::min(left.size(), right.size());
    // Listed paths share long prefixes (the root, the dated folders), so step over them by words.
    std::size_t index = 0;
    while (index + 8 <= common && std::memcmp(left.data() + index, right.data() + index, 8) == 0)
        index += 8;
    while (index < common && left[index] == right[index])
        ++index;
    if (index == common)
        return left.size() < right.size();
    // In plain byte order "a-b" would come before "a/b", since "-" is below "/"; ranking the
    // separator 0 puts "a/b" first. The added 1 leaves rank 0 to the separator, and the unsigned
    // cast keeps bytes from 0x80 up behind ASCII.
    auto rank = [](char c) {
        return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1;
    };
    return rank(left[index]) < rank(right[index]);
}

}  // namespace

platform::Result<SessionLogListing> list_session_log_entries(const std::filesystem::path& root,
                                                             std::uint64_t now_seconds, LogNameRule rule) {
    const auto threshold = platform::UnixTime{
        static_cast<std::int64_t>(platform::saturating_sub(now_seconds, kSessionLogMaxAgeSeconds)), 0};
    SessionLogListing listing;
    // Runs parallel to listing.files, index by index, so both must grow together and the files may
    // be sorted only after the last use of these times.
    std::vector<platform::UnixTime> written;
    auto walked = platform::walk_directory(root, kSessionLogMaxDepth, [&](platform::WalkedEntry&& entry) {
        if (entry.last_write >= threshold && is_log_name(entry.path, rule)) {
            listing.files.push_back(SessionLogFile{std::move(entry.path), entry.state});
            written.push_back(entry.last_write);
        }
    });
    if (!walked)
        return std::unexpected(walked.error());
    listing.unreadable_folders = std::move(*walked);
    if (listing.files.size() > kMaxTailedLogFiles) {
        // The newest files: the n-th newest write time, and every file written after it, then
        // those written at that very time as far as room is left.
        std::vector<platform::UnixTime> times = written;
        const auto nth = times.begin() + static_cast<std::ptrdiff_t>(kMaxTailedLogFiles - 1);
        // Works on a copy because nth_element reorders its input, which would break the match
        // between times and files.
        std::nth_element(times.begin(), nth, times.end(), std::greater<>());
        const platform::UnixTime cut = *nth;
        std::size_t newer = 0;
        for (const auto& time : written)
            newer += time > cut ? 1 : 0;
        std::size_t room_at_cut = kMaxTailedLogFiles - newer;
        std::vector<SessionLogFile> kept;
        kept.reserve(kMaxTailedLogFiles);
        for (std::size_t index = 0; index < listing.files.size(); ++index) {
            if (written[index] > cut || (written[index] == cut && room_at_cut-- > 0))
                kept.push_back(std::move(listing.files[index]));
        }
        listing.files = std::move(kept);
    }
    std::sort(listing.files.begin(), listing.files.end(), listed_before);
    return listing;
}

platform::Result<std::vector<std::filesystem::path>> list_session_log_files(const std::filesystem::path& root,
                                                                            std::uint64_t now_seconds,
                                                                            LogNameRule rule) {
    // Only the paths survive, in the same order. The unreadable folders are dropped, so a caller
    // that must tell an empty tree from an unreadable one needs the full listing.
    auto entries = list_session_log_entries(root, now_seconds, rule);
    if (!entries)
        return std::unexpected(entries.error());
    std::vector<std::filesystem::path> files;
    files.reserve(entries->files.size());
    for (auto& entry : entries->files)
        files.push_back(std::move(entry.path));
    return files;
}

// The view returned points into either raw or repaired, so it lasts only as long as that one stays
// unchanged.
std::string_view decoded_line(std::string_view raw, std::string& repaired) {
    if (platform::ascii::is_ascii(raw) || platform::utf8::is_valid(raw))
        return raw;
    repaired = platform::utf8::repair(raw);
    return repaired;
}

platform::Result<void> read_complete_lines(const platform::SharedReadFile& file, SessionLogPosition& position,
                                           std::span<char> buffer, std::uint64_t& overlong_lines,
                                           const std::function<void(std::string_view)>& on_line) {
    // One buffer serves every line of the call, so on_line must copy what it wants to keep.
    std::string repaired;
    return read_complete_raw_lines(file, position, buffer, overlong_lines,
                                   [&](std::string_view line) { on_line(decoded_line(line, repaired)); });
}

platform::Result<void> read_complete_raw_lines(const platform::SharedReadFile& file,
                                               SessionLogPosition& position, std::span<char> buffer,
                                               std::uint64_t& overlong_lines,
                                               const std::function<void(std::string_view)>& on_line) {
    auto read = file.read_chunks(position.offset, UINT64_MAX, buffer, [&](std::string_view chunk) {
        platform::split_lines(chunk, position.unfinished_line, kMaxLogLineBytes, overlong_lines, on_line);
        // Counts the whole chunk, including a last line that has no end yet. From offset 100, a
        // chunk of 50 bytes moves to 150 even if its last newline is at byte 40, so the offset and
        // unfinished_line must be kept or reset together. After a read error, the chunks already
        // handled stay counted.
        position.offset = platform::saturating_add(position.offset, std::uint64_t{chunk.size()});
    });
    if (!read)
        return std::unexpected(read.error());
    return {};
}

platform::Result<std::string> read_prime_head(const platform::SharedReadFile& file, std::uint64_t length) {
    // A small file costs what it holds: baselines visit every recent log, most of them short.
    std::string bytes;
    // At least one byte, so that a length of 0 does not hand over an empty buffer.
    std::vector<char> buffer(std::max<std::uint64_t>(std::min(length, kPrimeHeadBytes), 1));
    auto read = file.read_chunks(0, std::min(length, kPrimeHeadBytes), buffer,
                                 [&](std::string_view chunk) { bytes.append(chunk); });
    if (!read)
        return std::unexpected(read.error());
    // The slice may end inside a character, and repair replaces such a fragment; its last line may
    // be cut short as well.
    return platform::utf8::repair(bytes);
}

platform::Result<std::string> read_prime_tail(const platform::SharedReadFile& file, std::uint64_t length) {
    const std::uint64_t start = platform::saturating_sub(length, kPrimeTailBytes);
    std::string bytes;
    bytes.reserve(length - start);
    std::vector<char> buffer(std::max<std::uint64_t>(std::min(length - start, kTailChunkBytes), 1));
    auto read =
        file.read_chunks(start, length - start, buffer, [&](std::string_view chunk) { bytes.append(chunk); });
    if (!read)
        return std::unexpected(read.error());
    // A slice that starts inside the file most likely begins mid-line, so everything up to the
    // first newline goes. A line that happens to start exactly at the slice is lost too, and a
    // slice without a newline comes back empty.
    if (start > 0) {
        const auto newline = bytes.find('\n');
        bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
    return platform::utf8::repair(bytes);
}

// Stops as soon as on_line answers false. The piece after the last newline is passed on as well,
// even when empty: "a\n" gives "a" and then "".
void for_each_block_line(std::string_view text, const std::function<bool(std::string_view)>& on_line) {
    while (true) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // An unterminated last line keeps its carriage return, since the newline may still be to
        // come.
        if (newline != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!on_line(line) || newline == std::string_view::npos)
            return;
        text.remove_prefix(newline + 1);
    }
}

bool holds_words_in_any_spelling(std::string_view line, bool (*holds_words)(std::string_view)) {
    if (holds_words(line))
        return true;
    if (!holds_backslash_u(line))
        return false;
    return holds_words(with_ascii_escapes_decoded(line));
}

std::optional<json> parse_log_line(std::string_view line) {
    auto parsed = usage::parse_outside_json(line);
    // Valid JSON that is not an object, such as 42 or [], is answered like a line that does not
    // parse.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::int64_t> event_timestamp_ms(const json& line) {
    auto found = line.find("timestamp");
    if (found == line.end() || !found->is_string())
        return std::nullopt;
    auto moment = platform::parse_rfc3339(found->get_ref<const std::string&>());
    if (!moment)
        return std::nullopt;
    return moment->millis();
}

std::optional<std::int64_t> timestamp_ms(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto moment = platform::parse_rfc3339(*text);
    if (!moment)
        return std::nullopt;
    return moment->millis();
}

}  // namespace kestrelon::engine
