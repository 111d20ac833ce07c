#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::usage {

// A pull reader that walks one JSON text without building a value. The caller asks for the members
// it needs; everything else is checked and stepped over, so a log line carrying megabytes of tool
// output costs one scan of its bytes rather than a tree of strings.
//
// It is a shortcut in front of parse_outside_json, never a second opinion: it accepts only texts
// that parse_outside_json accepts and gives the same values for them. Whatever it is not sure of
// (a text that is not valid JSON, a number out of the range of a double, nesting deeper than
// kMaxJsonDepth, a NUL or byte order mark outside a string) stops the skim; `finish` then answers
// false and the caller reads the text with parse_outside_json, whose answer is the one that counts.
//
// Calls after the skim stopped do nothing and give nothing, so loops over members end by themselves.
class JsonSkim {
public:
    enum class Kind { None, Object, Array, String, Number, Boolean, Null };

    explicit JsonSkim(std::string_view text);

    // The kind of the next value, judged by its first character; None once the skim has stopped.
    Kind peek();

    // Steps over the next value, checking all of it.
    void skip();

    // The next value, decoded, when it is a string; any other value is stepped over.
    std::optional<std::string> take_text();

    // The same into `out`, whose room is reused from one call to the next: true when the value was a
    // string, `out` then holding it; `out` is left empty otherwise.
    bool take_text(std::string& out);

    // The next value when it is a number, typed as parse_outside_json types it (unsigned for a
    // non-negative integer, signed for a negative one, a double otherwise); any other value is
    // stepped over.
    std::optional<nlohmann::json> take_number();

    // The text of the next value when it is a number, checked as `skip` checks it but not
    // converted, for a caller that reads the digits itself; any other value is stepped over.
    std::optional<std::string_view> take_number_text();

    // Whether the next value is the literal true; any value is stepped over.
    bool take_true();

    // Enters the next value when it is an object; any other value is stepped over and the answer is
    // false.
    bool enter_object();

    // The key of the next member of the object entered last, its value next in line; nothing at the
    // end of the object, which is then left, or when the skim stopped. The key lasts until the next
    // call. Every member's value must be taken, skipped or entered (and walked to its end).
    std::optional<std::string_view> next_key();

    // Enters the next value when it is an array; any other value is stepped over and the answer is
    // false.
    bool enter_array();

    // Whether the array entered last has another element, which is then next in line; false at its
    // end, where the array is left, or when the skim stopped.
    bool next_element();

    // True when the text was one valid JSON value, walked to its end, and nothing stopped the skim.
    bool finish();

    // How far into the text the skim has read: just past the last thing it consumed (a key and
    // its colon, a value, a container's end), or at the next value once `peek` has looked at it.
    // Lets a caller that edits the text find a member's bytes.
    std::size_t offset() const { return position_; }

private:
    void stop() { ok_ = false; }
    // Compact JSON has no white space between tokens, so most calls find none and return at once.
    void skip_white_space() {
        if (position_ < text_.size() && static_cast<unsigned char>(text_[position_]) > ' ')
            return;
        skip_white_space_run();
    }
    void skip_white_space_run();
    // Consumes a scalar, or opens the container that starts here.
    void step_into_value();
    // Steps over the whole container that starts here.
    void skip_container();
    bool open(bool object);
    // Moves to the next member of the innermost object; `key` receives it decoded when not null.
    bool advance_member(std::string* key, std::string_view* view);
    bool advance_element();
    // Consumes a string starting at its opening quote; decodes it into `out` when not null.
    bool scan_string(std::string* out);
    bool scan_escape(std::string* out);
    // Consumes a number; gives its value when `value` is not null.
    bool scan_number(nlohmann::json* value);
    bool scan_literal(std::string_view word);

    std::string_view text_;
    std::size_t position_ = 0;
    bool ok_ = true;
    bool started_ = false;
    // Whether each open container is an object, innermost at depth_ - 1; kept inline so that a skim
    // allocates nothing. Only the innermost container can still be before its first element.
    std::bitset<kMaxJsonDepth> object_;
    std::size_t depth_ = 0;
    bool first_ = true;
    std::string key_;
};

}  // namespace kestrelon::usage
