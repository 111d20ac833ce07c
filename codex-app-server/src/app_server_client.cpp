#include "kestrelon/codex_app_server/app_server_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrelon/codex_app_server/executable_image.hpp"
#include "kestrelon/codex_app_server/token_claims.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/platform/write_all.hpp"
#include "kestrelon/usage/json_reader.hpp"

#include "line_buffer.hpp"

namespace kestrelon::codex {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kDisconnectedText = "codex app-server disconnected";
constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
constexpr std::string_view kNotConsoleText =
    " is not a readable Windows console executable; select the Codex CLI binary";
constexpr std::string_view kAuthClaimsKey = "https://api.openai.com/auth";

// A read takes what one pipe buffer holds; one wake-up of the reader takes at most a megabyte
// before it looks for a wake-up from the client again.
constexpr std::size_t kMostBytesPerRead = 64 * 1024;
constexpr std::size_t kMostBytesPerWakeUp = 1024 * 1024;
constexpr std::size_t kReaderStackBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxCandidateFailures = 8;
constexpr std::size_t kMaxFailureEntryScalars = 320;

// Linux keeps thread names to 15 bytes, so this is "codex-app-server-reader" cut to fit.
constexpr const char* kReaderThreadName = "codex-app-serve";

CodexAppServerError error_of(CodexAppServerErrorKind kind, std::string detail = {}) {
    return CodexAppServerError{kind, std::move(detail)};
}

// Cuts a UTF-8 text to its first `limit` scalar values and marks the cut with an ellipsis.
std::string truncate_scalars(std::string text, std::size_t limit) {
    const std::size_t kept = platform::utf8::first_scalars(text, limit).size();
    if (kept >= text.size())
        return text;
    text.resize(kept);
    text += "\xE2\x80\xA6";
    return text;
}

// Requests are sent as one compact JSON text per line. Encoding fails only for strings that are
// not UTF-8, which we report instead of sending something the child would misread.
AppServerResult<std::string> encode_line(const json& message) {
    try {
        return message.dump() + '\n';
    } catch (const json::exception& error) {
        return std::unexpected(error_of(CodexAppServerErrorKind::Json, error.what()));
    }
}

// Writes the whole line to the child's non-blocking standard input. A child that stops reading
// would otherwise hold us in write() for ever, so the write counts against the request's deadline.
AppServerResult<void> write_line(int fd, std::string_view line, Clock::time_point deadline) {
    auto written = platform::write_all(fd, line, deadline);
    if (written)
        return {};
    if (written.error().kind == platform::ErrorKind::TimedOut)
        return std::unexpected(error_of(CodexAppServerErrorKind::Timeout));
    return std::unexpected(error_of(CodexAppServerErrorKind::Io, std::move(written.error().message)));
}

std::optional<std::string> non_empty_string(const json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty())
        return std::nullopt;
    return text;
}

}  // namespace

namespace detail {

// One line of the child's output: a parsed JSON value, or a problem text. Terminal problems (end
// of output, a read error, bytes that are not UTF-8) are the reader's last message. The sequence
// number, given by the queue, tells a request which messages were queued before it was sent.
struct AppServerMessage {
    std::optional<json> value;
    std::string problem;
    bool terminal = false;
    std::uint64_t sequence = 0;
};

// The hand-over between the reader thread and the client: unbounded so the reader never stalls
// the child, with a flag for each side that has gone away.
class AppServerMessageQueue {
public:
    enum class Wait { Message, TimedOut, Disconnected };

