#pragma once

// The depth-limited builder behind parse_outside_json, shared with the strict record reader.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::usage::detail {

// The JSON library's message without the part where it quotes the input it had read ("; last
// read: '...'", or the number in "number overflow parsing '...'"). A line cut off inside a token
// would otherwise carry a piece of that token, a bearer token perhaps, into an error text.
inline std::string without_input_echo(std::string message) {
    for (std::string_view marker : {"; last read: ", " parsing '"}) {
        if (const auto echo = message.find(marker); echo != std::string::npos)
            message.resize(echo);
    }
    return message;
}

// Builds the value from the parser's events with an explicit stack of open containers, so that
// neither parsing nor building recurses, and stops the parse at the first container that would
// open deeper than kMaxJsonDepth. Duplicate keys keep the last value, as the library's own
// builder does.
template <typename BasicJson>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit DepthLimitedBuilder(BasicJson& root) : root_(root) {}

    bool null() { return place(BasicJson(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(BasicJson(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(BasicJson(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(BasicJson(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return place(BasicJson(value)) != nullptr; }
    bool string(string_t& value) { return place(BasicJson(std::move(value))) != nullptr; }
    bool binary(binary_t& value) { return place(BasicJson::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(BasicJson::value_t::object); }
    bool key(string_t& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(BasicJson::value_t::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const typename BasicJson::exception& error) {
        problem_ = without_input_echo(error.what());
        return false;
    }

    std::string problem() const { return problem_; }

    // The container the parser is in, none at the top level.
    const BasicJson* current() const { return open_.empty() ? nullptr : open_.back(); }

private:
    // Puts a finished value where the parser is: the root, the next element of the open array or
    // the member whose key came last.
    BasicJson* place(BasicJson value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        BasicJson& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(typename BasicJson::value_t type) {
        if (open_.size() >= kMaxJsonDepth) {
            problem_ = too_deep_json_text();
            return false;
        }
        open_.push_back(place(BasicJson(type)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    BasicJson& root_;
    std::vector<BasicJson*> open_;
    BasicJson* member_ = nullptr;
    std::string problem_;
};


}  // namespace kestrelon::usage::detail
