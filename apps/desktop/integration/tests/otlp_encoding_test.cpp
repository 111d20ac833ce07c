/*
 * Holds the hand-written OTLP encoder to exact bytes and then to an independent decoder. The first
 * tests build up from a length prefix over an attribute to a gauge metric, with the expected bytes
 * spelled out. Later ones use write_length_delimited_field, checked on its own before, to build
 * each message apart and compare it with what append_resource_metrics writes into one buffer. The
 * last ones decode whole requests, including a body that several calls appended to.
 */
#include "kestrelon/integration/otlp_encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/turn_metrics.hpp"
#include "kestrelon/test_support/otlp_decoder.hpp"

using namespace kestrelon::integration;

namespace {

// Taking numbers keeps zero bytes, where a string built from a plain literal would end, and the
// cast puts values from 0x80 on into a char whether or not it is signed.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

struct LengthCase {
    const char* name;
    std::size_t length;
    std::string prefix;  // tag 0x0A and the varint

    friend void PrintTo(const LengthCase& row, std::ostream* out) { *out << row.name; }
};

class LengthDelimitedField : public testing::TestWithParam<LengthCase> {};

TEST_P(LengthDelimitedField, WritesTheLengthAsABase128Varint) {
    const auto& row = GetParam();
    // The x stands for earlier content: the field is appended and must not disturb it.
    std::string buffer = "x";
    const std::string content(row.length, 'c');
    write_length_delimited_field(buffer, 1, content);
    EXPECT_EQ(buffer, "x" + row.prefix + content);
}

// A varint carries seven bits a byte, lowest group first, with the top bit set while more follow.
// 127 fits one byte, 7F. 128 leaves a zero low group, so 80 01. 300 is 2 * 128 + 44: 44 is 2C,
// with the top bit AC, then 02. 16384 is 128 * 128 and needs two zero groups before the 01.
// PrintToStringParamName takes the test name from PrintTo, so a row name must be valid in one.
INSTANTIATE_TEST_SUITE_P(Rows, LengthDelimitedField,
                         testing::Values(LengthCase{"Empty", 0, bytes({0x0A, 0x00})},
                                         LengthCase{"OneByteAtMost127", 127, bytes({0x0A, 0x7F})},
                                         LengthCase{"TwoBytesFrom128", 128, bytes({0x0A, 0x80, 0x01})},
                                         LengthCase{"LowGroupFirst", 300, bytes({0x0A, 0xAC, 0x02})},
                                         LengthCase{"ThreeBytesFrom16384", 16384,
                                                    bytes({0x0A, 0x80, 0x80, 0x01})}),
                         testing::PrintToStringParamName());

TEST(OtlpEncoding, AStringAttributeIsAKeyValueOfAnAnyValue) {
    // The text is wrapped twice: field 2 of the pair holds a message of 7 bytes, which is a tag, a
    // length and the 5 bytes of the value.
    EXPECT_EQ(encode_string_attribute("provider", "codex"),
              bytes({0x0A, 0x08, 'p', 'r', 'o', 'v', 'i', 'd', 'e', 'r', 0x12, 0x07, 0x0A, 0x05, 'c', 'o',
                     'd', 'e', 'x'}));
    // An empty text is still written, so the value stays a string and does not turn into one with
    // nothing set.
    EXPECT_EQ(encode_string_attribute("", ""), bytes({0x0A, 0x00, 0x12, 0x02, 0x0A, 0x00}));
}

// Tag 19 is field 3 as a fixed 64-bit number, followed by kTimeNanos in little-endian order, 9
// bytes in all.
const std::string kTime = bytes({0x19, 0x00, 0x00, 0x2A, 0x36, 0xFE, 0x9C, 0x97, 0x17});
constexpr std::uint64_t kTimeNanos = 1'700'000'000ULL * 1'000'000'000ULL;

TEST(OtlpEncoding, AMetricWithoutTextsOrAttributesIsTimeThenValue) {
    const MetricDataPoint real{.value = 1.0, .attributes = {}, .name = "", .description = "", .unit = ""};
    const MetricDataPoint* group[] = {&real};
    // Tag 21 is field 4 as a fixed 64-bit value, here the bits of the double 1.0. Nine bytes of
    // time and nine of value give the 18 below; the point's own tag and length add 2, which makes
    // the gauge 20 bytes long.
    const std::string real_point = kTime + bytes({0x21, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    ASSERT_EQ(real_point.size(), 18u);
    // Name, description and unit are written empty; the gauge holds one 18-byte point.
    EXPECT_EQ(encode_gauge_metric(group, kTimeNanos),
              bytes({0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x2A, 20, 0x0A, 18}) + real_point);

    const MetricDataPoint integer{
        .value = std::int64_t{-1}, .attributes = {}, .name = "", .description = "", .unit = ""};
    const MetricDataPoint* integer_group[] = {&integer};
    // Ten bytes of header come before the point, as above, since this point is 18 bytes long too.
    // An integer goes out as field 6 in eight fixed bytes, so -1 is eight times FF and not a
    // varint.
    EXPECT_EQ(encode_gauge_metric(integer_group, kTimeNanos).substr(10),
              kTime + bytes({0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(OtlpEncoding, AGroupIsOneMetricNamedByItsFirstPointWithAttributesBeforeTheTime) {
    const MetricDataPoint first{.value = std::int64_t{1},
                                .attributes = {{"provider", "codex"}},
                                .name = "kestrelon.a",
                                .description = "d",
                                .unit = ""};
    // Its name, description and unit differ from the first point's and must not appear in the
    // output.
    const MetricDataPoint second{
        .value = std::int64_t{2}, .attributes = {}, .name = "other", .description = "other", .unit = "s"};
    const MetricDataPoint* group[] = {&first, &second};
    const std::string attribute = encode_string_attribute("provider", "codex");
    // The attribute is 19 bytes, so its length fits the single byte written here; from 128 on it
    // would need a longer varint. Field 7 comes ahead of field 3, an order that decoders accept
    // but that this comparison fixes.
    std::string first_point = bytes({0x3A, static_cast<unsigned>(attribute.size())}) + attribute + kTime +
                              bytes({0x31, 1, 0, 0, 0, 0, 0, 0, 0});
    std::string second_point = kTime + bytes({0x31, 2, 0, 0, 0, 0, 0, 0, 0});
    std::string gauge;
    write_length_delimited_field(gauge, 1, first_point);
    write_length_delimited_field(gauge, 1, second_point);
    std::string metric;
    write_length_delimited_field(metric, 1, "kestrelon.a");
    write_length_delimited_field(metric, 2, "d");
    write_length_delimited_field(metric, 3, "");
    write_length_delimited_field(metric, 5, gauge);
    EXPECT_EQ(encode_gauge_metric(group, kTimeNanos), metric);
}

// The single-buffer assembly writes what building each message apart and copying it into its
// parent writes, lengths past one varint byte included.
TEST(OtlpEncoding, AResourceMetricsInOneBufferIsTheMessagesBuiltApart) {
    const std::vector<MetricAttribute> resource = {{"service.name", "kestrelon"},
                                                   {"user_name", std::string(200, 'u')}};
    std::vector<MetricDataPoint> points;
    // Value kinds alternate, and the window text grows by 10 a step, from 0 to 190 bytes. It
    // passes 127 at index 13, with 130 bytes, so length prefixes of one and of two bytes both
    // occur.
    for (int index = 0; index < 20; ++index) {
        // Both branches name the type of the field, because a conditional between an integer and a
        // double would turn the integer into a double.
        const auto value = index % 2 ? decltype(MetricDataPoint::value){std::int64_t{index}}
                                     : decltype(MetricDataPoint::value){index / 4.0};
        points.push_back(
            {.value = value,
             .attributes = {{"record_type", "quota"}, {"quota_window", std::string(index * 10, 'w')}},
             .name = "kestrelon.rate_limit.primary.used",
             .description = "Rate-limit window usage.",
             .unit = "%"});
    }

    std::string expected_resource;
    for (const auto& attribute : resource)
        write_length_delimited_field(expected_resource, 1,
                                     encode_string_attribute(attribute.key, attribute.value));
    std::string scope;
    write_length_delimited_field(scope, 1, kBasicCollectionScope);
    std::string scope_metrics;
    write_length_delimited_field(scope_metrics, 1, scope);
    // Given as plain points, each becomes a metric of its own even though they share a name.
    for (const auto& point : points) {
        const MetricDataPoint* group[] = {&point};
        write_length_delimited_field(scope_metrics, 2, encode_gauge_metric(group, 7));
    }
    std::string resource_metrics;
    write_length_delimited_field(resource_metrics, 1, expected_resource);
    write_length_delimited_field(resource_metrics, 2, scope_metrics);
    std::string expected = "head";
    write_length_delimited_field(expected, 1, resource_metrics);

    // The bytes already in the buffer must stay in front and be counted in no length.
    std::string request = "head";
    append_resource_metrics(request, resource, kBasicCollectionScope, points, 7);
    EXPECT_EQ(request, expected);

    // The same points as groups of two.
    std::vector<std::vector<const MetricDataPoint*>> pairs;
    std::string grouped_scope_metrics;
    write_length_delimited_field(grouped_scope_metrics, 1, scope);
    // Steps by two and reads index + 1, so the number of points must stay even. The groups hold
    // pointers into points, which may not grow from here on.
    for (std::size_t index = 0; index < points.size(); index += 2) {
        pairs.push_back({&points[index], &points[index + 1]});
        write_length_delimited_field(grouped_scope_metrics, 2, encode_gauge_metric(pairs.back(), 7));
    }
    std::vector<GaugeMetric> groups(pairs.begin(), pairs.end());
    std::string grouped_resource_metrics;
    write_length_delimited_field(grouped_resource_metrics, 1, expected_resource);
    write_length_delimited_field(grouped_resource_metrics, 2, grouped_scope_metrics);
    std::string grouped_expected;
    write_length_delimited_field(grouped_expected, 1, grouped_resource_metrics);
    std::string grouped;
    // The span type selects the overload that takes groups instead of single points.
    append_resource_metrics(grouped, resource, kBasicCollectionScope, std::span<const GaugeMetric>(groups),
                            7);
    EXPECT_EQ(grouped, grouped_expected);
}

// A 64-bit count of nanoseconds ends at 18446744073709551615. 18446744073 seconds still fit; one
// second more would wrap around, so the maximum is returned instead.
TEST(OtlpEncoding, SecondsBecomeNanosecondsSaturating) {
    EXPECT_EQ(unix_nanos_of_seconds(1'700'000'000), kTimeNanos);
    EXPECT_EQ(unix_nanos_of_seconds(18'446'744'073), 18'446'744'073'000'000'000ULL);
    EXPECT_EQ(unix_nanos_of_seconds(18'446'744'074), std::numeric_limits<std::uint64_t>::max());
}

// What the hand-written encoder writes, read back by the decoder generated from the published OTLP
// definitions: texts, empty ones included, times, both value kinds and a two-point group.
TEST(OtlpEncoding, TheOfficialDecoderReadsEveryFieldWeWrite) {
    const MetricDataPoint real{
        .value = 1.0, .attributes = {}, .name = "kestrelon.real", .description = "", .unit = ""};
    const MetricDataPoint first{.value = std::int64_t{-1},
                                .attributes = {{"provider", "codex"}, {"quota_window", ""}},
                                .name = "kestrelon.pair",
                                .description = "d",
                                .unit = "%"};
    const MetricDataPoint second{.value = std::int64_t{2},
                                 .attributes = {},
                                 .name = "ignored",
                                 .description = "ignored",
                                 .unit = "ignored"};
    const MetricDataPoint* real_group[] = {&real};
    const MetricDataPoint* pair_group[] = {&first, &second};
    const GaugeMetric groups[] = {real_group, pair_group};
    std::string request;
    append_resource_metrics(request, std::vector<MetricAttribute>{{"provider", "codex"}, {"user_name", ""}},
                            kBasicCollectionScope, std::span<const GaugeMetric>(groups), kTimeNanos);

    auto decoded = kestrelon::test_support::decode_otlp_metrics(request);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The decoder shows 64-bit integers as strings and adds a member that names the alternative in
    // use, such as asInt. An empty attribute list is left out, but an empty text is shown.
    // Comparing parsed values makes key order and spacing irrelevant.
    const auto expected = nlohmann::json::parse(R"({"resourceMetrics": [{
        "resource": {"attributes": [
            {"key": "provider", "value": {"stringValue": "codex", "value": "stringValue"}},
            {"key": "user_name", "value": {"stringValue": "", "value": "stringValue"}}]},
        "scopeMetrics": [{
            "scope": {"name": "app.kestrelon.basic-collection"},
            "metrics": [
                {"name": "kestrelon.real", "description": "", "unit": "", "data": "gauge",
                 "gauge": {"dataPoints": [{"timeUnixNano": "1700000000000000000", "asDouble": 1, "value": "asDouble"}]}},
                {"name": "kestrelon.pair", "description": "d", "unit": "%", "data": "gauge",
                 "gauge": {"dataPoints": [
                    {"attributes": [
                        {"key": "provider", "value": {"stringValue": "codex", "value": "stringValue"}},
                        {"key": "quota_window", "value": {"stringValue": "", "value": "stringValue"}}],
                     "timeUnixNano": "1700000000000000000", "asInt": "-1", "value": "asInt"},
                    {"timeUnixNano": "1700000000000000000", "asInt": "2", "value": "asInt"}]}}]}]}]})");
    EXPECT_EQ(*decoded, expected);
}

// Snapshot resources and turn groups written by separate calls into one body are one request.
TEST(OtlpEncoding, SnapshotAndTurnResourcesAppendedInOneBodyDecodeInOrder) {
    std::string request;
    for (std::string_view provider : {"codex", "claude_code"}) {
        const std::vector<MetricAttribute> resource = {{"provider", std::string(provider)}};
        const std::vector<MetricDataPoint> points = {{.value = 12.5,
                                                      .attributes = {{"record_type", "quota"}},
                                                      .name = "kestrelon.rate_limit.primary.used",
                                                      .description = "Rate-limit window usage.",
                                                      .unit = "%"}};
        // Each call appends one more entry of the same repeated field, so the outputs can simply
        // follow each other and form one valid request.
        append_resource_metrics(request, resource, kBasicCollectionScope, points, kTimeNanos);
    }
    const auto batch = nlohmann::json::parse(R"({"windowEndedAt": 1700000000, "groups": [
        {"provider": "codex"}, {"provider": "kiro"}, {"provider": "qwenwork-cn"}]})");
    // Adds one resource for each of the three groups behind the two already there, hence the five
    // below. A group that names just its provider still gets its resource.
    build_turn_metric_points(request, batch["groups"], batch, kTimeNanos, "u", "n");

    auto decoded = kestrelon::test_support::decode_otlp_metrics(request);
    ASSERT_TRUE(decoded) << decoded.error().message;
    const auto& resources = (*decoded)["resourceMetrics"];
    ASSERT_EQ(resources.size(), 5u);
    const std::pair<const char*, std::string_view> expected[] = {{"codex", kBasicCollectionScope},
                                                                 {"claude_code", kBasicCollectionScope},
                                                                 {"codex", kTurnCollectionScope},
                                                                 {"kiro", kTurnCollectionScope},
                                                                 {"qwenwork-cn", kTurnCollectionScope}};
    for (std::size_t index = 0; index < resources.size(); ++index) {
        const auto& attributes = resources[index]["resource"]["attributes"];
        // Looked up by key, so the position among the resource's attributes does not matter; if
        // the key is missing, the text stays empty and the comparison fails.
        std::string provider;
        for (const auto& attribute : attributes) {
            if (attribute["key"] == "provider")
                provider = attribute["value"]["stringValue"];
        }
        EXPECT_EQ(provider, expected[index].first) << index;
        EXPECT_EQ(resources[index]["scopeMetrics"][0]["scope"]["name"], expected[index].second) << index;
    }
}

// Bytes that are no request are refused by the decoder, so a test cannot pass on garbage.
TEST(OtlpEncoding, TheOfficialDecoderRefusesATruncatedRequest) {
    std::string request;
    append_resource_metrics(request, std::vector<MetricAttribute>{{"provider", "codex"}},
                            kBasicCollectionScope, std::vector<MetricDataPoint>{}, kTimeNanos);
    // Even without points the resource is written, so there is a byte to take off. The outer
    // length then promises one byte more than is left.
    request.pop_back();
    EXPECT_FALSE(kestrelon::test_support::decode_otlp_metrics(request));
}

}  // namespace
