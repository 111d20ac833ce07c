#include "kestrelon/usage/json_skim.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRELON_SKIM_AVX2 1
#endif

namespace kestrelon::usage {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// A number token this short and without an exponent cannot reach the largest double, so skipping
// it needs no conversion.
constexpr std::size_t kSurelyFiniteNumberLength = 300;

bool ends_plain_run(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// Flags the bytes of a word (in memory order, little-endian) that end a plain run of string
// content: the quote, the backslash, control characters and every non-ASCII byte, which is checked
// as UTF-8 one sequence at a time. Borrows can flag bytes above a flagged one, never below, so the
// lowest flag is exact.
std::uint64_t plain_run_ends(std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
            ((word - kOnes * 0x20) & ~word) | word) &
           kHighBits;
}

// Sixteen bytes, compared lane by lane in one vector step where the processor has one (SSE2,
// NEON); a comparison gives all ones in each lane where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Where the plain run of string content that starts at `from` ends: at the first byte that
// `ends_plain_run` flags, or at the end of the text. Long runs (tool output, code) go sixteen
// bytes a step, the rest a word at a time.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t run = from;
    if constexpr (std::endian::native == std::endian::little) {
        while (run + 16 <= size) {
            Bytes16 bytes;
            std::memcpy(&bytes, data + run, 16);
            const auto flags = (bytes == '"') | (bytes == '\\') | (bytes < 0x20) | (bytes >= 0x80);
            std::uint64_t halves[2];
            std::memcpy(halves, &flags, 16);
            if (halves[0] != 0)
                return run + static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
            if (halves[1] != 0)
                return run + 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
            run += 16;
        }
        while (run + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + run, 8);
            const std::uint64_t ends = plain_run_ends(word);
            if (ends != 0)
                return run + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
            run += 8;
        }
    }
    while (run < size && !ends_plain_run(static_cast<unsigned char>(data[run])))
        ++run;
    return run;
}

// One bit per lane of a comparison of Bytes16 (all ones in each lane where it holds), the lowest
// address in the lowest bit.
template <typename Lanes>
std::uint64_t lane_bits(Lanes lanes) {
#if defined(__SSE2__)
    return static_cast<std::uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(lanes)));
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, 16);
    // Each lane's top bit moved to one bit of the top byte; the products never overlap, so nothing
    // carries.
    auto gather = [](std::uint64_t half) {
        return (((half & kHighBits) >> 7) * 0x0102040810204080ULL) >> 56;
    };
    return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

constexpr std::size_t kBlockBytes = 64;

// The bytes of one block of string content that the block skip looks at, one bit each.
struct BlockBits {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    // Control characters and every non-ASCII byte: left to the byte-wise scan.
    std::uint64_t unusual = 0;
    // The characters that may follow a backslash as an escape of one character, the backslash
    // aside (a run of backslashes pairs up by itself): " / b f n r t.
    std::uint64_t short_escapes = 0;
};

BlockBits block_bits(const char* block) {
    BlockBits bits;
    for (std::size_t lane = 0; lane < kBlockBytes / 16; ++lane) {
        Bytes16 bytes;
        std::memcpy(&bytes, block + lane * 16, 16);
        const std::size_t shift = lane * 16;
        bits.quotes |= lane_bits(bytes == '"') << shift;
        bits.backslashes |= lane_bits(bytes == '\\') << shift;
        bits.unusual |= lane_bits((bytes < 0x20) | (bytes >= 0x80)) << shift;
        bits.short_escapes |= lane_bits((bytes == '"') | (bytes == '/') | (bytes == 'b') | (bytes == 'f') |
                                        (bytes == 'n') | (bytes == 'r') | (bytes == 't'))
                              << shift;
    }
    return bits;
}

