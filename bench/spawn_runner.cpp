// The runner of the hook benchmark: starts two programs alternately, each with the same file on
// standard input, standard output read through a pipe and standard error discarded, in a process
// group of its own, as Claude Code starts its status-line command. For every run it prints one line:
//
//   <round> <a|b> <ns from spawn to reaping> <CPU ns, user and system> <peak RSS KiB> <exit code> <output as
//   hex>
//
// Wall time is what Claude Code waits; CPU time tells the hook's own cost apart from a busy machine's.
//
// It is a small static program of its own because Linux carries a process's peak resident size
// over through exec: a child started by a large parent reports the parent's peak whenever its own is
// smaller. Started from here, the children's figures are their own.
//
//   kestrelon-bench-runner <rounds> <input file> <program a> [arguments] -- <program b> [arguments]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct Run {
    long long nanoseconds = 0;
    long long cpu_nanoseconds = 0;
    long max_rss_kib = 0;
    int exit_code = -1;
    unsigned char output[4096];
    ssize_t output_size = 0;
};

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool run_once(char* const* argv, const char* input, Run& run) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    const long long start = now_ns();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    close(out[1]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
        close(out[0]);
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            close(out[0]);
            return false;
        }
    }
    run.nanoseconds = now_ns() - start;
    // The line is far smaller than a pipe holds, so it waited there until now.
    run.output_size = 0;
    for (ssize_t count; run.output_size < static_cast<ssize_t>(sizeof run.output) &&
                        (count = read(out[0], run.output + run.output_size,
                                      sizeof run.output - static_cast<std::size_t>(run.output_size))) > 0;)
        run.output_size += count;
    close(out[0]);
    run.cpu_nanoseconds =
        (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000LL +
        (static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1'000LL;
    run.max_rss_kib = usage.ru_maxrss;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void print(int round, char which, const Run& run) {
    std::printf("%d %c %lld %lld %ld %d ", round, which, run.nanoseconds, run.cpu_nanoseconds,
                run.max_rss_kib, run.exit_code);
    for (ssize_t i = 0; i < run.output_size; ++i)
        std::printf("%02x", run.output[i]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <rounds> <input> <program a> [args] -- <program b> [args]\n",
                     argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const char* input = argv[2];
    char** first = argv + 3;
    char** second = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            argv[i] = nullptr;
            second = argv + i + 1;
            break;
        }
    }
    if (second == nullptr || *second == nullptr) {
        std::fprintf(stderr, "%s: no second program after --\n", argv[0]);
        return 2;
    }
    Run run;
    for (int round = 0; round < rounds; ++round) {
        // Which goes first changes every round, so neither always finds a warmer machine.
        for (int turn = 0; turn < 2; ++turn) {
            const bool a = (round + turn) % 2 == 0;
            if (!run_once(a ? first : second, input, run))
                return 1;
            print(round, a ? 'a' : 'b', run);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
