/*
 * Starts the built hbtctl as a child process with chosen arguments and environment, and collects
 * its exit status, standard output and standard error. RunHbtctl builds argv and envp before
 * forking, points the child's output at two temporary files and reads them back once the child has
 * been reaped. HbtctlHomeTest gives each test a fresh directory under /tmp, made in SetUp and
 * removed in TearDown, and its Run points HOME, XDG_CONFIG_HOME and HBT_POLICY_DIR into it.
 */
#include "tests/tools/hbtctl_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace hbt::test {
namespace {

namespace fs = std::filesystem;

// Rewinds first because the child wrote through a shared descriptor, which leaves the offset at
// the end; it also closes the file, so each FILE can be read only once.
std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// The inherited environment with env's entries in place of their namesakes.
std::vector<std::string> ChildEnvironment(const Environment& env) {
    // An inherited entry is dropped when it starts with an override's name followed by '='.
    // Overrides are appended in env's order, so an inherited HOME=/root with env {HOME, /tmp/h}
    // leaves a single HOME=/tmp/h at the end.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto overridden = [&](const auto& var) { return text.starts_with(var.first + "="); };
        if (std::none_of(env.begin(), env.end(), overridden)) entries.emplace_back(text);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

HbtctlRun RunHbtctl(const std::vector<std::string>& args, const Environment& env) {
    // Unnamed files rather than pipes: the child can fill both without the
    // parent having to drain them while it waits.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err) {
        ADD_FAILURE() << "no temporary file for hbtctl's output";
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        return {};
    }
    std::vector<char*> argv{const_cast<char*>(HBTCTL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Prepared before the fork: a test server's threads may hold the allocator's lock.
    const std::vector<std::string> environment = ChildEnvironment(env);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int outFd = ::fileno(out), errFd = ::fileno(err);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(127);
        ::execve(HBTCTL_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    HbtctlRun run;
    int status = 0;
    // status keeps -1 if fork or waitpid fails or a signal ends the child, while a failed exec
    // shows as 127.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

void HbtctlHomeTest::SetUp() {
    char pattern[] = "/tmp/hbtctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
}

void HbtctlHomeTest::TearDown() { fs::remove_all(home_); }

fs::path HbtctlHomeTest::SettingsFile() const { return home_ / "config" / "Corvant" / "Harbinet.conf"; }

fs::path HbtctlHomeTest::PolicyFolder() const { return home_ / "policy"; }

HbtctlRun HbtctlHomeTest::Run(const std::vector<std::string>& args) const {
    return RunHbtctl(args, {{"XDG_CONFIG_HOME", (home_ / "config").string()},
                            {"HOME", home_.string()},
                            {"HBT_POLICY_DIR", PolicyFolder().string()}});
}

}  // namespace hbt::test
