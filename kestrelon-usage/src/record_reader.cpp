/*
 * Checks JSON records against tables of field rules and returns the values in table order, or a
 * message that names the first problem. Reading does the checking and works on any parsed value.
 * For text, StrictBuilder first drives the parser, refuses repeated known keys and notes where the
 * keys of each described object stand; Reading then walks the finished document with those notes,
 * and the failing object and key are turned back into a line and column. The phrasing of messages
 * comes from a RecordWording, so the same checks can speak in different styles.
 */
#include "kestrelon/usage/record_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "json_builder.hpp"
#include "kestrelon/usage/quoted.hpp"

namespace kestrelon::usage {

using nlohmann::json;

namespace {

std::string describe_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // The shortest digits that read back as the same number, written out without an exponent and
    // padded with zeros: 1e23 is "100000000000000000000000.0", not the exact binary value
    // 99999999999999991611392 that a fixed-notation conversion would spell out. A decimal point
    // is always present so that 12.0 is told apart from the integer 12.
    char buffer[64];
    // Without a precision argument to_chars gives the shortest digits that round-trip, in the form
    // d.ddde+XX. The steps below take that apart into sign, digits and exponent.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return std::to_string(value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto exponent_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, exponent_at)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    auto exponent_text = text.substr(exponent_at + 1);
    // from_chars accepts a leading minus but not a plus, so 1e+23 would otherwise leave the
    // exponent at 0.
    if (exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // Where the decimal point falls, counted in digits from the left of `digits`.
    const long point = 1L + exponent;
    // Three cases follow. 0.00125 is 1.25e-03: digits "125", point -2, so two zeros go between
    // "0." and the digits. 1e23 has one digit and point 24, so 23 zeros and ".0" follow it. 12.5
    // has digits "125" and point 2, so the split gives "12" and "5".
    const long count = static_cast<long>(digits.size());
    if (point <= 0)
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= count)
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    else
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    return out;
}

// The plain style gives the reason alone; other wordings can use the record and key passed here to
// say which member is meant.
std::string plain_member(std::string_view, std::string_view, std::string reason) {
    return reason;
}

std::string plain_missing(std::string_view, std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string plain_duplicate(std::string_view, std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string plain_at(std::string message, const TextPosition& where) {
    return message + " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
}

// The JSON library's message without its own prefix ("[json.exception.parse_error.101] parse error
// at line 1, column 5: ") and without the input it quotes; text after the value is named as such.
std::string plain_syntax(const std::string& library_message, const TextPosition& where) {
    if (library_message.ends_with("expected end of input"))
        return plain_at("trailing characters", where);
    std::string text = detail::without_input_echo(library_message);
    // The first ": " ends the library's position prefix, so everything up to it is dropped.
    // Without one the text is kept whole.
    if (const auto colon = text.find(": "); colon != std::string::npos)
        text = text.substr(colon + 2);
    return plain_at(std::move(text), where);
}

// Where each object that a table describes keeps its keys in the text, and where it ends: the
// strict reader checks members in the order of the text and names the place of a problem.
struct ObjectTrace {
    // In text order, unknown keys included, each with the position reached when the key had been
    // read.
    std::vector<std::pair<std::string, TextPosition>> keys;
    TextPosition end;
};
using Traces = std::unordered_map<const json*, ObjectTrace>;

// A failure, with the object and member it concerns (no member: the object as a whole).
struct Failure {
    std::string text;
    // Serves as the key into Traces when a position is wanted; it stands for the identity of the
    // object, not its contents.
    const json* object = nullptr;
    std::string key;
};

// Applies field rules to parsed values and stops at the first failure. Control runs from read to
// read_object or read_array, from there to take for each member, and back into read for the
// entries of a Map that has its own table. With traces set, members are checked in text order.
struct Reading {
    const RecordWording& wording;
    const Traces* traces = nullptr;

    // In the plain wording, the number 5 where a string is due gives: invalid type: integer `5`,
    // expected a string.
    std::string invalid(const json& value, std::string_view what, std::string_view expected) const {
        return std::string(what) + ": " + wording.describe(value) + ", expected " + std::string(expected);
    }

    std::optional<std::string> check_unsigned(const json& value, std::uint64_t maximum,
                                              std::string_view expected) const {
        // A parsed non-negative integer is stored unsigned, one built in code may be stored signed;
        // both count by their value.
        if (!value.is_number_integer())
            return invalid(value, "invalid type", expected);
        // Has to come before the unsigned read below, which would turn -1 into a huge number and
        // describe the range instead of the sign. Out-of-range integers are an invalid value, not
        // an invalid type: 4294967296 fails this way for U32.
        if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return invalid(value, "invalid value", expected);
        if (value.get<std::uint64_t>() > maximum)
            return invalid(value, "invalid value", expected);
        return std::nullopt;
    }

    std::optional<std::string> check_type(const json& value, const FieldRule& field) const {
        // Only the String case makes use of this; the other types name the same expectation
        // whether or not null is allowed.
        const bool or_null = wording.nullable_says_or_null && field.presence == Presence::Nullable;
        switch (field.type) {
            case FieldType::String:
                if (value.is_string())
                    return std::nullopt;
                return invalid(value, "invalid type", or_null ? "a string or null" : "a string");
            case FieldType::Boolean:
                if (value.is_boolean())
                    return std::nullopt;
                return invalid(value, "invalid type", "a boolean");
            case FieldType::U32:
                return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
            case FieldType::U64:
                return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
            case FieldType::F64:
                // Integers count as well, so 12 is accepted for F64 and stays an integer in the
                // returned value.
                if (value.is_number())
                    return std::nullopt;
                return invalid(value, "invalid type", "f64");
            case FieldType::StringList:
                if (!value.is_array())
                    return invalid(value, "invalid type", "a sequence");
                // The message describes the offending element and not the list, and the first one
                // ends the check. An empty list passes.
                for (const auto& element : value) {
                    if (!element.is_string())
                        return invalid(element, "invalid type", "a string");
                }
                return std::nullopt;
            case FieldType::Map:
                if (value.is_object())
                    return std::nullopt;
                return invalid(value, "invalid type", "a map");
            case FieldType::Any:
                return std::nullopt;
            case FieldType::Custom:
                // A Custom field without a check function accepts any value.
                return field.check ? field.check(value) : std::nullopt;
        }
        return std::nullopt;
    }

    // A present member: nothing for a null Nullable field, else the checked value. The entries of
    // a Map with a table are read as records of their own, and their failures are theirs.
    std::expected<std::optional<json>, Failure> take(const json& object, std::string_view record,
                                                     const json& value, const FieldRule& field) const {
        // Must precede the type check, which would reject null for a Nullable string. For any
        // other presence null goes on to check_type like an ordinary value.
        if (value.is_null() && field.presence == Presence::Nullable)
            return std::optional<json>();
        if (auto error = check_type(value, field))
            return std::unexpected(Failure{wording.member(record, field.key, std::move(*error)), &object,
                                           std::string(field.key)});
        if (field.type == FieldType::Map && field.entries != nullptr) {
            // Entries must be objects, are checked in the order given and share this wording. The
            // values read from them are dropped, since only the verdict matters: the caller
            // receives the whole map as one value. A failure inside an entry keeps the entry's own
            // object and key, so its position points into the entry.
            const RecordPolicy entries{field.entries->name, RecordShape::Object, CheckOrder::AsGiven, &wording};
            for (const auto& [key, entry] : value.items()) {
                auto entry_values = read(entry, entries, field.entries->fields);
                if (!entry_values)
                    return std::unexpected(entry_values.error());
            }
        }
        return std::optional<json>(value);
    }

    std::expected<FieldValues, Failure> read_object(const json& object, const RecordPolicy& policy,
                                                    std::span<const FieldRule> fields) const {
        // One slot per rule, in table order, so callers can index by field position. An absent
        // member that is not Required and a null Nullable one both leave their slot without a
        // value.
        FieldValues values(fields.size());
        auto take_at = [&](std::size_t index, const json& value) -> std::expected<void, Failure> {
            auto taken = take(object, policy.name, value, fields[index]);
            if (!taken)
                return std::unexpected(taken.error());
            values[index] = std::move(*taken);
            return {};
        };
        // No key is recorded, because an absent member has no place in the text; the end of the
        // object is reported instead.
        auto missing = [&](const FieldRule& field) {
            return Failure{wording.missing(policy.name, field.key), &object, {}};
        };

        // The two orders differ in which problem wins. Take required strings a and b and the
        // object {"b": 1}: AsDeclared reaches a first and reports it missing, while AsGiven checks
        // the members present first and reports the type of b.
        if (policy.order == CheckOrder::AsDeclared) {
            for (std::size_t index = 0; index < fields.size(); ++index) {
                const auto found = object.is_object() ? object.find(fields[index].key) : object.end();
                if (found == object.end()) {
                    if (fields[index].presence == Presence::Required)
                        return std::unexpected(missing(fields[index]));
                    continue;
                }
                if (auto taken = take_at(index, *found); !taken)
                    return std::unexpected(taken.error());
            }
            return values;
        }

        // Members in the order of the text when it is known, else in the order the object keeps.
        auto check_member = [&](std::string_view key, const json& value) -> std::expected<void, Failure> {
            for (std::size_t index = 0; index < fields.size(); ++index) {
                if (fields[index].key == key)
                    return take_at(index, value);
            }
            // A key without a rule is ignored, so unknown members never make a record fail.
            return {};
        };
        const ObjectTrace* trace = nullptr;
        if (traces != nullptr) {
            if (const auto found = traces->find(&object); found != traces->end())
                trace = &found->second;
        }
        if (trace != nullptr) {
            for (const auto& [key, where] : trace->keys) {
                const auto found = object.find(key);
                if (found == object.end())
                    continue;
                if (auto checked = check_member(key, *found); !checked)
                    return std::unexpected(checked.error());
            }
        } else {
            for (const auto& [key, value] : object.items()) {
                if (auto checked = check_member(key, value); !checked)
                    return std::unexpected(checked.error());
            }
        }
        // Absence can be judged only after the members present have been checked; of several
        // absent fields the first in the table is reported.
        for (const FieldRule& field : fields) {
            if (field.presence == Presence::Required && !object.contains(field.key))
                return std::unexpected(missing(field));
        }
        return values;
    }

    // Reads a record written as an array, where the element at index i belongs to rule i. Fields
    // at the end that are not Required may be left off, but none in the middle can be skipped.
    std::expected<FieldValues, Failure> read_array(const json& array, const RecordPolicy& policy,
                                                   std::span<const FieldRule> fields) const {
        const auto with_elements = [&](std::size_t count) {
            return "struct " + std::string(policy.name) + " with " + std::to_string(count) +
                   (count == 1 ? " element" : " elements");
        };
        FieldValues values(fields.size());
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (index >= array.size()) {
                // With two required fields and one element, index 1 is past the end and the
                // message reads: invalid length 1, expected struct NAME with 2 elements.
                if (fields[index].presence == Presence::Required)
                    return std::unexpected(Failure{"invalid length " + std::to_string(index) + ", expected " +
                                                       with_elements(fields.size()),
                                                   &array,
                                                   {}});
                continue;
            }
            auto taken = take(array, policy.name, array[index], fields[index]);
            if (!taken)
                return std::unexpected(taken.error());
            values[index] = std::move(*taken);
        }
        // Checked last, so a bad element among the expected ones is reported before the surplus.
        if (array.size() > fields.size())
            return std::unexpected(Failure{"invalid length " + std::to_string(array.size()) +
                                               ", expected fewer elements in array",
                                           &array,
                                           {}});
        return values;
    }

    std::expected<FieldValues, Failure> read(const json& value, const RecordPolicy& policy,
                                             std::span<const FieldRule> fields) const {
        if (value.is_object())
            return read_object(value, policy, fields);
        if (value.is_array() && policy.shape == RecordShape::ObjectOrArray)
            return read_array(value, policy, fields);
        // Anything that is not an object is treated as an empty one: required fields are then
        // reported as missing, and a record without required fields is read with no values at all.
        if (policy.shape == RecordShape::KeysOfObject)
            return read_object(json::object(), policy, fields);
        return std::unexpected(
            Failure{invalid(value, "invalid type", "struct " + std::string(policy.name)), &value, {}});
    }
};

// An iterator over the text that notes how far the JSON library has read, so that a key's place is
// known when the parser reports it.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // The parser works on copies of the iterator, so progress is kept outside them, behind a
    // shared pointer. The end iterator passes null, as it has nothing to report.
    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        // Moves only forward, so a copy that trails behind cannot pull the mark back.
        if (furthest_ != nullptr && at_ > *furthest_)
            *furthest_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

TextPosition position_in(std::string_view text, std::size_t bytes) {
    TextPosition where;
    where.byte = bytes;
    // The library counts the end of the text as one more byte read.
    const auto before = text.substr(0, std::min(bytes, text.size()));
    where.line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto line_start = before.rfind('\n');
    where.column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
    return where;
}

// Builds the document through the depth-limited builder and watches the objects the tables
// describe: a known key given twice stops the parse at the key, before its value is read.
class StrictBuilder {
public:
    using Builder = detail::DepthLimitedBuilder<json>;

    StrictBuilder(json& root, std::string_view text, const RecordTable& table, const RecordWording& wording)
        : builder_(root), text_(text), table_(table), wording_(wording), furthest_(text.data()) {}

    // The iterators write through this address, so the builder must stay where it is until the
    // parse has ended.
    const char** furthest() { return &furthest_; }
    const Traces& traces() const { return traces_; }
    // Set when a callback stops the parse; holds the finished message, position included.
    std::optional<std::string> refusal;

    // Scalars need no frame and are passed straight on. Their types are judged later by Reading,
    // once the document is complete.
    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const std::string& text) {
        return builder_.number_float(value, text);
    }
    bool string(std::string& value) { return builder_.string(value); }
    bool binary(json::binary_t& value) { return builder_.binary(value); }

    bool start_object(std::size_t size) {
        Frame frame;
        // The outermost object is described by the main table. An object under a Map field gets
        // only entries, because its keys are free names, and each object directly inside it then
        // takes that entry table as its record. Objects with neither are built but not watched.
        if (frames_.empty()) {
            frame.record = &table_;
        } else if (const Frame& parent = frames_.back(); parent.record != nullptr) {
            const FieldRule* field = find(*parent.record, parent.last_key);
            if (field != nullptr && field->type == FieldType::Map)
                frame.entries = field->entries;
        } else if (parent.entries != nullptr) {
            frame.record = parent.entries;
        }
        if (!builder_.start_object(size))
            return stop(wording_.at(builder_.problem(), here()));
        // Asked for only after the builder has opened the object, since before that current()
        // cannot refer to it.
        frame.object = builder_.current();
        // A map entry given twice is built again in the same place: the later one's keys are the
        // only ones to check.
        traces_.erase(frame.object);
        frames_.push_back(std::move(frame));
        return true;
    }

    bool key(std::string& name) {
        Frame& frame = frames_.back();
        // Kept for unknown keys as well: start_object of a nested value uses it to find the rule
        // that applies.
        frame.last_key = name;
        if (frame.record != nullptr) {
            const FieldRule* field = find(*frame.record, name);
            if (field != nullptr && std::ranges::find(frame.seen, field->key) != frame.seen.end())
                return stop(wording_.at(wording_.duplicate(frame.record->name, name), here()));
            if (field != nullptr)
                frame.seen.push_back(field->key);
            traces_[frame.object].keys.emplace_back(name, here());
        }
        return builder_.key(name);
    }

    bool end_object() {
        if (frames_.back().record != nullptr)
            traces_[frames_.back().object].end = here();
        frames_.pop_back();
        return builder_.end_object();
    }

    bool start_array(std::size_t size) {
        if (!builder_.start_array(size))
            return stop(wording_.at(builder_.problem(), here()));
        // An empty frame keeps the stack in step with the nesting and hides the parent's table, so
        // objects inside an array are not taken for records.
        frames_.push_back(Frame{});
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return builder_.end_array();
    }

    bool parse_error(std::size_t position, const std::string&, const json::exception& error) {
        return stop(wording_.syntax(error.what(), position_in(text_, position)));
    }

    TextPosition here() const { return position_in(text_, static_cast<std::size_t>(furthest_ - text_.data())); }

private:
    struct Frame {
        const RecordTable* record = nullptr;   // the table of this object's keys
        const RecordTable* entries = nullptr;  // the table of this object's entries
        const json* object = nullptr;
        // Holds the table's spelling of the keys rather than the parsed name, whose string belongs
        // to the parser and does not last beyond the callback.
        std::vector<std::string_view> seen;
        std::string last_key;
    };

    static const FieldRule* find(const RecordTable& table, std::string_view key) {
        for (const FieldRule& field : table.fields) {
            if (field.key == key)
                return &field;
        }
        return nullptr;
    }

    bool stop(std::string text) {
        // The first refusal is kept, as it is the one that stopped the parse. Returning false is
        // how a callback tells the library to end.
        if (!refusal)
            refusal = std::move(text);
        return false;
    }

    Builder builder_;
    std::string_view text_;
    const RecordTable& table_;
    const RecordWording& wording_;
    const char* furthest_;
    std::vector<Frame> frames_;
    // Keyed by the address of the object inside the document, so the document must stay in place
    // from the parse until Reading is done. Tracked objects are the root and members of other
    // objects, never array elements, which could move as an array grows.
    Traces traces_;
};

}  // namespace