// The bits of the bytes that follow a run of backslashes of odd length, which are the characters
// those runs escape. `escaped_first` is 1 when the block's first byte is escaped by the block
// before; it receives the same for the next block. Adding a run's first bit to the run carries
// past its end, so the bit after each run is found without a loop; runs that start on even and on
// odd bits are added apart, for the parity of where a run ends tells its length.
std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t& escaped_first) {
    constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
    const std::uint64_t starts = backslashes & ~(backslashes << 1);
    // A backslash that is itself escaped begins no escape: its run counts as starting one later.
    const std::uint64_t even_start_bits = kEvenBits ^ escaped_first;
    const std::uint64_t even_starts = starts & even_start_bits;
    const std::uint64_t odd_starts = starts & ~even_start_bits;
    const std::uint64_t even_carries = backslashes + even_starts;
    std::uint64_t odd_carries = backslashes + odd_starts;
    const bool odd_run_at_the_end = odd_carries < backslashes;
    odd_carries |= escaped_first;
    escaped_first = odd_run_at_the_end ? 1 : 0;
    const std::uint64_t even_start_odd_end = even_carries & ~backslashes & ~kEvenBits;
    const std::uint64_t odd_start_even_end = odd_carries & ~backslashes & kEvenBits;
    return even_start_odd_end | odd_start_even_end;
}

#if defined(KESTRELON_SKIM_AVX2)
// The same bits from two steps of 32 bytes, on processors that have AVX2.
__attribute__((target("avx2"), always_inline)) inline BlockBits block_bits_avx2(const char* block) {
    BlockBits bits;
    for (std::size_t half = 0; half < 2; ++half) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + half * 32));
        const __m256i short_escapes =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('/'))),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('b')),
                                                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('f')))),
                            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('n')),
                                                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('r'))),
                                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('t'))));
        const int masks[4] = {
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'))),
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'))),
            // Compared as signed bytes, every byte from 0x80 up is below 0x20 too.
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes)),
            _mm256_movemask_epi8(short_escapes),
        };
        const std::size_t shift = half * 32;
        bits.quotes |= std::uint64_t{static_cast<std::uint32_t>(masks[0])} << shift;
        bits.backslashes |= std::uint64_t{static_cast<std::uint32_t>(masks[1])} << shift;
        bits.unusual |= std::uint64_t{static_cast<std::uint32_t>(masks[2])} << shift;
        bits.short_escapes |= std::uint64_t{static_cast<std::uint32_t>(masks[3])} << shift;
    }
    return bits;
}
#endif

struct BlockSkip {
    std::size_t position;
    bool closed;
};

// Where the block skip stands after one block at `at`: past the closing quote when the block holds
// it (`closed`), at the block's start when it holds anything but ASCII and escapes of one character
// (`stopped`), else nowhere yet. `escaped_first` carries from block to block.
struct BlockVerdict {
    bool stopped;
    BlockSkip skip;
};

__attribute__((always_inline)) inline BlockVerdict weigh_block(const BlockBits& bits, std::size_t at,
                                                               std::uint64_t& escaped_first) {
    const std::uint64_t escaped_by_before = escaped_first;
    const std::uint64_t escaped = escaped_bytes(bits.backslashes, escaped_first);
    const std::uint64_t closing = bits.quotes & ~escaped;
    // Only what comes before the closing quote belongs to the string.
    const std::uint64_t inside = closing == 0 ? ~std::uint64_t{0} : (closing & (0 - closing)) - 1;
    if (((bits.unusual | (escaped & ~bits.short_escapes)) & inside) != 0)
        return {true, {at - escaped_by_before, false}};
    if (closing != 0)
        return {true, {at + static_cast<std::size_t>(std::countr_zero(closing)) + 1, true}};
    return {false, {}};
}

#if defined(KESTRELON_SKIM_AVX2)
__attribute__((target("avx2"))) BlockSkip skip_plain_blocks_avx2(std::string_view text, std::size_t from) {
    std::uint64_t escaped_first = 0;
    std::size_t at = from;
    for (; at + kBlockBytes <= text.size(); at += kBlockBytes) {
        const BlockVerdict verdict = weigh_block(block_bits_avx2(text.data() + at), at, escaped_first);
        if (verdict.stopped)
            return verdict.skip;
    }
    return {at - escaped_first, false};
}
#endif

