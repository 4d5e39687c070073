/*
 * Starts the built program as a forked child: working directory, CPU pinning, a seccomp filter,
 * redirections and environment are set in the child, which then execs the program directly or
 * through the configured emulator. The parent drains both pipes until each ends, then reaps the
 * child for its status and peak memory. A feeder child writes into a pipe whose read end
 * run_vestrel takes as stdin_fd, and finish_feeder closes that end and reaps it. Smaller helpers
 * mask run-dependent report fields, read and write whole files, and make a self-removing temporary
 * directory.
 */
#include "process.h"

#include "emulator.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sched.h>
#if defined(__linux__)
#include <seccomp.h>
#include <sys/prctl.h>
#endif
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vestrel::test {

#if defined(__linux__)
void refuse_landlock_calls() {
    // The default action allows every call, so only the rules added below refuse anything.
    scmp_filter_ctx outer = seccomp_init(SCMP_ACT_ALLOW);
    bool ok = outer != nullptr;
    for (const char *call :
         {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
        // A name the library cannot resolve fails the whole setup rather than loading a filter
        // that lets that call through.
        const int number = seccomp_syscall_resolve_name(call);
        ok = ok && number != __NR_SCMP_ERROR &&
             seccomp_rule_add(outer, SCMP_ACT_ERRNO(EPERM), number, 0) == 0;
    }
    // no_new_privs must be set before seccomp_load, or an unprivileged process cannot load the
    // filter.
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(outer) == 0;
    if (!ok) _exit(126);
}
#endif

Outcome run_vestrel(const std::vector<std::string> &args, const RunOptions &options) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Setup failures in the child exit with 126, kept apart from 127 for a failed exec.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
#if defined(__linux__)
        if (options.one_cpu) {
            cpu_set_t set;
            if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(126);
            // Pins to the lowest CPU in the current mask: a mask of {2, 5} leaves only CPU 2.
            int first = 0;
            while (!CPU_ISSET(first, &set))
                ++first;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        // Installed before exec so the filter binds the program, or the emulator running it.
        if (options.refuse_landlock) refuse_landlock_calls();
#endif
        // stdin_fd takes precedence over stdin_path; dup2 gives descriptor 0 a copy without
        // close-on-exec, so it survives the exec.
        if (options.stdin_fd >= 0) {
            dup2(options.stdin_fd, STDIN_FILENO);
        } else if (options.stdin_path.empty()) {
            close(STDIN_FILENO);
        } else {
            int in = open(options.stdin_path.c_str(), O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, STDIN_FILENO);
            close(in);
        }
        if (options.stdout_path.empty()) {
            dup2(out_pipe[1], STDOUT_FILENO);
        } else {
            int out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        dup2(err_pipe[1], STDERR_FILENO);
        // After the dup2 calls, only descriptors 1 and 2 refer to the pipes in the program.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // argv[0] is the bare name, as from a PATH lookup, so that messages
        // which quote it do not depend on the build folder. Under qemu-user
        // its -0 option sets it.
        std::vector<char *> argv;
        std::string name = "vestrel";
        std::string argv0_option = "-0";
        std::string path = VESTREL_BIN;
        // EMULATOR ends in a null pointer, dropped here, so words holds just the emulator command
        // and its arguments.
        std::vector<std::string> words(std::begin(EMULATOR), std::end(EMULATOR) - 1);
        for (auto &w : words)
            argv.push_back(w.data());
        // Under an emulator, argv is the emulator words, then "-0 vestrel", then the binary's
        // path; execv then runs argv[0], the emulator.
        if (!words.empty()) {
            argv.push_back(argv0_option.data());
            argv.push_back(name.data());
            argv.push_back(path.data());
        } else {
            argv.push_back(name.data());
        }
        // Copies give mutable char buffers for argv that live until exec.
        std::vector<std::string> copies = args;
        for (auto &a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(words.empty() ? VESTREL_BIN : argv[0], argv.data());
        _exit(127);
    }
    // Without closing these write ends, the parent's reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    char chunk[65536];
    // Polling both pipes keeps a full stderr pipe from stalling the child while the parent blocks
    // on stdout.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Closed streams are marked -1, which poll skips; a read of 0 or an error closes that
            // stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    rusage usage{};
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.max_rss_kib = usage.ru_maxrss;
    // A signal maps to 128 plus its number, so SIGKILL gives 137.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return outcome;
}

Feeder start_feeder(const std::function<bool(int write_fd)> &feed) {
    int fds[2];
    // Close-on-exec keeps both ends out of later execs; only run_vestrel's dup2 onto standard
    // input passes the read end on.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(fds[0]);
        const bool fed = feed(fds[1]);
        close(fds[1]);
        // _exit skips the test process's exit handlers and static destructors in this copy.
        _exit(fed ? 0 : 1);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

bool finish_feeder(Feeder &feeder) {
    // Closing the read end first makes a feeder still blocked on a write fail and end instead of
    // waiting for good.
    close(feeder.read_fd);
    feeder.read_fd = -1;
    int wstatus = 0;
    while (waitpid(feeder.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::string emulator() {
    if (EMULATOR[0] != nullptr) return std::string("the emulator ") + EMULATOR[0];
    char self[4096] = {};
    char thread[4096] = {};
    // The buffers are zero-filled and readlink gets one byte less, so each result stays
    // null-terminated.
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0 &&
        readlink("/proc/thread-self/exe", thread, sizeof thread - 1) > 0 &&
        std::string(self) != thread)
        return std::string("the emulator ") + thread;
    return "";
}

std::string mask_report(const std::string &report) {
    static const std::regex date(R"("date": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
    static const std::regex runtime(R"("runtime": [0-9.eE+-]+)");
    // For example "runtime": 0.0123 becomes "runtime": RUNTIME, and a date in the matched form
    // becomes "DATE".
    std::string masked = std::regex_replace(report, date, R"("date": "DATE")");
    return std::regex_replace(masked, runtime, R"("runtime": RUNTIME)");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/vestrel-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern becomes the created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path + "'";
    // The result is ignored, so a failed removal does not throw from the destructor.
    if (std::system(command.c_str()) != 0) {
    }
}

} // namespace vestrel::test