// The default style: bare reasons followed by line and column. The byte-order-mark text already
// contains its position because it is returned without a pass through the at function.
const RecordWording kPlainWording{
    .describe = describe_json_value,
    .nullable_says_or_null = false,
    .member = plain_member,
    .missing = plain_missing,
    .duplicate = plain_duplicate,
    .syntax = plain_syntax,
    .byte_order_mark = "expected value at line 1 column 1",
    .at = plain_at,
};

// Integers and floats are told apart by how they are stored: 12 gives integer `12` and 12.0 gives
// floating point `12.0`. Arrays and objects are named by kind only, which keeps their contents out
// of messages.
std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + describe_float(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return "unknown";
}

// Applies the type rule alone, as for a required field: null is not let through as an absent
// value, and the message names neither record nor member.
std::optional<std::string> check_field_value(const json& value, FieldType type) {
    return Reading{kPlainWording}.check_type(value, FieldRule{"", type, Presence::Required});
}

std::expected<FieldValues, std::string> read_record_values(const json& value, const RecordPolicy& policy,
                                                           std::span<const FieldRule> fields) {
    // Works without traces, so members are checked in the order the parsed object keeps and the
    // message carries no position.
    auto values = Reading{*policy.wording}.read(value, policy, fields);
    if (!values)
        return std::unexpected(std::move(values.error().text));
    return std::move(*values);
}

