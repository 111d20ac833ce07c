#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// The one reader of records that come from outside: engine parameters, page arguments, our own
// files and downloaded documents. A record is described by a field table; what differs between
// callers is only the policy: the record's shape, the order in which members are checked and the
// wording of the texts, since the product's documents word some of them differently.

enum class FieldType {
    String,
    Boolean,
    U32,
    U64,
    F64,
    StringList,
    Map,     // an object, whose entries may be records of their own (`entries`)
    Any,     // any JSON value, null included
    Custom,  // checked by the field's `check`
};

enum class Presence {
    Required,  // absent: "missing field"
    Optional,  // absent: the caller's default; null is a type error
    Nullable,  // absent or null: the caller's default
};

struct RecordTable;

// The reason a value does not fit a Custom field, or nothing when it does.
using FieldCheck = std::optional<std::string> (*)(const nlohmann::json& value);

struct FieldRule {
    std::string_view key;  // compared byte for byte
    FieldType type;
    Presence presence;
    FieldCheck check = nullptr;
    // For a Map whose entries are records: their table, so that the strict reader refuses a key
    // given twice inside an entry as it does in the record itself.
    const RecordTable* entries = nullptr;
};

struct RecordTable {
    std::string_view name;
    std::span<const FieldRule> fields;
};

// How a value is taken as a record.
enum class RecordShape {
    ObjectOrArray,  // an object (members by key) or an array of the members in declaration order
    Object,         // an object; anything else is "invalid type: ..., expected struct <name>"
    KeysOfObject,   // an object; anything else holds no keys
};

enum class CheckOrder {
    AsGiven,     // members in the order the object holds them, then absent required ones
    AsDeclared,  // the table's order, absent and present alike
};

// Where in a text the strict reader found a problem: line and column count from 1, the column in
// bytes up to and including the last byte read.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t byte = 0;  // bytes read
};

// The texts of one policy. `record` is the policy's name (for page arguments: the command).
struct RecordWording {
    // How a value is named: "null", "boolean `true`", "string \"abc\"", ...
    std::string (*describe)(const nlohmann::json& value);
    // Whether a Nullable field expects "a string or null" rather than "a string".
    bool nullable_says_or_null;
    // A member's type or value error; `reason` is "invalid type: ..., expected ...".
    std::string (*member)(std::string_view record, std::string_view key, std::string reason);
    std::string (*missing)(std::string_view record, std::string_view key);
    std::string (*duplicate)(std::string_view record, std::string_view key);
    // Strict reading: a text that is not JSON, from the JSON library's message and the byte it
    // stopped at, and a byte-order mark in front of the text.
    std::string (*syntax)(const std::string& library_message, const TextPosition& where);
    std::string_view byte_order_mark;
    // Strict reading: where a record's problem was found.
    std::string (*at)(std::string message, const TextPosition& where);
};

// Engine parameters and the settings texts: "missing field `batchId`", "duplicate field `a`",
// "invalid type: null, expected a string", " at line 1 column 9".
extern const RecordWording kPlainWording;

struct RecordPolicy {
    std::string_view name;
    RecordShape shape;
    CheckOrder order;
    const RecordWording* wording = &kPlainWording;
};

// One value per field, in declaration order: the member's value, or nothing when it was absent
// (or null for a Nullable field). The values have been checked against their types.
using FieldValues = std::vector<std::optional<nlohmann::json>>;

std::expected<FieldValues, std::string> read_record_values(const nlohmann::json& value,
                                                           const RecordPolicy& policy,
                                                           std::span<const FieldRule> fields);

// The strict reading of a text that holds one record: the text must be one JSON value, optionally
// surrounded by JSON white space, and nest no deeper than kMaxJsonDepth; a byte-order mark, any
// other text after the value, or a known key given twice (in the record or in an entry of a Map
// with a table) is refused, the duplicate as soon as its key is read. Unknown keys are skipped, as
// often as they come. Members are then checked in the order the text gives them, and every error
// names where it was found through the wording's `at`.
struct StrictRecord {
    nlohmann::json document;  // the whole value, unknown keys included
    FieldValues values;
};
std::expected<StrictRecord, std::string> read_strict_record(std::string_view text, const RecordPolicy& policy,
                                                            std::span<const FieldRule> fields);

// The checks of one field on one present value, with the plain texts: "invalid type: ..., expected
// a string". For readers that walk a value themselves.
std::optional<std::string> check_field_value(const nlohmann::json& value, FieldType type);

// How the plain wording names a value: "null", "boolean `true`", "integer `-1`",
// "floating point `45.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// A field table with the member of `Record` each field fills: {key, type, presence, member}. A
// field whose member is left empty is checked and not stored (a Map or a Custom field read further
// by the caller).
template <typename Record>
using MemberOf = std::variant<std::monostate, std::string Record::*, bool Record::*, std::uint32_t Record::*,
                              std::uint64_t Record::*, double Record::*, std::vector<std::string> Record::*,
                              std::optional<std::string> Record::*, std::optional<bool> Record::*,
                              std::optional<std::uint64_t> Record::*, std::optional<double> Record::*,
                              nlohmann::json Record::*>;

template <typename Record>
struct Field {
    std::string_view key;
    FieldType type;
    Presence presence;
    MemberOf<Record> member = {};
    const RecordTable* entries = nullptr;
    FieldCheck check = nullptr;  // a Custom field's check

    FieldRule rule() const { return FieldRule{key, type, presence, check, entries}; }
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Target>
void assign_member(Target& target, const nlohmann::json& value) {
    if constexpr (std::is_same_v<Target, nlohmann::json>)
        target = value;
    else if constexpr (IsOptional<Target>::value)
        target = value.get<typename Target::value_type>();
    else
        target = value.get<Target>();
}

template <typename Record, typename Fields>
void fill(Record& record, const Fields& fields, const FieldValues& values) {
    std::size_t index = 0;
    for (const auto& field : fields) {
        const auto& value = values[index++];
        if (!value)
            continue;
        std::visit(
            [&](auto member) {
                if constexpr (!std::is_same_v<decltype(member), std::monostate>)
                    assign_member(record.*member, *value);
            },
            field.member);
    }
}

template <typename Fields>
std::vector<FieldRule> rules_of(const Fields& fields) {
    std::vector<FieldRule> rules;
    rules.reserve(std::size(fields));
    for (const auto& field : fields)
        rules.push_back(field.rule());
    return rules;
}

}  // namespace detail

// Reads `value` into a copy of `record` (its defaults), member by member.
template <typename Record, typename Fields>
std::expected<Record, std::string> read_record(const nlohmann::json& value, const RecordPolicy& policy,
                                               const Fields& fields, Record record = {}) {
    const auto rules = detail::rules_of(fields);
    auto values = read_record_values(value, policy, rules);
    if (!values)
        return std::unexpected(values.error());
    detail::fill(record, fields, *values);
    return record;
}

// The strict reading of a text into `record`, with the whole document beside it.
template <typename Record, typename Fields>
std::expected<std::pair<Record, nlohmann::json>, std::string> read_strict_record_into(
    std::string_view text, const RecordPolicy& policy, const Fields& fields, Record record = {}) {
    const auto rules = detail::rules_of(fields);
    auto read = read_strict_record(text, policy, rules);
    if (!read)
        return std::unexpected(read.error());
    detail::fill(record, fields, read->values);
    return std::pair<Record, nlohmann::json>(std::move(record), std::move(read->document));
}

}  // namespace kestrelon::usage
