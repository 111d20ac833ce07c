#pragma once

// Header-only, so that only the test programs that use it link SQLite.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrelon::test_support {

enum class JournalMode { Rollback, Wal };

// A QwenWork database (at its place below the data folder `home`) with the agent's two tables, written by a
// connection of its own. The columns have no declared type, as in QwenWork's own schema, so a value keeps the
// type it was stored with.
class QwenWorkTestDatabase {
public:
    explicit QwenWorkTestDatabase(const std::filesystem::path& home, JournalMode mode = JournalMode::Rollback)
        : path_(home / ".harness/flash-cli/qwenwork/qwenwork.db") {
        std::filesystem::create_directories(path_.parent_path());
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot create the test database");
        exec(mode == JournalMode::Wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
        exec(
            "CREATE TABLE session (id, parent_id);"
            "CREATE TABLE message (id, session_id, time_created, data);");
    }
    QwenWorkTestDatabase(const QwenWorkTestDatabase&) = delete;
    QwenWorkTestDatabase& operator=(const QwenWorkTestDatabase&) = delete;
    ~QwenWorkTestDatabase() { sqlite3_close_v2(db_); }

    const std::filesystem::path& path() const { return path_; }

    // Runs SQL written by the test itself.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : "unknown";
            sqlite3_free(message);
            throw std::runtime_error("test SQL failed: " + text);
        }
    }

    void session(const std::string& id, std::optional<std::string> parent = std::nullopt) {
        bind_and_step("INSERT INTO session (id, parent_id) VALUES (?1, ?2)", id, parent);
    }

    void message(const std::string& id, const std::string& session_id, std::int64_t time_created,
                 const std::string& data) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO message (id, session_id, time_created, data) VALUES (?1, ?2, ?3, ?4)",
                           -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, session_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 3, time_created);
        sqlite3_bind_text(statement, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        const int step = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            throw std::runtime_error("cannot insert a test message");
    }

    void user(const std::string& id, const std::string& session_id, std::optional<std::int64_t> created,
              nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json data{{"role", "user"}};
        if (created)
            data["time"] = {{"created", *created}};
        data.update(extra);
        message(id, session_id, created.value_or(0), data.dump());
    }

    // An assistant response to `parent` created at `created`, completed at `completed` when given.
    void assistant(const std::string& id, const std::string& session_id, const std::string& parent,
                   std::int64_t created, std::optional<std::int64_t> completed,
                   nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json data{{"role", "assistant"}, {"parentID", parent}, {"time", {{"created", created}}}};
        if (completed)
            data["time"]["completed"] = *completed;
        data.update(extra);
        message(id, session_id, created, data.dump());
    }

    static nlohmann::json tokens(std::int64_t input, std::int64_t output, std::int64_t reasoning = 0,
                                 std::int64_t cache_read = 0, std::int64_t cache_write = 0) {
        return {{"input", input},
                {"output", output},
                {"reasoning", reasoning},
                {"cache", {{"read", cache_read}, {"write", cache_write}}}};
    }

private:
    void bind_and_step(const char* sql, const std::string& first, const std::optional<std::string>& second) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, first.c_str(), -1, SQLITE_TRANSIENT);
        if (second)
            sqlite3_bind_text(statement, 2, second->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, 2);
        const int step = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            throw std::runtime_error("cannot insert a test session");
    }

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

}  // namespace kestrelon::test_support
