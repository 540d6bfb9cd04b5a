#include "support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string not_found_line = "File \"content2.txt\" not found.\n";

std::string error_line(int code) {
    return std::string("Error while cleaning \"content2.txt\": ") + std::strerror(code) + "\n";
}

scratch_dir::scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zeroscrub-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    // Open to the unprivileged user that some tests run as.
    chmod(pattern.c_str(), 0777);
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const bytes& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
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

bytes read_file(const std::string& path) {
    bytes content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return content;
    }
    unsigned char chunk[1 << 16];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        content.insert(content.end(), chunk, chunk + n);
    }
    close(fd);
    return content;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

bytes scrubbed(bytes content) {
    for (unsigned char& b : content) {
        if (b == 0) {
            b = ' ';
        }
    }
    return content;
}

bytes mixed_bytes(std::size_t size, unsigned zero_share, unsigned seed) {
    std::mt19937 random(seed);
    bytes content;
    content.reserve(size);
    while (content.size() < size) {
        const bool zeros = random() % zero_share == 0;
        const std::size_t run = 1 + random() % (random() % 4 == 0 ? 64 : 3);
        for (std::size_t i = 0; i < run && content.size() < size; ++i) {
            content.push_back(zeros ? 0 : static_cast<unsigned char>(1 + random() % 255));
        }
    }
    return content;
}

bytes records(std::size_t size) {
    bytes content(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t record = i / 80;
        const std::size_t column = i % 80;
        const std::size_t name_end = 10 + 4 + record % 23;
        const std::size_t city_end = 40 + 3 + record % 13;
        if (column == 79) {
            content[i] = '\n';
        } else if (column < 10 || column >= 60) {
            content[i] = static_cast<unsigned char>('0' + (record + column) % 10);
        } else if (column < 40) {
            content[i] = column < name_end ? static_cast<unsigned char>('a' + column % 26) : 0;
        } else {
            content[i] = column < city_end ? static_cast<unsigned char>('A' + column % 26) : 0;
        }
    }
    return content;
}

testing::AssertionResult only_zeros_replaced(const bytes& before, const bytes& after) {
    if (after.size() != before.size()) {
        return testing::AssertionFailure()
               << "length " << after.size() << ", was " << before.size();
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (after[i] != before[i] && !(before[i] == 0 && after[i] == ' ')) {
            return testing::AssertionFailure()
                   << "byte " << i << " is " << int{after[i]} << ", was " << int{before[i]};
        }
    }
    return testing::AssertionSuccess();
}

namespace {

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
    std::string built = options.program.empty() ? ZEROSCRUB_PATH : options.program;
    if (!options.unprivileged || geteuid() != 0) {
        return built;
    }
    std::string copy = dir + "/" + std::filesystem::path(built).filename().string();
    std::error_code ignored;
    std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing,
                               ignored);
    chmod(copy.c_str(), 0755);
    return copy;
}

} // namespace

child::child(const std::string& dir, const run_options& options) {
    const std::string program = program_for(dir, options);
    out_ = memfd_create("stdout", MFD_CLOEXEC);
    err_ = memfd_create("stderr", MFD_CLOEXEC);
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_storage.size() + 1);
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const bool drop = options.unprivileged && geteuid() == 0;

    pid_ = fork();
    if (pid_ == 0) {
        if (dup2(out_, STDOUT_FILENO) < 0 || dup2(err_, STDERR_FILENO) < 0 ||
            chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
}

bool child::wait_for_open(const std::string& path) const {
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (;;) {
        if (DIR* dir = opendir(fds.c_str())) {
            bool found = false;
            while (const dirent* entry = readdir(dir)) {
                char target[4096];
                const std::string link = fds + "/" + entry->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof target);
                found =
                    found || (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path);
            }
            closedir(dir);
            if (found) {
                return true;
            }
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid_) {
            return false;
        }
        usleep(100);
    }
}

child::~child() {
    if (pid_ > 0) {
        finish();
    }
}

run_result child::finish() {
    run_result result;
    if (pid_ < 0) {
        return result;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = drain(out_);
    result.err = drain(err_);
    return result;
}

run_result run_zeroscrub(const std::string& dir, const run_options& options) {
    return child(dir, options).finish();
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