    // False once the client is gone, which tells the reader to stop.
    bool push(AppServerMessage message) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_)
                return false;
            message.sequence = pushed_++;
            messages_.push_back(std::move(message));
        }
        ready_.notify_one();
        return true;
    }

    // The sequence number the next queued message will get.
    std::uint64_t next_sequence() {
        std::lock_guard lock(mutex_);
        return pushed_;
    }

    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_gone_ = true;
        }
        ready_.notify_all();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        messages_.clear();
    }

    // Takes the next message, waiting until the deadline. Messages already queued are handed out
    // even when the sender has gone, so the reader's last problem text is not lost.
    Wait pop_until(Clock::time_point deadline, AppServerMessage& message) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !messages_.empty() || sender_gone_; });
        if (!messages_.empty()) {
            message = std::move(messages_.front());
            messages_.pop_front();
            return Wait::Message;
        }
        return sender_gone_ ? Wait::Disconnected : Wait::TimedOut;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AppServerMessage> messages_;
    std::uint64_t pushed_ = 0;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace detail

namespace {

using detail::AppServerMessage;
using detail::AppServerMessageQueue;
using detail::LineBuffer;

AppServerMessage terminal_problem(std::string text) {
    return AppServerMessage{std::nullopt, std::move(text), true};
}

std::string line_too_long_text() {
    return "app-server line longer than " + std::to_string(kMaxAppServerLineBytes) + " bytes";
}

// Turns one line into a message; false when the reader must stop (a terminal problem, or the
// client has gone).
bool queue_line(AppServerMessageQueue& queue, std::string_view line) {
    if (!platform::utf8::is_valid(line)) {
        queue.push(AppServerMessage{std::nullopt, std::string(kInvalidUtf8Text), true});
        return false;
    }
    // The reader's text never quotes the line: a line cut off inside a getAuthStatus answer would
    // put a piece of the bearer token into an error text.
    AppServerMessage message;
    if (auto value = usage::parse_outside_json(line))
        message.value = std::move(*value);
    else
        message.problem = "invalid app-server JSON: " + value.error();
    return queue.push(std::move(message));
}

// Queues the whole lines the buffer holds; false when the reader must stop. An unfinished line
// that has grown past the cap stops it too: holding on to it would let the child decide how much
// memory we use.
bool queue_lines(LineBuffer& buffer, AppServerMessageQueue& queue) {
    while (const auto line = buffer.next_line()) {
        if (!queue_line(queue, *line))
            return false;
    }
    buffer.compact();
    if (buffer.overflowed()) {
        queue.push(terminal_problem(line_too_long_text()));
        return false;
    }
    return true;
}

enum class Drained { Waiting, Stopped };

// Reads at most `budget` of the bytes the pipe holds now and queues the whole lines among them.
// Stopped when the reader must stop: end of output, a read error, or a line `queue_lines` refuses.
Drained read_available(int fd, LineBuffer& buffer, AppServerMessageQueue& queue, std::size_t budget) {
    while (budget > 0) {
        const auto space = buffer.space(std::min(budget, kMostBytesPerRead));
        const ssize_t count = ::read(fd, space.data(), space.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Drained::Waiting;
        if (count < 0) {
            queue.push(terminal_problem(platform::system_error_text(errno)));
            return Drained::Stopped;
        }
        if (count == 0) {
            // The last line may lack its LF; it still counts as a line.
            if (!buffer.rest().empty() && !queue_line(queue, buffer.rest()))
                return Drained::Stopped;
            queue.push(terminal_problem(std::string(kDisconnectedText)));
            return Drained::Stopped;
        }
        buffer.commit(static_cast<std::size_t>(count));
        budget -= static_cast<std::size_t>(count);
        if (!queue_lines(buffer, queue))
            return Drained::Stopped;
    }
    return Drained::Waiting;
}

// The child has ended, so everything it wrote is in the pipe by now: queue those lines, and ask
// for one byte more to learn how things stand. Usually the output ends there and is read as any
// end of output. But a process the child started (in a session of its own, out of reach of the
// group kill) may hold the pipe open for as long as it likes; then we stop without waiting for
// it, and a waiting request finds the reader gone (Disconnected) at once. An unfinished line is
// dropped in that case, since the child that wrote it will never finish it.
void finish_after_child_ended(int output, LineBuffer& buffer, AppServerMessageQueue& queue) {
    int pending = 0;
    if (::ioctl(output, FIONREAD, &pending) != 0 || pending < 0)
        pending = 0;
    (void)read_available(output, buffer, queue, static_cast<std::size_t>(pending) + 1);
}

// Reads the child's output until it ends, the child ends, the reader must stop for a line, or the
// client wakes it to go away.
void app_server_reader_loop(int output, int exit_notifier, int wake, AppServerMessageQueue& queue) {
    auto buffer = LineBuffer::reserve(kMaxAppServerLineBytes);
    if (!buffer) {
        queue.push(terminal_problem(platform::system_error_text(errno)));
        return;
    }
    for (;;) {
        // poll() skips a negative descriptor, which covers a child that cannot be watched.
        std::array<pollfd, 3> watched{pollfd{output, POLLIN, 0}, pollfd{wake, POLLIN, 0},
                                      pollfd{exit_notifier, POLLIN, 0}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            queue.push(terminal_problem(platform::system_error_text(errno)));
            return;
        }
        if (watched[1].revents != 0)
            return;
        if (watched[2].revents != 0) {
            finish_after_child_ended(output, *buffer, queue);
            return;
        }
        // The budget keeps a child that writes without pause from holding off a wake-up.
        if (watched[0].revents != 0 &&
            read_available(output, *buffer, queue, kMostBytesPerWakeUp) == Drained::Stopped)
            return;
    }
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

}  // namespace

namespace detail {

// The thread that reads one child's output, and the means to stop it. The thread owns the output
// pipe and the child's exit notifier and closes both when it stops. Destroying the reader wakes
// the thread and joins it, so it never outlives its client, whoever else holds the pipe open.
class AppServerReader {
public:
    static AppServerResult<std::unique_ptr<AppServerReader>> start(
        platform::UniqueFd output, platform::UniqueFd exit_notifier,
        std::shared_ptr<AppServerMessageQueue> queue) {
        platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake)
            return std::unexpected(
                error_of(CodexAppServerErrorKind::Launch, platform::system_error_text(errno)));
        // Reads follow poll(), but after the child has ended the reader drains what is left and
        // must not block on a pipe that someone else still holds open.
        if (const int error = set_nonblocking(output.get()); error != 0)
            return std::unexpected(
                error_of(CodexAppServerErrorKind::Launch, platform::system_error_text(error)));
        std::unique_ptr<AppServerReader> reader(new AppServerReader(
            std::move(output), std::move(exit_notifier), std::move(wake), std::move(queue)));

        pthread_attr_t attributes;
        if (const int error = ::pthread_attr_init(&attributes); error != 0)
            return std::unexpected(
                error_of(CodexAppServerErrorKind::Launch, platform::system_error_text(error)));
        int error = ::pthread_attr_setstacksize(&attributes, kReaderStackBytes);
        if (error == 0)
            error = ::pthread_create(&reader->thread_, &attributes, run, reader.get());
        ::pthread_attr_destroy(&attributes);
        if (error != 0)
            return std::unexpected(
                error_of(CodexAppServerErrorKind::Launch, platform::system_error_text(error)));
        reader->started_ = true;
        return reader;
    }

    AppServerReader(const AppServerReader&) = delete;
    AppServerReader& operator=(const AppServerReader&) = delete;

    ~AppServerReader() {
        if (!started_)
            return;
        // One write to a fresh counter cannot fail; the thread sees it at its next poll().
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        ::pthread_join(thread_, nullptr);
    }

private:
    AppServerReader(platform::UniqueFd output, platform::UniqueFd exit_notifier, platform::UniqueFd wake,
                    std::shared_ptr<AppServerMessageQueue> queue)
        : output_(std::move(output)),
          exit_notifier_(std::move(exit_notifier)),
          wake_(std::move(wake)),
          queue_(std::move(queue)) {}

    static void* run(void* argument) {
        auto& reader = *static_cast<AppServerReader*>(argument);
        ::pthread_setname_np(::pthread_self(), kReaderThreadName);
        app_server_reader_loop(reader.output_.get(), reader.exit_notifier_.get(), reader.wake_.get(),
                               *reader.queue_);
        // Closing our end first means a child still writing gets EPIPE instead of blocking on a pipe
        // nobody drains; then a waiting request can see that no more messages will come.
        reader.output_.reset();
        reader.exit_notifier_.reset();
        reader.queue_->close_sender();
        return nullptr;
    }

    platform::UniqueFd output_;
    platform::UniqueFd exit_notifier_;
    platform::UniqueFd wake_;
    std::shared_ptr<AppServerMessageQueue> queue_;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace detail

namespace {

using detail::AppServerReader;

// The id of a response, or nothing for notifications and for ids that are not ours.
std::optional<std::uint64_t> response_id(const json& message) {
    if (!message.is_object())
        return std::nullopt;
    const auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

AppServerResult<json> response_result(json& response) {
    if (const auto error = response.find("error"); error != response.end()) {
        if (error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return std::unexpected(
                    error_of(CodexAppServerErrorKind::Server, message->get<std::string>()));
        }
        return std::unexpected(error_of(CodexAppServerErrorKind::Server, "codex app-server request failed"));
    }
    if (const auto result = response.find("result"); result != response.end())
        return std::move(*result);
    return std::unexpected(error_of(CodexAppServerErrorKind::InvalidResponse));
}

// The requests in flight on a client other than the one being waited for, and the outcomes read
// for them meanwhile.
struct OtherRequests {
    const std::map<std::uint64_t, std::uint64_t>& in_flight;  // id -> first fresh sequence number
    std::map<std::uint64_t, AppServerResult<json>>& held;
};

// Waits for the response to `id` until the request's deadline. Notifications and responses to ids
// not in flight are dropped; a response to another request in flight is held for it. A problem text
// fails the request with Launch, except a non-terminal one (a line that was not JSON) queued before
// this request was sent: that belongs to an earlier exchange and says nothing about this one.
// `first_fresh` is the sequence number of the first message queued after the request began. The
// same rule decides for every other request in flight whether the problem is held as its failure.
AppServerResult<json> await_response(AppServerMessageQueue& queue, std::uint64_t id,
                                     std::uint64_t first_fresh, Clock::time_point deadline,
                                     OtherRequests others) {
    for (;;) {
        AppServerMessage message;
        switch (queue.pop_until(deadline, message)) {
            case AppServerMessageQueue::Wait::TimedOut:
                return std::unexpected(error_of(CodexAppServerErrorKind::Timeout));
            case AppServerMessageQueue::Wait::Disconnected:
                return std::unexpected(error_of(CodexAppServerErrorKind::Disconnected));
            case AppServerMessageQueue::Wait::Message:
                break;
        }
        if (message.value) {
            const auto answered = response_id(*message.value);
            if (answered == id)
                return response_result(*message.value);
            if (answered && others.in_flight.contains(*answered))
                others.held.try_emplace(*answered, response_result(*message.value));
        } else {
            for (const auto& [other, other_first_fresh] : others.in_flight)
                if (message.terminal || message.sequence >= other_first_fresh)
                    others.held.try_emplace(
                        other, std::unexpected(error_of(CodexAppServerErrorKind::Launch, message.problem)));
            if (message.terminal || message.sequence >= first_fresh)
                return std::unexpected(error_of(CodexAppServerErrorKind::Launch, std::move(message.problem)));
        }
        // A child that keeps talking about other things must not keep a request alive.
        if (Clock::now() >= deadline)
            return std::unexpected(error_of(CodexAppServerErrorKind::Timeout));
    }
}

json initialize_params() {
    json client_info = json::object();
    client_info["name"] = "kestrelon-engine";
    client_info["title"] = "Kestrelon";
    client_info["version"] = "0.1.0";
    json capabilities = json::object();
    capabilities["experimentalApi"] = true;
    json params = json::object();
    params["clientInfo"] = std::move(client_info);
    params["capabilities"] = std::move(capabilities);
    return params;
}

}  // namespace

std::string app_server_error_text(const CodexAppServerError& error) {
    switch (error.kind) {
        case CodexAppServerErrorKind::NotFound:
            return std::string(kCodexNotFoundMessage);
        case CodexAppServerErrorKind::Launch:
            return "Could not launch codex app-server: " + error.detail;
        case CodexAppServerErrorKind::Disconnected:
            return std::string(kDisconnectedText);
        case CodexAppServerErrorKind::Timeout:
            return "Timed out waiting for codex app-server.";
        case CodexAppServerErrorKind::InvalidResponse:
            return "codex app-server returned an invalid response";
        case CodexAppServerErrorKind::AuthDirectoryMissing:
            return "Could not locate the Codex authentication directory.";
        case CodexAppServerErrorKind::Server:
            return error.detail;
        case CodexAppServerErrorKind::Io:
            return "I/O error: " + error.detail;
        case CodexAppServerErrorKind::Json:
            return "JSON error: " + error.detail;
    }
    return error.detail;
}

bool is_connection_failure(const CodexAppServerError& error) {
    switch (error.kind) {
        case CodexAppServerErrorKind::Launch:
        case CodexAppServerErrorKind::Disconnected:
        case CodexAppServerErrorKind::Timeout:
        case CodexAppServerErrorKind::InvalidResponse:
        case CodexAppServerErrorKind::Io:
        case CodexAppServerErrorKind::Json:
            return true;
        case CodexAppServerErrorKind::NotFound:
        case CodexAppServerErrorKind::AuthDirectoryMissing:
        case CodexAppServerErrorKind::Server:
            return false;
    }
    return true;
}

CodexAppServerClient::CodexAppServerClient(std::unique_ptr<platform::ChildProcess> child,
                                           platform::UniqueFd stdin_fd,
                                           std::shared_ptr<detail::AppServerMessageQueue> incoming,
                                           std::unique_ptr<detail::AppServerReader> reader,
                                           std::chrono::milliseconds request_timeout)
    : child_(std::move(child)),
      stdin_(std::move(stdin_fd)),
      incoming_(std::move(incoming)),
      reader_(std::move(reader)),
      request_timeout_(request_timeout) {}

CodexAppServerClient::~CodexAppServerClient() {
    // The closed receiver drops what is queued and refuses more. Ending the child's group usually
    // ends its output too; the reader's own teardown wakes it in any case, so joining it never
    // waits on a process of another session that keeps the pipe open. The child's teardown then
    // reaps it with a bounded wait.
    incoming_->close_receiver();
    child_->kill();
    reader_.reset();
    child_.reset();
    stdin_.reset();
}

bool CodexAppServerClient::is_running() {
    const auto state = child_->try_wait();
    return state && !state->has_value();
}

int CodexAppServerClient::pid() const {
    return child_->pid();
}

AppServerResult<json> app_server_request(CodexAppServerClient& client, std::string_view method, json params) {
    auto sent = send_app_server_request(client, method, std::move(params));
    if (!sent)
        return std::unexpected(sent.error());
    return await_app_server_response(client, *sent);
}

AppServerResult<AppServerPendingRequest> send_app_server_request(CodexAppServerClient& client,
                                                                 std::string_view method, json params) {
    // The deadline covers the whole request, writing included: a stream of unrelated messages
    // from the child does not extend it.
    const auto deadline = Clock::now() + client.request_timeout_;
    const std::uint64_t first_fresh = client.incoming_->next_sequence();
    const std::uint64_t id = client.next_id_++;
    json request = json::object();
    request["id"] = id;
    request["method"] = std::string(method);
    if (!params.is_null())
        request["params"] = std::move(params);
    auto line = encode_line(request);
    if (!line)
        return std::unexpected(line.error());
    if (auto written = write_line(client.stdin_.get(), *line, deadline); !written)
        return std::unexpected(written.error());
    client.in_flight_.emplace(id, first_fresh);
    return AppServerPendingRequest(id, first_fresh, deadline);
}

AppServerResult<json> await_app_server_response(CodexAppServerClient& client,
                                                const AppServerPendingRequest& request) {
    client.in_flight_.erase(request.id_);
    if (auto held = client.held_outcomes_.find(request.id_); held != client.held_outcomes_.end()) {
        auto outcome = std::move(held->second);
        client.held_outcomes_.erase(held);
        return outcome;
    }
    return await_response(*client.incoming_, request.id_, request.first_fresh_, request.deadline_,
                          OtherRequests{client.in_flight_, client.held_outcomes_});
}

AppServerResult<std::unique_ptr<CodexAppServerClient>> start_app_server(
    const CodexCandidate& candidate, platform::ProcessRunner& runner,
    std::chrono::milliseconds request_timeout) {
    if (!is_console_executable(candidate.path))
        return std::unexpected(error_of(CodexAppServerErrorKind::Launch,
                                        candidate_path_text(candidate.path) + std::string(kNotConsoleText)));

    platform::ProcessSpec command;
    command.program = candidate.path;
    command.arguments = {"app-server", "--listen", "stdio://"};
    command.stdin_mode = platform::StreamMode::Pipe;
    command.stdout_mode = platform::StreamMode::Pipe;
    command.stderr_mode = platform::StreamMode::Null;
    auto child = runner.spawn(command);
    if (!child)
        return std::unexpected(error_of(CodexAppServerErrorKind::Launch, child.error().message));

    platform::UniqueFd input = (*child)->take_stdin();
    platform::UniqueFd output = (*child)->take_stdout();
    if (!input || !output) {
        (*child)->kill();
        return std::unexpected(
            error_of(CodexAppServerErrorKind::Launch, "the child's standard input and output are not piped"));
    }
    const int flags = ::fcntl(input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        (*child)->kill();
        return std::unexpected(error_of(CodexAppServerErrorKind::Launch, platform::system_error_text(error)));
    }

    // The notifier only lets a request notice sooner that the child has ended; without one the
    // request still ends with the child's output or at its deadline.
    auto exit_notifier = (*child)->open_exit_notifier();
    auto queue = std::make_shared<AppServerMessageQueue>();
    auto reader = AppServerReader::start(
        std::move(output), exit_notifier ? std::move(*exit_notifier) : platform::UniqueFd(), queue);
    if (!reader) {
        (*child)->kill();
        return std::unexpected(reader.error());
    }

    std::unique_ptr<CodexAppServerClient> client(new CodexAppServerClient(
        std::move(*child), std::move(input), std::move(queue), std::move(*reader), request_timeout));
    if (auto handshake = app_server_request(*client, "initialize", initialize_params()); !handshake)
        return std::unexpected(handshake.error());

    json initialized = json::object();
    initialized["method"] = "initialized";
    auto line = encode_line(initialized);
    if (!line)
        return std::unexpected(line.error());
    if (auto written = write_line(client->stdin_.get(), *line, Clock::now() + request_timeout); !written)
        return std::unexpected(written.error());
    return client;
}

AppServerResult<std::unique_ptr<CodexAppServerClient>> start_first_app_server(
    std::span<const CodexCandidate> candidates, platform::ProcessRunner& runner,
    std::chrono::milliseconds request_timeout) {
    std::vector<std::string> failures;
    for (const auto& candidate : candidates) {
        auto client = start_app_server(candidate, runner, request_timeout);
        if (client)
            return client;
        if (failures.size() < kMaxCandidateFailures)
            failures.push_back(truncate_scalars(
                candidate_path_text(candidate.path) + ": " + app_server_error_text(client.error()),
                kMaxFailureEntryScalars));
    }
    if (failures.empty())
        return std::unexpected(error_of(CodexAppServerErrorKind::NotFound));
    std::string joined;
    for (const auto& failure : failures) {
        if (!joined.empty())
            joined += "; ";
        joined += failure;
    }
    return std::unexpected(
        error_of(CodexAppServerErrorKind::Launch,
                 "none of the discovered Codex executables could start app-server (" + joined + ")"));
}

AppServerResult<std::unique_ptr<CodexAppServerClient>> start_app_server_from_candidates(
    const platform::Environment& environment, platform::ProcessRunner& runner, NpmPrefixCache* npm_prefix) {
    const auto candidates = discover_codex_candidates(environment, runner, {}, npm_prefix);
    return start_first_app_server(candidates, runner);
}

AppServerResult<json> read_thread(CodexAppServerClient& client, std::string_view thread_id,
                                  IncludeTurns include_turns) {
    json params = json::object();
    params["threadId"] = std::string(thread_id);
    params["includeTurns"] = include_turns == IncludeTurns::Yes;
    return app_server_request(client, "thread/read", std::move(params));
}

AppServerResult<json> read_account(CodexAppServerClient& client) {
    auto sent = send_read_account(client);
    if (!sent)
        return std::unexpected(sent.error());
    return await_app_server_response(client, *sent);
}

AppServerResult<AppServerPendingRequest> send_read_account(CodexAppServerClient& client) {
    json params = json::object();
    params["refreshToken"] = false;
    return send_app_server_request(client, "account/read", std::move(params));
}

AppServerResult<json> list_threads(CodexAppServerClient& client, std::uint32_t limit) {
    json params = json::object();
    params["limit"] = limit;
    params["sortKey"] = "updated_at";
    params["sortDirection"] = "desc";
    params["sourceKinds"] =
        json::array({"cli", "vscode", "exec", "appServer", "subAgent", "subAgentThreadSpawn"});
    params["useStateDbOnly"] = true;
    return app_server_request(client, "thread/list", std::move(params));
}

AppServerResult<ChatGptCredentials> read_auth_status(CodexAppServerClient& client, RefreshToken refresh) {
    json params = json::object();
    params["includeToken"] = true;
    params["refreshToken"] = refresh == RefreshToken::Yes;
    auto status = app_server_request(client, "getAuthStatus", std::move(params));
    if (!status)
        return std::unexpected(status.error());

    const auto method = status->is_object() ? status->find("authMethod") : status->end();
    const bool chatgpt = status->is_object() && method != status->end() && method->is_string() &&
                         (*method == "chatgpt" || *method == "chatgptAuthTokens");
    if (!chatgpt)
        return std::unexpected(error_of(CodexAppServerErrorKind::Server,
                                        "Sign in with a ChatGPT account to read profile token usage"));

    auto token = non_empty_string(*status, "authToken");
    if (!token)
        return std::unexpected(
            error_of(CodexAppServerErrorKind::Server, "ChatGPT authentication unavailable"));

    const auto claims = decode_token_claims(*token);
    if (!claims)
        return std::unexpected(error_of(CodexAppServerErrorKind::InvalidResponse));
    // The claims are only looked at, never copied: the payload is the child's to shape, and a
    // copy of a deeply nested value would recurse as deep as it goes.
    const json no_auth_claims = nullptr;
    const json* auth_claims = &no_auth_claims;
    if (claims->is_object()) {
        if (const auto found = claims->find(kAuthClaimsKey); found != claims->end())
            auth_claims = &*found;
    }

    auto account_id = non_empty_string(*auth_claims, "chatgpt_account_id");
    if (!account_id)
        account_id = non_empty_string(*auth_claims, "account_id");
    if (!account_id)
        return std::unexpected(error_of(CodexAppServerErrorKind::InvalidResponse));

    auto user_id = non_empty_string(*auth_claims, "chatgpt_user_id");
    if (!user_id)
        user_id = non_empty_string(*auth_claims, "user_id");
    if (!user_id)
        user_id = non_empty_string(*claims, "sub");
    if (!user_id)
        return std::unexpected(error_of(CodexAppServerErrorKind::InvalidResponse));

    return ChatGptCredentials{std::move(*token), std::move(*account_id), std::move(*user_id)};
}

}  // namespace kestrelon::codex