// Steps over the string content from `from` a block of 64 bytes at a time while the blocks hold
// only ASCII and escapes of one character, as tool output and code do. Answers the position past
// the closing quote when such a block holds it; else where the byte-wise scan goes on, at the
// first block that holds anything else or at the last bytes of the text, never inside an escape.
// Processors with AVX2 look at each block in two steps rather than four.
BlockSkip skip_plain_blocks(std::string_view text, std::size_t from) {
#if defined(KESTRELON_SKIM_AVX2)
    static const bool kHasAvx2 = __builtin_cpu_supports("avx2");
    if (kHasAvx2)
        return skip_plain_blocks_avx2(text, from);
#endif
    std::uint64_t escaped_first = 0;
    std::size_t at = from;
    for (; at + kBlockBytes <= text.size(); at += kBlockBytes) {
        const BlockVerdict verdict = weigh_block(block_bits(text.data() + at), at, escaped_first);
        if (verdict.stopped)
            return verdict.skip;
    }
    return {at - escaped_first, false};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<char32_t> hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<char32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<char32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<char32_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

JsonSkim::JsonSkim(std::string_view text) : text_(text) {}

void JsonSkim::skip_white_space_run() {
    while (position_ < text_.size()) {
        const char c = text_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++position_;
    }
}

JsonSkim::Kind JsonSkim::peek() {
    if (!ok_)
        return Kind::None;
    skip_white_space();
    if (position_ >= text_.size()) {
        stop();
        return Kind::None;
    }
    if (depth_ == 0)
        started_ = true;
    const char c = text_[position_];
    switch (c) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::String;
        case 't':
        case 'f':
            return Kind::Boolean;
        case 'n':
            return Kind::Null;
        default:
            if (c == '-' || is_digit(c))
                return Kind::Number;
            stop();
            return Kind::None;
    }
}

bool JsonSkim::open(bool object) {
    if (depth_ >= kMaxJsonDepth) {
        stop();
        return false;
    }
    ++position_;
    object_[depth_++] = object;
    first_ = true;
    return true;
}

void JsonSkim::step_into_value() {
    bool fine = true;
    switch (peek()) {
        case Kind::None:
            return;
        case Kind::Object:
            open(true);
            return;
        case Kind::Array:
            open(false);
            return;
        case Kind::String:
            fine = scan_string(nullptr);
            break;
        case Kind::Number:
            fine = scan_number(nullptr);
            break;
        case Kind::Boolean:
            fine = scan_literal("true") || scan_literal("false");
            break;
        case Kind::Null:
            fine = scan_literal("null");
            break;
    }
    if (!fine)
        stop();
}

void JsonSkim::skip() {
    const Kind kind = peek();
    if (kind == Kind::Object || kind == Kind::Array)
        skip_container();
    else
        step_into_value();
}

void JsonSkim::skip_container() {
    // One loop over the container's bytes, its nesting kept in the container stack rather than in
    // recursion, so the depth of outside input never reaches the call stack.
    const std::size_t base = depth_;
    if (!open(text_[position_] == '{'))
        return;
    bool after_value = false;
    for (;;) {
        skip_white_space();
        if (position_ >= text_.size()) {
            stop();
            return;
        }
        const char c = text_[position_];
        const bool in_object = object_[depth_ - 1];
        const char close = in_object ? '}' : ']';
        if (c == close && (after_value || first_)) {
            ++position_;
            --depth_;
            first_ = false;
            if (depth_ == base)
                return;
            after_value = true;
            continue;
        }
        if (after_value) {
            if (c != ',') {
                stop();
                return;
            }
            ++position_;
            after_value = false;
            continue;
        }
        first_ = false;
        if (in_object) {
            if (c != '"' || !scan_string(nullptr)) {
                stop();
                return;
            }
            skip_white_space();
            if (position_ >= text_.size() || text_[position_] != ':') {
                stop();
                return;
            }
            ++position_;
            skip_white_space();
            if (position_ >= text_.size()) {
                stop();
                return;
            }
        }
        const char value = text_[position_];
        if (value == '{' || value == '[') {
            if (!open(value == '{'))
                return;
            continue;
        }
        bool fine = false;
        if (value == '"')
            fine = scan_string(nullptr);
        else if (value == '-' || is_digit(value))
            fine = scan_number(nullptr);
        else if (value == 't')
            fine = scan_literal("true");
        else if (value == 'f')
            fine = scan_literal("false");
        else if (value == 'n')
            fine = scan_literal("null");
        if (!fine) {
            stop();
            return;
        }
        after_value = true;
    }
}

std::optional<std::string> JsonSkim::take_text() {
    if (peek() != Kind::String) {
        skip();
        return std::nullopt;
    }
    std::string text;
    if (!scan_string(&text)) {
        stop();
        return std::nullopt;
    }
    return text;
}

