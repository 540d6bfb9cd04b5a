// The POSIX side of the test support: children by fork and exec, and what only POSIX systems
// have: sparse files written by offset, tmpfs mounts, another user.

#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The words that start a program of the target where the host cannot run one itself (qemu-user,
// for a cross build), as CMake hands them over; none for a native build.
const std::vector<std::string> emulator = {ZEROSCRUB_EMULATOR};

std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// An unprivileged user cannot be counted on to reach the build tree, so it runs a copy.
std::string program_for(const std::string& dir, const run_options& options) {
    std::string program = program_of(options);
    if (!options.unprivileged || geteuid() != 0) {
        return program;
    }
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code ignored;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                               ignored);
    chmod(copy.c_str(), 0755);
    return copy;
}

} // namespace

bool emulated() {
    return !emulator.empty();
}

void set_environment(const std::string& name, const char* value) {
    ASSERT_EQ(value == nullptr ? unsetenv(name.c_str()) : setenv(name.c_str(), value, 1), 0)
        << name << ": " << std::strerror(errno);
}

struct child::process {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

child::child(const std::string& dir, const run_options& options)
    : process_(std::make_unique<process>()) {
    std::vector<std::string> argv_storage = emulator;
    argv_storage.push_back(program_for(dir, options));
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_storage.size() + 1);
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const bool drop = options.unprivileged && geteuid() == 0;
    std::vector<std::string> environment = options.environment;
    process_->out = memfd_create("stdout", MFD_CLOEXEC);
    process_->err = memfd_create("stderr", MFD_CLOEXEC);

    process_->pid = fork();
    if (process_->pid == 0) {
        if (dup2(process_->out, STDOUT_FILENO) < 0 || dup2(process_->err, STDERR_FILENO) < 0 ||
            chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        for (std::string& variable : environment) {
            putenv(variable.data());
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (process_->pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
}

bool child::wait_for_open(const std::string& path) const {
    const std::string fds = "/proc/" + std::to_string(process_->pid) + "/fd";
    return wait_until([&fds, &path] {
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) {
            return false;
        }
        bool found = false;
        while (const dirent* entry = readdir(dir)) {
            char target[4096];
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            found = found || (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path);
        }
        closedir(dir);
        return found;
    });
}

bool child::wait_until(const std::function<bool()>& reached) const {
    const pid_t pid = process_->pid;
    for (;;) {
        if (reached()) {
            return true;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid) {
            return reached();
        }
        usleep(100);
    }
}

void child::kill() {
    if (process_->pid > 0) {
        ::kill(process_->pid, SIGKILL);
    }
}

child::~child() {
    finish();
}

run_result child::finish() {
    run_result result;
    if (process_->pid < 0) {
        return result;
    }
    int status = 0;
    while (waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    process_->pid = -1;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = drain(process_->out);
    result.err = drain(process_->err);
    return result;
}

std::pair<std::uint64_t, std::uint64_t> file_identity(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return {st.st_dev, st.st_ino};
}

bytes write_sparse_file(const std::string& path, std::size_t size,
                        const std::vector<std::pair<std::size_t, bytes>>& pieces) {
    bytes content(size, 0);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    for (const auto& [at, piece] : pieces) {
        std::copy(piece.begin(), piece.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(piece.size()))
            << path << ": " << std::strerror(errno);
    }
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
    close(fd);
    return content;
}

bool mount_tmpfs(const std::string& dir, const std::string& size, std::string& why_not) {
    const std::string data = "size=" + size + ",mode=0777";
    if (mount("zeroscrub-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        why_not = std::string("mounting a tmpfs is refused here: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool remount_read_only(const std::string& dir) {
    return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
}

void unmount(const std::string& dir) {
    umount2(dir.c_str(), MNT_DETACH);
}

void tmpfs::SetUp() {
    std::string why_not;
    if (!mount_tmpfs(dir_.path(), "1m", why_not)) {
        GTEST_SKIP() << why_not;
    }
    mounted_ = true;
}

void tmpfs::TearDown() {
    if (mounted_) {
        unmount(dir_.path());
    }
}
