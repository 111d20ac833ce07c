#include "line_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrelon::codex::detail {

namespace {

// Pages that a handed-out line left behind are given back only when there are this many bytes of
// them: an ordinary answer of a few kilobytes should not cost a system call.
constexpr std::size_t kReleaseThresholdBytes = 1024 * 1024;

std::size_t page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::size_t round_up_to_page(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

}  // namespace

std::optional<LineBuffer> LineBuffer::reserve(std::size_t max_line_bytes) {
    const std::size_t reserved = round_up_to_page(max_line_bytes + 1);
    // Address space only: untouched pages cost no memory, and NORESERVE keeps the reservation from
    // counting against the system's commit limit until bytes are really written.
    void* data =
        ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED)
        return std::nullopt;
    return LineBuffer(static_cast<char*>(data), reserved, max_line_bytes);
}

LineBuffer::LineBuffer(char* data, std::size_t reserved, std::size_t max_line_bytes)
    : data_(data), reserved_(reserved), max_line_bytes_(max_line_bytes) {}

LineBuffer::LineBuffer(LineBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      max_line_bytes_(other.max_line_bytes_),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      searched_(std::exchange(other.searched_, 0)),
      touched_(std::exchange(other.touched_, 0)) {}

LineBuffer::~LineBuffer() {
    if (data_ != nullptr)
        ::munmap(data_, reserved_);
}

std::span<char> LineBuffer::space(std::size_t limit) {
    const std::size_t capacity = max_line_bytes_ + 1;
    const std::size_t room = capacity - std::min(capacity, end_);
    return {data_ + end_, std::min(room, limit)};
}

void LineBuffer::commit(std::size_t count) {
    end_ += count;
    touched_ = std::max(touched_, end_);
}

std::optional<std::string_view> LineBuffer::next_line() {
    // A long line arrives in many reads; searching it from its start after each one would cost time
    // growing with the square of its length.
    const std::size_t from = std::max(searched_, begin_);
    const void* found = from < end_ ? std::memchr(data_ + from, '\n', end_ - from) : nullptr;
    if (found == nullptr) {
        searched_ = end_;
        return std::nullopt;
    }
    const std::size_t line_end = static_cast<std::size_t>(static_cast<const char*>(found) - data_) + 1;
    const std::string_view line(data_ + begin_, line_end - begin_);
    begin_ = line_end;
    searched_ = line_end;
    return line;
}

void LineBuffer::compact() {
    if (begin_ > 0) {
        std::memmove(data_, data_ + begin_, end_ - begin_);
        end_ -= begin_;
        searched_ -= std::min(searched_, begin_);
        begin_ = 0;
    }
    if (touched_ - end_ < kReleaseThresholdBytes)
        return;
    const std::size_t from = round_up_to_page(end_);
    const std::size_t to = round_up_to_page(touched_);
    // The pages read as zeros if they are used again; nothing in them is needed any more.
    if (to > from)
        ::madvise(data_ + from, to - from, MADV_DONTNEED);
    touched_ = end_;
}

std::string_view LineBuffer::rest() const {
    return {data_ + begin_, end_ - begin_};
}

bool LineBuffer::overflowed() const {
    return searched_ >= end_ && end_ - begin_ > max_line_bytes_;
}

}  // namespace kestrelon::codex::detail