// Works in two passes. Syntax errors, repeated keys and excess depth end the first one, so they
// are reported even when a field of the wrong type stands earlier in the text.
std::expected<StrictRecord, std::string> read_strict_record(std::string_view text, const RecordPolicy& policy,
                                                            std::span<const FieldRule> fields) {
    const RecordWording& wording = *policy.wording;
    // The library would skip a byte-order mark; a record is plain JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string(wording.byte_order_mark));

    StrictRecord record;
    const RecordTable table{policy.name, fields};
    StrictBuilder builder(record.document, text, table, wording);
    try {
        const TrackingIterator begin(text.data(), builder.furthest());
        const TrackingIterator end(text.data() + text.size(), nullptr);
        if (!json::sax_parse(begin, end, &builder))
            return std::unexpected(builder.refusal.value_or(std::string("the text is not valid JSON")));
    } catch (const json::exception& error) {
        return std::unexpected(wording.syntax(error.what(), builder.here()));
    }

    const Traces& traces = builder.traces();
    auto values = Reading{wording, &traces}.read(record.document, policy, fields);
    if (!values) {
        // The position narrows in steps: the end of what was read, then the end of the failing
        // object, then the failing key. For a required field a, the text {} is reported at column
        // 2, its closing brace; if a must be a string, {"a":1} is reported at column 4, where the
        // key ends.
        TextPosition where = builder.here();
        if (const auto trace = traces.find(values.error().object); trace != traces.end()) {
            where = trace->second.end;
            for (const auto& [key, at] : trace->second.keys) {
                if (key == values.error().key)
                    where = at;
            }
        }
        return std::unexpected(wording.at(std::move(values.error().text), where));
    }
    record.values = std::move(*values);
    return record;
}

}  // namespace kestrelon::usage
