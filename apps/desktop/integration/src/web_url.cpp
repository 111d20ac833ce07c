/*
 * Parses absolute web addresses into their parts, normalises them much as browsers do, and writes
 * them back as text. The entry function trims and checks the input, takes off the scheme, fragment
 * and query, and hands the remainder to one of three parsers: for file URLs, for the other special
 * schemes, or for everything else. Those share the helpers for authorities, hosts and paths, and a
 * failure in any of them ends the parse with an empty result. The predicates at the end compare
 * against the normalised form, so they belong after parsing.
 */
#include "web_url.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::integration {

namespace {

using platform::ascii::lower;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for anything that is no hexadecimal digit, so callers test for a value of at least 0.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    // "file" ends here as well, although it is special: it has no default port.
    return std::nullopt;
}

// The percent-encode sets browsers use for each part of a URL. Bytes of UTF-8 sequences are
// above 0x7E and therefore always encoded.
using EncodeSet = bool (*)(unsigned char);

// Takes an unsigned byte because a plain char may be negative above 0x7F and would then compare
// wrongly. The query set extends this one, the path set extends the query set, and the userinfo
// set extends the path set.
bool in_c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7e;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) ||
           std::string_view(" \"<>`").find(static_cast<char>(c)) != std::string_view::npos;
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) ||
           std::string_view(" \"#<>").find(static_cast<char>(c)) != std::string_view::npos;
}
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || std::string_view("?^`{}").find(static_cast<char>(c)) != std::string_view::npos;
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) ||
           std::string_view("/:;=@[\\]|").find(static_cast<char>(c)) != std::string_view::npos;
}

// "é" is the bytes C3 A9 in UTF-8 and becomes "%C3%A9". None of the sets holds "%", so escapes
// already in the text stay as they are and are not encoded twice.
std::string percent_encode(std::string_view text, EncodeSet set) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (set(byte)) {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hexadecimal digits after the sign; "%zz" or a lone "%" at the end is
        // copied unchanged. Decoding is a single pass, so "%2541" gives "%41" and not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Never returns an empty list, so callers may use back() directly. An empty text gives one empty
// part, and a trailing separator adds an empty part at the end.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// IPv6 addresses as the URL Standard reads them, "::" compression and a trailing IPv4 form
// included.
using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    // `piece` is the index of the next 16-bit group to fill. `compress`, once set, is the index
    // just after the group where "::" stood.
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    // Reading past the end gives a NUL, which is no digit, colon or dot, so the tests below stop
    // there without a bounds check.
    auto c = [&](std::size_t offset = 0) -> char {
        return at + offset < input.size() ? input[at + offset] : '\0';
    };
    const auto end = [&] { return at >= input.size(); };

    // An address may begin with "::" but not with a single colon.
    if (c() == ':') {
        if (c(1) != ':')
            return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (!end()) {
        // Input is left over although all eight groups are filled.
        if (piece == 8)
            return std::nullopt;
        // The colon after a group is consumed further down, so a colon met here is the second of
        // "::". It may occur once, as two would leave the number of zero groups open.
        if (c() == ':') {
            if (compress)
                return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits. A fifth is neither a colon nor the end and is refused below.
        while (length < 4 && hex_value(c()) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(c()));
            ++at;
            ++length;
        }
        if (c() == '.') {
            // An IPv4 tail fills two groups, so it can start at index 6 at the latest.
            if (length == 0 || piece > 6)
                return std::nullopt;
            // The digits before the dot were read as hexadecimal; this steps back to read them
            // again as decimal.
            at -= length;
            int numbers_seen = 0;
            while (!end()) {
                if (numbers_seen > 0) {
                    if (c() != '.' || numbers_seen >= 4)
                        return std::nullopt;
                    ++at;
                }
                if (!is_digit(c()))
                    return std::nullopt;
                std::optional<unsigned> part;
                while (is_digit(c())) {
                    const unsigned digit = static_cast<unsigned>(c() - '0');
                    if (!part)
                        part = digit;
                    else if (*part == 0)
                        return std::nullopt;
                    else
                        part = *part * 10 + digit;
                    if (*part > 255)
                        return std::nullopt;
                    ++at;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++at;
            // A single colon must be followed by something: "1:" is refused, while "1::" leaves a
            // colon for the next round.
            if (end())
                return std::nullopt;
        } else if (!end()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the groups read after "::" to the end, leaving zeros in the gap. For "1::2" the 2 was
    // stored at index 2 with `compress` at 2; one swap puts it at index 7.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means a lone zero group is never shortened, and the strict comparison below
    // keeps the first of equally long runs. 1:0:0:2:0:0:3:4 is written as [1::2:0:0:3:4].
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0)
            ++run;
        if (run > longest) {
            longest = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // After an earlier group its own colon is already written, so one more completes the
            // "::".
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        std::string piece;
        // Drops leading zeros, while the test for an empty piece makes sure that zero is still
        // written as "0".
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4)
            piece.insert(piece.begin(), kDigits[value & 0xf]);
        out += piece;
        if (i != 7)
            out += ':';
    }
    return out + "]";
}

// One part of an IPv4 address in the forms browsers accept: decimal, "0x" hexadecimal or
// "0"-led octal. Values saturate above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned radix = 10;
    // "0x10" is 16, "010" is 8, and a single "0" stays decimal. "0x" without digits counts as 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        // The cap keeps long digit strings from overflowing: 2^33 times 16 still fits in 64 bits.
        value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ULL << 33);
    }
    return value;
}