bool JsonSkim::take_text(std::string& out) {
    out.clear();
    if (peek() != Kind::String) {
        skip();
        return false;
    }
    if (!scan_string(&out)) {
        stop();
        out.clear();
        return false;
    }
    return true;
}

std::optional<nlohmann::json> JsonSkim::take_number() {
    if (peek() != Kind::Number) {
        skip();
        return std::nullopt;
    }
    nlohmann::json value;
    if (!scan_number(&value)) {
        stop();
        return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> JsonSkim::take_number_text() {
    if (peek() != Kind::Number) {
        skip();
        return std::nullopt;
    }
    const std::size_t start = position_;
    if (!scan_number(nullptr)) {
        stop();
        return std::nullopt;
    }
    return text_.substr(start, position_ - start);
}

bool JsonSkim::take_true() {
    if (peek() != Kind::Boolean) {
        skip();
        return false;
    }
    if (scan_literal("true"))
        return true;
    if (!scan_literal("false"))
        stop();
    return false;
}

bool JsonSkim::enter_object() {
    if (peek() != Kind::Object) {
        skip();
        return false;
    }
    return open(true);
}

bool JsonSkim::enter_array() {
    if (peek() != Kind::Array) {
        skip();
        return false;
    }
    return open(false);
}

std::optional<std::string_view> JsonSkim::next_key() {
    if (!ok_ || depth_ == 0 || !object_[depth_ - 1]) {
        stop();
        return std::nullopt;
    }
    std::string_view key;
    if (!advance_member(&key_, &key))
        return std::nullopt;
    return key;
}

bool JsonSkim::next_element() {
    if (!ok_ || depth_ == 0 || object_[depth_ - 1]) {
        stop();
        return false;
    }
    return advance_element();
}

bool JsonSkim::finish() {
    if (!ok_ || !started_ || depth_ != 0)
        return false;
    skip_white_space();
    return position_ == text_.size();
}

bool JsonSkim::advance_member(std::string* key, std::string_view* view) {
    skip_white_space();
    if (position_ < text_.size() && text_[position_] == '}') {
        ++position_;
        --depth_;
        // The container just closed was a value of the one around it, which is past its first.
        first_ = false;
        return false;
    }
    if (!first_) {
        if (position_ >= text_.size() || text_[position_] != ',') {
            stop();
            return false;
        }
        ++position_;
        skip_white_space();
    }
    first_ = false;
    if (position_ >= text_.size() || text_[position_] != '"') {
        stop();
        return false;
    }
    const std::size_t start = position_;
    // Most keys are short plain ASCII: take those in one pass, the rest through the full scan.
    const std::size_t end = plain_run_end(text_, start + 1);
    if (end < text_.size() && text_[end] == '"') {
        if (view != nullptr)
            *view = text_.substr(start + 1, end - start - 1);
        position_ = end + 1;
    } else if (!scan_string(nullptr)) {
        stop();
        return false;
    } else if (view != nullptr) {
        key->clear();
        position_ = start;
        scan_string(key);
        *view = *key;
    }
    skip_white_space();
    if (position_ >= text_.size() || text_[position_] != ':') {
        stop();
        return false;
    }
    ++position_;
    return true;
}

bool JsonSkim::advance_element() {
    skip_white_space();
    if (position_ < text_.size() && text_[position_] == ']') {
        ++position_;
        --depth_;
        // The container just closed was a value of the one around it, which is past its first.
        first_ = false;
        return false;
    }
    if (!first_) {
        if (position_ >= text_.size() || text_[position_] != ',') {
            stop();
            return false;
        }
        ++position_;
    }
    first_ = false;
    return true;
}

bool JsonSkim::scan_string(std::string* out) {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    ++position_;  // the opening quote
    // A string stepped over goes by blocks where it can; a block they cannot take is scanned byte
    // by byte before blocks are tried again. Keys, ids and times end before a block would pay.
    std::size_t blocks_from = position_ + kBlockBytes / 2;
    for (;;) {
        if (out == nullptr && position_ >= blocks_from && size - position_ >= kBlockBytes) {
            const BlockSkip skipped = skip_plain_blocks(text_, position_);
            position_ = skipped.position;
            if (skipped.closed)
                return true;
            blocks_from = position_ + kBlockBytes;
        }
        const std::size_t run = plain_run_end(text_, position_);
        if (out != nullptr)
            out->append(data + position_, run - position_);
        position_ = run;
        if (position_ >= size)
            return false;
        const auto c = static_cast<unsigned char>(data[position_]);
        if (c == '"') {
            ++position_;
            return true;
        }
        if (c == '\\') {
            if (!scan_escape(out))
                return false;
            continue;
        }
        if (c < 0x20)
            return false;
        const std::size_t length = platform::utf8::sequence_length(text_, position_);
        if (length == 0)
            return false;
        if (out != nullptr)
            out->append(data + position_, length);
        position_ += length;
    }
}

bool JsonSkim::scan_escape(std::string* out) {
    auto code_unit = [&]() -> std::optional<char32_t> {
        if (position_ + 4 > text_.size())
            return std::nullopt;
        char32_t value = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            auto digit = hex_digit(text_[position_ + index]);
            if (!digit)
                return std::nullopt;
            value = value * 16 + *digit;
        }
        position_ += 4;
        return value;
    };

    if (position_ + 1 >= text_.size())
        return false;
    const char kind = text_[position_ + 1];
    position_ += 2;
    char plain = 0;
    switch (kind) {
        case '"':
        case '\\':
        case '/':
            plain = kind;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            auto first = code_unit();
            if (!first)
                return false;
            char32_t value = *first;
            if (value >= 0xD800 && value <= 0xDBFF) {
                // A high surrogate must be followed by an escaped low one; alone it names no character.
                if (position_ + 2 > text_.size() || text_[position_] != '\\' || text_[position_ + 1] != 'u')
                    return false;
                position_ += 2;
                auto second = code_unit();
                if (!second || *second < 0xDC00 || *second > 0xDFFF)
                    return false;
                value = 0x10000 + ((value - 0xD800) << 10) + (*second - 0xDC00);
            } else if (value >= 0xDC00 && value <= 0xDFFF) {
                return false;
            }
            if (out != nullptr)
                platform::utf8::append(*out, value);
            return true;
        }
        default:
            return false;
    }
    if (out != nullptr)
        out->push_back(plain);
    return true;
}

