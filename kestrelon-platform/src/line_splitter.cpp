#include "kestrelon/platform/line_splitter.hpp"

#include <cstring>

namespace kestrelon::platform {

namespace {

// A line assembled from several reads was held here; a file's open line lives as long as its
// cursor, so it should not keep the memory of the longest line it ever held.
void release(std::string& bytes) {
    std::string().swap(bytes);
}

}  // namespace

void split_lines(std::string_view chunk, OpenLine& open, std::size_t max_line_bytes,
                 std::uint64_t& overlong_lines, const std::function<void(std::string_view)>& on_line) {
    while (!chunk.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        const std::size_t length =
            found == nullptr ? chunk.size()
                             : static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        if (!open.overlong && length > max_line_bytes - open.bytes.size()) {
            // Past the cap: what was gathered goes, and so does the rest of the line as it comes.
            open.overlong = true;
            release(open.bytes);
        }
        if (found == nullptr) {
            if (!open.overlong)
                open.bytes.append(chunk);
            return;
        }
        if (open.overlong) {
            ++overlong_lines;
            open.overlong = false;
        } else if (open.bytes.empty()) {
            on_line(chunk.substr(0, length));
        } else {
            open.bytes.append(chunk.substr(0, length));
            on_line(open.bytes);
            release(open.bytes);
        }
        chunk.remove_prefix(length + 1);
    }
}

void finish_lines(OpenLine& open, std::uint64_t& overlong_lines,
                  const std::function<void(std::string_view)>& on_line) {
    if (open.overlong)
        ++overlong_lines;
    else if (!open.bytes.empty())
        on_line(open.bytes);
    release(open.bytes);
    open.overlong = false;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace kestrelon::platform