// Decides whether a host must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Catches digits that are no valid number, such as "09". The host is then refused as a bad
    // address instead of passing as a name.
    if (!last.empty() && std::ranges::all_of(last, is_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last part fills all the bytes the others leave, so its limit depends on their count.
    // With two parts it may be up to 2^24 - 1: "127.1" becomes 127.0.0.1. At most four parts reach
    // this line, which keeps the shift between 8 and 32.
    if (numbers.back() >= (1ULL << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0)
            out += '.';
    }
    return out;
}

bool is_forbidden_host_code_point(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' ||
           std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Adds "%", which can remain after decoding from a malformed or doubly encoded escape, and the
// other control characters.
bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7f;
}

std::optional<std::string> parse_bracketed_ipv6(std::string_view text) {
    if (!text.ends_with(']'))
        return std::nullopt;
    // Callers have checked the opening bracket and the test above the closing one, so there are at
    // least two characters to strip.
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address)
        return std::nullopt;
    return serialize_ipv6(*address);
}

// The host of an http(s)-like URL. International domain names are not supported: their ASCII
// form needs the IDNA tables, and no endpoint of the platform uses one.
std::optional<std::string> parse_domain_host(std::string_view text) {
    if (text.starts_with('['))
        return parse_bracketed_ipv6(text);
    // Decoding comes before the checks, so an escaped "/" is refused like a plain one, and
    // "EX%41MPLE.com" becomes "example.com".
    std::string domain = lower(percent_decode(text));
    if (domain.empty() || std::ranges::any_of(domain, [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_code_point(c);
        }))
        return std::nullopt;
    if (ends_in_a_number(domain))
        return parse_ipv4(domain);
    return domain;
}

// The host of a URL of any other scheme, kept as written apart from encoding.
std::optional<std::string> parse_opaque_host(std::string_view text) {
    if (text.starts_with('['))
        return parse_bracketed_ipv6(text);
    // "%" is allowed here, unlike in a domain, because the text is not decoded and its escapes are
    // kept.
    if (std::ranges::any_of(text, is_forbidden_host_code_point))
        return std::nullopt;
    return percent_encode(text, in_c0_control_set);
}

// `host` is a view into the text being parsed and must not outlive it. `port` stays empty when
// none is given or when it is the scheme's default.
struct Authority {
    std::string username;
    std::string password;
    std::string_view host;
    std::optional<std::uint16_t> port;
};

std::optional<Authority> split_authority(std::string_view text, std::string_view scheme) {
    Authority authority;
    // The last "@" ends the user information; earlier ones belong to it and are encoded.
    // "a@b@host" has the username "a%40b".
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = text.substr(0, at);
        text = text.substr(at + 1);
        if (text.empty())
            return std::nullopt;
        // The first colon separates name and password, so further colons go into the password,
        // encoded.
        const auto colon = userinfo.find(':');
        authority.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos)
            authority.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
    // Colons inside brackets belong to an IPv6 address and do not start the port.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < text.size() && colon == std::string_view::npos; ++i) {
        if (text[i] == '[')
            in_brackets = true;
        else if (text[i] == ']')
            in_brackets = false;
        else if (text[i] == ':' && !in_brackets)
            colon = i;
    }
    authority.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c))
                return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked at every digit so that a long number cannot overflow. Leading zeros are
            // accepted: "0080" is port 80.
            if (port > 65535)
                return std::nullopt;
        }
        // "https" with 443 gets no port, so it serialises the same as without one. A colon with
        // nothing after it also means no port.
        if (!digits.empty() && default_port(scheme) != port)
            authority.port = static_cast<std::uint16_t>(port);
    }
    return authority;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || platform::ascii::iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    const std::string folded = lower(segment);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// A hierarchical path with "." and ".." resolved, written back as "/"-led segments. Special
// schemes take "\" as a separator too.
std::string parse_path(std::string_view text, bool special) {
    const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    // The leading separator is dropped because the output puts "/" before each segment. An empty
    // path stays empty for other schemes, while for special ones the loop yields one empty segment
    // and thus "/".
    if (!text.empty() && is_separator(text.front()))
        text.remove_prefix(1);
    else if (text.empty() && !special)
        return "";
    std::vector<std::string> segments;
    while (true) {
        const auto end = std::ranges::find_if(text, is_separator) - text.begin();
        const std::string_view segment = text.substr(0, static_cast<std::size_t>(end));
        const bool last = static_cast<std::size_t>(end) == text.size();
        if (is_double_dot(segment)) {
            // ".." at the root has nothing to remove and is ignored, so a path cannot climb above
            // it.
            if (!segments.empty())
                segments.pop_back();
            // A final dot segment leaves a trailing slash: "/a/b/.." becomes "/a/" and "/a/."
            // becomes "/a/".
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last)
            break;
        text.remove_prefix(static_cast<std::size_t>(end) + 1);
    }
    std::string out;
    for (const auto& segment : segments)
        out += "/" + segment;
    return out;
}