bool JsonSkim::scan_number(nlohmann::json* value) {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = position_;
    auto digits = [&] {
        while (position_ < size && is_digit(data[position_]))
            ++position_;
    };
    if (data[position_] == '-')
        ++position_;
    if (position_ >= size || !is_digit(data[position_]))
        return false;
    if (data[position_] == '0')
        ++position_;
    else
        digits();
    bool real = false;
    bool exponent = false;
    if (position_ < size && data[position_] == '.') {
        ++position_;
        if (position_ >= size || !is_digit(data[position_]))
            return false;
        digits();
        real = true;
    }
    if (position_ < size && (data[position_] == 'e' || data[position_] == 'E')) {
        ++position_;
        if (position_ < size && (data[position_] == '+' || data[position_] == '-'))
            ++position_;
        if (position_ >= size || !is_digit(data[position_]))
            return false;
        digits();
        real = true;
        exponent = true;
    }
    const char* first = data + start;
    const char* last = data + position_;
    if (value == nullptr && !exponent && static_cast<std::size_t>(last - first) <= kSurelyFiniteNumberLength)
        return true;

    // Integers that fit 64 bits keep their sign's type; larger ones become doubles, as in the parser.
    if (!real && *first == '-') {
        std::int64_t number = 0;
        if (auto [end, error] = std::from_chars(first, last, number); error == std::errc{} && end == last) {
            if (value != nullptr)
                *value = number;
            return true;
        }
    } else if (!real) {
        std::uint64_t number = 0;
        if (auto [end, error] = std::from_chars(first, last, number); error == std::errc{} && end == last) {
            if (value != nullptr)
                *value = number;
            return true;
        }
    }
    // A double out of range (too large, or too small to tell from zero) is left to the parser.
    double number = 0;
    auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc{} || end != last || !std::isfinite(number))
        return false;
    if (value != nullptr)
        *value = number;
    return true;
}

bool JsonSkim::scan_literal(std::string_view word) {
    if (text_.substr(position_, word.size()) != word)
        return false;
    position_ += word.size();
    return true;
}

}  // namespace kestrelon::usage
