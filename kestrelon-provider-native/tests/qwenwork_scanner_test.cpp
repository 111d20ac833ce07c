#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/native/qwenwork_database.hpp"
#include "kestrelon/test_support/qwenwork_test_database.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "qwenwork_reference_reader.hpp"

// The reader scans each message's metadata for the members it uses and folds the rows as SQLite
// stores them; the reader it replaced parsed every metadata text into a JSON value and had SQLite
// sort the rows. Over generated databases, hostile members and rows included, both must give the
// same turns, days, counts and warnings.
namespace kestrelon::native {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using test_support::QwenWorkTestDatabase;
using test_support::TempDir;

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Any bytes as an SQL TEXT value.
std::string sql_text(std::string_view bytes) {
    return "CAST(x'" + hex(bytes) + "' AS TEXT)";
}

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }

    template <typename T>
    const T& pick(const std::vector<T>& values) {
        return values[random_() % values.size()];
    }

    std::int64_t number(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(high - low + 1));
    }

    // A number member's text: mostly a plain integer near `around`, sometimes anything JSON allows.
    std::string time_value(std::int64_t around) {
        if (chance(85))
            return std::to_string(around + number(0, 5'000));
        return pick<std::string>({"-5", "3.0", "1e3", "1e-400", "9223372036854775808", "18446744073709551615",
                                  "-9223372036854775808", "null", "\"1000\"", "{}", "[]", "true"});
    }

    std::string count_value() {
        if (chance(90))
            return std::to_string(number(0, 5'000));
        return pick<std::string>({"-1", "2.5", "1E2", "9223372036854775807", "null", "\"7\"", "false"});
    }

    std::string tokens() {
        if (chance(5))
            return pick<std::string>({"null", "[]", "\"tokens\"", "{}"});
        std::string text = "{\"input\":" + count_value() + ",\"output\":" + count_value() +
                           ",\"reasoning\":" + count_value();
        if (!chance(5))
            text += ",\"cache\":{\"read\":" + count_value() + ",\"write\":" + count_value() + "}";
        if (chance(10))
            text += ",\"total\":" + pick<std::string>({"null", "0", "155", "155.0", "\"155\""});
        if (chance(5))
            text += ",\"cache\":{\"read\":1}";
        return text + "}";
    }

    // A text member's value: mostly one of `usual`, sometimes padded, empty, escaped or no text.
    std::string text_value(const std::vector<std::string>& usual) {
        if (chance(85))
            return json(pick(usual)).dump();
        return pick<std::string>({"\"\"", "\"  \"", json("  " + pick(usual) + "\t").dump(), "5", "null",
                                  "{\"id\":\"x\"}", "\"\\u0073top\"", "\"\\u00e9t\\u00e9\""});
    }

    // Members no rule reads, some of them shaped like the ones that are read.
    std::string noise() {
        return pick<std::string>(
            {"\"path\":{\"cwd\":\"/work/repo\",\"root\":\"/work/repo\"}", "\"cost\":0.0125",
             "\"summary\":{\"title\":\"Fix the \\\"build\\\"\\n\\u00e9\\ud83d\\ude00 ✓\"}",
             "\"extra\":{\"tokens\":{\"input\":999},\"finish\":\"length\",\"role\":\"user\"}",
             "\"list\":[{\"role\":\"assistant\"},1,true,null,[[]]]", "\"mode\":\"build\"",
             "\"tiny\":1e-400"});
    }

    std::string assistant(const std::string& parent, std::int64_t created) {
        std::vector<std::string> members{
            chance(5) ? "\"\\u0072ole\":\"assistant\"" : "\"role\":\"assistant\"",
            "\"time\":{\"created\":" + time_value(created) +
                (chance(90) ? ",\"completed\":" + time_value(created + 800) : "") + "}",
            "\"modelID\":" + text_value({"qwen3-coder-plus", "qwen-max", "unknown"}),
            "\"finish\":" +
                text_value({"stop", "tool-calls", "length", "content-filter", "aborted", "cancelled"}),
        };
        if (!chance(10))
            members.push_back("\"parentID\":" + text_value({parent, parent, "nobody"}));
        if (!chance(10))
            members.push_back("\"tokens\":" + tokens());
        if (chance(10))
            members.push_back("\"error\":" +
                              pick<std::string>({"null", "false", "{\"name\":\"x\"}", "\"e\""}));
        if (chance(5))
            members.push_back("\"time\":" + pick<std::string>({"null", "{\"created\":1}", "5"}));
        if (chance(5))
            members.push_back("\"tokens\":" + tokens());
        return object(std::move(members));
    }

    std::string user(std::int64_t created) {
        std::vector<std::string> members{"\"role\":\"user\""};
        if (!chance(10))
            members.push_back("\"time\":{\"created\":" + time_value(created) + "}");
        if (!chance(10)) {
            std::string model = "{\"providerID\":\"qwen\"";
            if (!chance(20))
                model += ",\"modelID\":" + text_value({"qwen3-coder-plus", "qwen-max"});
            if (chance(30))
                model += ",\"id\":" + text_value({"fallback", "qwen-turbo"});
            members.push_back("\"model\":" + (chance(5) ? std::string("\"qwen\"") : model + "}"));
        }
        if (!chance(10))
            members.push_back("\"variant\":" + text_value({"high", "default"}));
        return object(std::move(members));
    }

    // A metadata text that is not what the reader reads: another role, another JSON value, or text
    // that is not JSON or not UTF-8.
    std::string odd() {
        return pick<std::string>(
            {"{\"role\":\"system\"}", "{}", "[1,2]", "\"assistant\"", "42", "null", "{\"role\":\"assistant\"",
             "{not json", "", "\xEF\xBB\xBF{\"role\":\"user\"}", "{\"role\":\"user\",\"variant\":\"\xC3\"}",
             "{\"role\":\"user\"}\xC3", "{\"role\":\"user\",\"variant\":\"a\0b\"}"s,
             std::string(600, '[') + std::string(600, ']'),
             "{\"role\":\"user\",\"time\":{\"created\":1e400}}", "{\"role\":\"user\"} x"});
    }

    std::string object(std::vector<std::string> members) {
        if (chance(50))
            members.push_back(noise());
        std::shuffle(members.begin(), members.end(), random_);
        std::string text = "{";
        for (const auto& member : members)
            text += (text.size() > 1 ? "," : "") + member;
        return text + "}";
    }

    std::mt19937& random() { return random_; }

private:
    std::mt19937 random_;
};

struct Row {
    std::string id;
    std::string session;
    std::string time_created;  // an SQL expression
    std::string data;          // an SQL expression
};

struct Shape {
    std::string name;
    unsigned seed;
    int sessions;
    // Percent of message rows that are stored again under the same session and id, with another
    // time_created and other metadata.
    int repeats;
    // Percent of rows whose metadata is odd (see Generator::odd).
    int odd;
    // Whether rows are stored in another order than the one they are sorted in.
    bool shuffled;
    // Whether ids, session ids and data are sometimes stored with other types than text.
    bool other_types;

    friend void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }
};

void write_database(const std::filesystem::path& home, const Shape& shape) {
    QwenWorkTestDatabase db(home);
    db.exec("BEGIN;");
    Generator generate(shape.seed);
    std::vector<Row> rows;
    // Around a Shanghai midnight, so that responses fall on both sides of it.
    std::int64_t at = 1'735'660'000'000;
    for (int session = 0; session < shape.sessions; ++session) {
        const std::string session_id = "ses_" + std::to_string(session);
        if (generate.chance(90))
            db.exec("INSERT INTO session VALUES (" + sql_text(session_id) + "," +
                    generate.pick<std::string>({"NULL", "NULL", "NULL", "''", "'ses_0'", "5"}) + ");");
        for (int turn = 0; turn < 8; ++turn) {
            const std::string user_id = "msg_" + std::to_string(session) + "_" + std::to_string(turn);
            at += generate.number(1, 400'000);
            auto add = [&](const std::string& id, const std::string& data) {
                rows.push_back(Row{id, session_id, std::to_string(at), data});
                if (generate.chance(shape.repeats)) {
                    // Another time_created, so that the sorted order of the two rows is defined.
                    const std::string other = generate.pick<std::string>(
                        {std::to_string(at - 1), std::to_string(at + 1), std::to_string(at) + ".5", "NULL",
                         "'" + std::to_string(at) + "'", "x'00'"});
                    rows.push_back(
                        Row{id, session_id, other, generate.chance(50) ? data : generate.user(at)});
                }
            };
            add(user_id, generate.chance(shape.odd) ? generate.odd() : generate.user(at));
            const int responses = static_cast<int>(generate.number(0, 4));
            for (int response = 0; response < responses; ++response)
                add(user_id + "_a" + std::to_string(response),
                    generate.chance(shape.odd) ? generate.odd() : generate.assistant(user_id, at));
        }
    }
    if (shape.shuffled)
        std::shuffle(rows.begin(), rows.end(), generate.random());
    for (const auto& row : rows) {
        std::string id = sql_text(row.id);
        std::string session = sql_text(row.session);
        std::string data = sql_text(row.data);
        if (shape.other_types && generate.chance(5)) {
            const std::string other = generate.pick<std::string>({"NULL", "7", "2.5", "x'6869'"});
            switch (generate.number(0, 2)) {
                case 0:
                    id = other;
                    break;
                case 1:
                    session = other;
                    break;
                default:
                    data = other;
            }
        }
        db.exec("INSERT INTO message VALUES (" + id + "," + session + "," + row.time_created + "," + data +
                ");");
    }
    db.exec("COMMIT;");
}

// Everything a read gives, as one text, so that a difference shows where it is.
std::string describe(const usage::ProviderResult<QwenWorkUsageData>& data) {
    if (!data)
        return "error: " + usage::provider_error_display(data.error());
    std::string text;
    for (const auto& record : data->turns.records)
        text += record.turn_key + " " + (record.started_at ? std::to_string(*record.started_at) : "-") + " " +
                std::to_string(record.ended_at) + " " + json(record.record).dump() + "\n";
    std::vector<std::string> keys(data->turns.known_turn_keys.begin(), data->turns.known_turn_keys.end());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
        text += "known " + key + "\n";
    for (const auto& [day, total] : data->daily_totals)
        text += "day " + day + " " + std::to_string(total) + "\n";
    text += "missing usage " + std::to_string(data->missing_usage_count) + "\n";
    for (const auto& warning : data->turns.warnings)
        text += "warning " + warning + "\n";
    return text;
}

class QwenWorkScannerAgainstWholeParse : public testing::TestWithParam<Shape> {};

TEST_P(QwenWorkScannerAgainstWholeParse, GivesTheSameTurnsDaysAndCounts) {
    TempDir home;
    write_database(home.path(), GetParam());
    const auto before = describe(reference::read_qwenwork_database_as_before(home.path()));
    const auto now = describe(read_qwenwork_database(home.path()));
    EXPECT_EQ(now, before);
    // The database has something of each kind to compare.
    EXPECT_NE(before.find("\"status\":\"completed\""), std::string::npos);
    EXPECT_NE(before.find("day "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, QwenWorkScannerAgainstWholeParse,
                         testing::Values(Shape{"StoredInOrder", 1, 40, 0, 0, false, false},
                                         Shape{"StoredOutOfOrder", 2, 40, 0, 0, true, false},
                                         Shape{"OddMetadata", 3, 40, 0, 15, true, false},
                                         Shape{"RepeatedMessagesStoredOutOfOrder", 4, 40, 10, 5, true, false},
                                         Shape{"RepeatedMessagesInOrder", 5, 40, 10, 0, false, false},
                                         Shape{"ColumnsOfOtherTypes", 6, 40, 0, 5, true, true},
                                         Shape{"EverythingAtOnce", 7, 120, 5, 10, true, true}),
                         [](const auto& row) { return row.param.name; });

// The provider reads only the days; everything it shows must be as a whole read gives it.
TEST(QwenWorkScanner, ReadingOnlyTheDaysGivesTheSameDaysCountsAndWarnings) {
    TempDir home;
    write_database(home.path(), Shape{"EverythingAtOnce", 7, 120, 5, 10, true, true});
    auto whole = read_qwenwork_database(home.path());
    ASSERT_TRUE(whole);
    ASSERT_FALSE(whole->turns.records.empty());
    whole->turns.records.clear();
    whole->turns.known_turn_keys.clear();
    const auto days = read_qwenwork_database(home.path(), {.builds = QwenWorkRead::DaysOnly});
    EXPECT_EQ(describe(days), describe(whole));
}

// The scanner reads integers from their digits; the whole parse types them as the JSON reader does.
// Both must agree at the edges of the 64-bit ranges and for numbers that are not integers.
TEST(QwenWorkScanner, ReadsNumbersAtTheEdgesOf64BitsAsTheWholeParseDoes) {
    const std::vector<std::string> numbers{"0",
                                           "-0",
                                           "7",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "99999999999999999999",
                                           "-1",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "-99999999999999999999",
                                           "1.0",
                                           "1e2",
                                           "-0.0",
                                           "1E+2"};
    TempDir home;
    QwenWorkTestDatabase db(home.path());
    db.exec("BEGIN;");
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        const std::string& number = numbers[index];
        const std::string user = "u" + std::to_string(index);
        db.exec("INSERT INTO message VALUES ('" + user + "','s',1," +
                sql_text(R"({"role":"user","time":{"created":)" + number + "}}") + ");");
        // The number as a count, then as the completion time of a response with usable counts.
        db.exec("INSERT INTO message VALUES ('" + user + "_a','s',2," +
                sql_text(R"({"role":"assistant","parentID":")" + user +
                         R"(","finish":"stop","time":{"created":1,"completed":1735660000000},)"
                         R"("tokens":{"input":)" +
                         number + R"(,"output":1,"reasoning":0,"cache":{"read":0,"write":0}}})") +
                ");");
        db.exec("INSERT INTO message VALUES ('" + user + "_b','s',3," +
                sql_text(R"({"role":"assistant","parentID":")" + user +
                         R"(","finish":"stop","time":{"created":2,"completed":)" + number +
                         R"(},"tokens":{"input":1,"output":1,"reasoning":0,"cache":{"read":0,"write":0}}})") +
                ");");
    }
    db.exec("COMMIT;");
    const auto now = describe(read_qwenwork_database(home.path()));
    EXPECT_EQ(now, describe(reference::read_qwenwork_database_as_before(home.path())));
    EXPECT_NE(now.find("\"status\":\"completed\""), std::string::npos);
}

// Rows at the metadata cap, measured as the whole parse measures them: in characters, a blob in
// bytes, a text up to its first NUL. Stored twice, a message pair sends the read to the sorted rows,
// which are measured by SQLite itself.
class QwenWorkScannerAtTheCap : public testing::TestWithParam<bool> {};

TEST_P(QwenWorkScannerAtTheCap, CountsRowsOverTheCapAsTheWholeParseDoes) {
    TempDir home;
    {
        QwenWorkTestDatabase db(home.path());
        const std::string cap = std::to_string(kMaxQwenWorkMessageChars);
        const std::string padding = "printf('%.*c'," + cap + "-40,'x')";
        auto add = [&](const std::string& id, const std::string& data) {
            db.exec("INSERT INTO message VALUES ('" + id + "','s',1," + data + ");");
        };
        add("ascii_under_cap", "'{\"role\":\"user\",\"p\":\"'||" + padding + "||'\"}'");
        add("ascii_over_cap",
            "'{\"role\":\"user\",\"p\":\"'||" + padding + "||'" + std::string(60, 'y') + "\"}'");
        // Twice as many bytes as the cap, fewer characters.
        add("two_byte_characters",
            "'{\"role\":\"user\",\"p\":\"'||replace(" + padding + ",'x','\xC3\xA9')||'\"}'");
        add("nul_before_the_cap", "'{}'||char(0)||printf('%.*c'," + cap + "+10,'x')");
        add("blob_over_cap", "zeroblob(" + cap + "+1)");
        add("blob_under_cap", "zeroblob(10)");
        add("u", R"('{"role":"user"}')");
        if (GetParam())
            add("u", R"('{"role":"user","variant":"again"}')");
    }
    const auto now = describe(read_qwenwork_database(home.path()));
    EXPECT_EQ(now, describe(reference::read_qwenwork_database_as_before(home.path())));
    EXPECT_NE(now.find("passed over (2 rows)"), std::string::npos) << now;
}

INSTANTIATE_TEST_SUITE_P(Orders, QwenWorkScannerAtTheCap, testing::Bool(), [](const auto& row) {
    return std::string(row.param ? "SortedBecauseAPairIsStoredTwice" : "AsStored");
});

}  // namespace
}  // namespace kestrelon::native