std::optional<WebUrl> parse_special(WebUrl url, std::string_view rest) {
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    while (!rest.empty() && is_separator(rest.front()))
        rest.remove_prefix(1);
    // The query and fragment are already cut off, so only a separator or the end of the text can
    // close the authority.
    const auto authority_end = std::ranges::find_if(rest, is_separator) - rest.begin();
    auto authority = split_authority(rest.substr(0, static_cast<std::size_t>(authority_end)), url.scheme);
    if (!authority || authority->host.empty())
        return std::nullopt;
    url.host = parse_domain_host(authority->host);
    if (!url.host)
        return std::nullopt;
    url.username = std::move(authority->username);
    url.password = std::move(authority->password);
    url.port = authority->port;
    url.path = parse_path(rest.substr(static_cast<std::size_t>(authority_end)), true);
    return url;
}

std::optional<WebUrl> parse_file(WebUrl url, std::string_view rest) {
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    url.host = "";
    if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
        rest.remove_prefix(2);
        const auto host_end = std::ranges::find_if(rest, is_separator) - rest.begin();
        const std::string_view host = rest.substr(0, static_cast<std::size_t>(host_end));
        if (!host.empty()) {
            url.host = parse_domain_host(host);
            if (!url.host)
                return std::nullopt;
            if (*url.host == "localhost")
                url.host = "";
        }
        rest.remove_prefix(static_cast<std::size_t>(host_end));
    }
    url.path = parse_path(rest, true);
    return url;
}

std::optional<WebUrl> parse_non_special(WebUrl url, std::string_view rest) {
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // A backslash is no separator for these schemes. Without a slash the authority runs to the
        // end of the text.
        const std::size_t authority_end = std::min(rest.find('/'), rest.size());
        auto authority = split_authority(rest.substr(0, authority_end), url.scheme);
        if (!authority)
            return std::nullopt;
        url.host = parse_opaque_host(authority->host);
        // An empty host is accepted by itself, but not together with a port or credentials.
        if (!url.host || (url.host->empty() &&
                          (authority->port || !authority->username.empty() || !authority->password.empty())))
            return std::nullopt;
        url.username = std::move(authority->username);
        url.password = std::move(authority->password);
        url.port = authority->port;
        url.path = parse_path(rest.substr(authority_end), false);
    } else if (rest.starts_with('/')) {
        url.path = parse_path(rest, false);
    } else {
        // Text without a leading slash, such as the part after "mailto:", is no hierarchy: dot
        // segments are kept, and just control and non-ASCII bytes are encoded.
        url.path = percent_encode(rest, in_c0_control_set);
    }
    return url;
}

}  // namespace

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without this a path that begins with an empty segment would read back as a host.
        out += "/.";
    }
    out += path;
    // A query that is present but empty still writes its "?", so "a:b?" and "a:b" stay distinct.
    // The fragment works the same way.
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    // The ends are trimmed by now, so this refuses control characters inside the text. The length
    // limit likewise applies to the trimmed text, before any encoding lengthens it.
    if (text.empty() || text.size() > kLongestWebUrl || !platform::utf8::is_valid(text) ||
        std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;

    // A scheme is required, so relative references such as "/a" are refused.
    if (!is_alpha(text.front()))
        return std::nullopt;
    const std::size_t colon = static_cast<std::size_t>(
        std::ranges::find_if_not(
            text, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }) -
        text.begin());
    if (colon == text.size() || text[colon] != ':')
        return std::nullopt;

    WebUrl url;
    url.scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    const bool special = is_special(url.scheme);
    // The fragment is cut off before the query because a "?" after "#" belongs to the fragment:
    // "?b#c?d" gives the query "b" and the fragment "c?d".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), special ? in_special_query_set : in_query_set);
        rest = rest.substr(0, question);
    }
    // Tested before the special schemes, which include "file" as well but demand a host.
    if (url.scheme == "file")
        return parse_file(std::move(url), rest);
    if (special)
        return parse_special(std::move(url), rest);
    return parse_non_special(std::move(url), rest);
}

bool is_local_development_host(std::string_view host) {
    // Exact comparison with the normalised spelling. Parsing has already turned "LOCALHOST",
    // "127.1" and "[0:0:0:0:0:0:0:1]" in an http URL into these forms; a raw host text would not
    // match.
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_trusted_transport(const WebUrl& url) {
    if (!url.host || url.host->empty())
        return false;
    // Accepts https with any host, and http only with the three local hosts. Other schemes, "wss"
    // included, give false.
    return url.scheme == "https" || (url.scheme == "http" && is_local_development_host(*url.host));
}

}  // namespace kestrelon::integration
