// The POSIX side of the test support: children by fork and exec, and what only POSIX systems
// have: sparse files written by offset, tmpfs mounts, another user.

#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

// Reads a captured stream whole, then closes it, so it works once per descriptor. The child wrote
// through the same open file, which leaves the shared offset at the end; hence the seek to the
// start.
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
    // Without root there is no change of user, so the original can run in place.
    if (!options.unprivileged || geteuid() != 0) {
        return program;
    }
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code ignored;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                               ignored);
    // The copy must be readable and executable by a user who does not own it, whatever mode the
    // original had.
    chmod(copy.c_str(), 0755);
    return copy;
}

} // namespace

bool emulated() {
    return !emulator.empty();
}

const int file_not_found = ENOENT;

// A write to a closed descriptor gives EBADF, while /dev/full answers each write as a full disk
// would.
int output_failure(standard_output output) {
    return output == standard_output::full ? ENOSPC : EBADF;
}

std::filesystem::path file_path(const std::string& path) {
    return path;
}

void set_environment(const std::string& name, const char* value) {
    ASSERT_EQ(value == nullptr ? unsetenv(name.c_str()) : setenv(name.c_str(), value, 1), 0)
        << name << ": " << std::strerror(errno);
}

// A pid of -1 means there is no child to wait for: fork failed, or finish() has collected it. The
// two descriptors are files in memory that finish() reads after the child has ended.
struct child::process {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Prepares everything that allocates memory before the fork, then sets up streams, directory, user
// and environment in the child, in that order. A child that cannot be set up exits with 126, and
// one whose program cannot be started with 127; finish() reports both as ordinary exit statuses.
child::child(const std::string& dir, const run_options& options)
    : process_(std::make_unique<process>()) {
    std::vector<std::string> argv_storage = emulator;
    argv_storage.push_back(program_for(dir, options));
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_storage, which must not change until the exec. The null at the
    // end is how execvp finds the end of the list.
    argv.reserve(argv_storage.size() + 1);
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const bool drop = options.unprivileged && geteuid() == 0;
    // A copy of its own, because putenv keeps the pointer it is given and takes it as non-const.
    // Only the child calls it, so the tests' environment stays as it was.
    std::vector<std::string> environment = options.environment;
    // Files and not pipes, so a child that prints a lot never blocks on a reader and the output
    // can wait until it has ended. The exec closes these descriptors, but not the duplicates that
    // dup2 makes of them.
    process_->out = memfd_create("stdout", MFD_CLOEXEC);
    process_->err = memfd_create("stderr", MFD_CLOEXEC);

    // Opened before the fork, as a child may only make calls that are safe after one.
    const int nothing =
        open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int full =
        options.output == standard_output::full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    const int output = options.output == standard_output::full ? full : process_->out;

    process_->pid = fork();
    if (process_->pid == 0) {
        // EBADF counts as success: the stream was closed already, which is the state asked for.
        const auto closed = [](int fd) { return close(fd) == 0 || errno == EBADF; };
        const bool input_set =
            options.input_closed ? closed(STDIN_FILENO) : dup2(nothing, STDIN_FILENO) >= 0;
        const bool output_set = options.output == standard_output::closed
                                    ? closed(STDOUT_FILENO)
                                    : dup2(output, STDOUT_FILENO) >= 0;
        const bool error_set =
            options.error_closed ? closed(STDERR_FILENO) : dup2(process_->err, STDERR_FILENO) >= 0;
        if (!input_set || !output_set || !error_set || chdir(dir.c_str()) != 0) {
            // Unlike exit, _exit runs no exit handlers and does not flush output buffers copied
            // from the parent, which would print their text twice.
            _exit(126);
        }
        // The user must go last: once setuid has given up root, the process may no longer change
        // its groups.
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
    close(nothing);
    if (full >= 0) {
        close(full);
    }
}

struct own_input_from::saved {
    int fd = -1;
};

own_input_from::own_input_from(const std::string& path, const bytes& content)
    : saved_(std::make_unique<saved>()) {
    write_file(path, content);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved before dup2 replaces it, and closed on exec so that programs started meanwhile do not
    // inherit it.
    saved_->fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    EXPECT_TRUE(file >= 0 && dup2(file, STDIN_FILENO) == STDIN_FILENO)
        << path << ": " << std::strerror(errno);
    close(file);
}

own_input_from::~own_input_from() {
    if (saved_->fd >= 0) {
        dup2(saved_->fd, STDIN_FILENO);
        close(saved_->fd);
    } else {
        close(STDIN_FILENO); // it had none
    }
}

// Compares the link of each open descriptor with path, so path must be spelled as the kernel shows
// it: absolute and with symbolic links resolved.
bool child::wait_for_open(const std::string& path) const {
    const std::string fds = "/proc/" + std::to_string(process_->pid) + "/fd";
    return wait_until([&fds, &path] {
        // A missing directory only means "not now"; wait_until finds out whether the child has
        // ended.
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) {
            return false;
        }
        bool found = false;
        while (const dirent* entry = readdir(dir)) {
            char target[4096];
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            // readlink adds no terminating null, so the length comes from n. The entries "." and
            // ".." are no links, give -1 and are passed over.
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
        // WNOWAIT leaves the ended child to be collected, so finish() can still get its status.
        // While it runs, WNOHANG returns 0 with si_pid still 0.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid) {
            // The child may have done what is awaited between the last question and its end, so
            // ask once more.
            return reached();
        }
        usleep(100);
    }
}

int child::pid() const {
    return process_->pid;
}

void child::kill() {
    // The check matters: kill with -1 would signal every process this user may signal. The child
    // stays to be collected by finish(), which then reports SIGKILL.
    if (process_->pid > 0) {
        ::kill(process_->pid, SIGKILL);
    }
}

// Waits for a child that still runs, however long it takes, so a test that gives up on one should
// call kill() first. After an explicit finish() this does nothing.
child::~child() {
    finish();
}

run_result child::finish() {
    run_result result;
    // A second call ends here with the default result: status -1, no signal and no output.
    if (process_->pid < 0) {
        return result;
    }
    int status = 0;
    while (waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once collected, the number may go to another process, so it must not be signalled or waited
    // for again.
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

// stat follows symbolic links, so a link and its target give the same identity.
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
        // Mirrors the file in memory, so each piece must end within size. Where pieces overlap,
        // the later one wins here and in the file alike.
        std::copy(piece.begin(), piece.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(piece.size()))
            << path << ": " << std::strerror(errno);
    }
    // Adds the hole after the last piece. With a size of 10000 and one piece of 3 bytes at 5000,
    // the file is 5003 bytes long until this extends it.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
    close(fd);
    return content;
}

namespace {

// What the child that probes a fault sends back: where it stored, and where the fault was
// reported.
struct told_fault {
    std::uintptr_t stored = 0;
    std::uintptr_t reported = 0;
};
// Set before the store that faults, and read by the handler: volatile, so that they are in
// place when it runs.
volatile unsigned char* volatile probe_store = nullptr;
volatile int probe_report = -1;

// Calls only write and _exit, which are allowed in a signal handler. It must not return, as the
// store would be tried again and fault again.
extern "C" void on_probe_fault(int /*signo*/, siginfo_t* info, void* /*context*/) {
    const told_fault told{reinterpret_cast<std::uintptr_t>(probe_store),
                          reinterpret_cast<std::uintptr_t>(info->si_addr)};
    _exit(write(probe_report, &told, sizeof told) == static_cast<ssize_t>(sizeof told) ? 0 : 1);
}

// In a child: a store into the second page of a mapping of a file that was emptied meanwhile,
// which faults; the handler sends back where the fault was reported.
[[noreturn]] void probe_fault(const std::string& path, int report) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* mapped =
        fd < 0 ? MAP_FAILED : mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct sigaction action {};
    action.sa_sigaction = on_probe_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The signal mask is inherited through fork, and a fault whose signal is blocked kills the
    // process without calling the handler.
    sigset_t bus{};
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    // Emptying the file must come after the mapping: the pages stay mapped but lie past the end of
    // the file, which makes the store raise SIGBUS. Status 2 tells that the setup failed.
    if (mapped == MAP_FAILED || ftruncate(fd, 0) != 0 || sigaction(SIGBUS, &action, nullptr) != 0 ||
        sigprocmask(SIG_UNBLOCK, &bus, nullptr) != 0) {
        _exit(2);
    }
    probe_report = report;
    // Away from the start of the page, so that a report of the page alone can be told from one of
    // the exact address.
    probe_store = static_cast<unsigned char*>(mapped) + page + 100;
    *probe_store = ' ';
    _exit(3); // no fault
}

std::string hex(std::uintptr_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%#jx", static_cast<std::uintmax_t>(address));
    return text;
}

std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Returns an empty string where the fault is reported in the right page, otherwise the reason for
// a skipped test to show.
std::string why_faults_are_not_told_where() {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const scratch_dir dir;
    const std::string path = dir / "probe";
    write_file(path, bytes(2 * page, 'x'));
    int report[2] = {-1, -1};
    if (pipe(report) != 0) {
        return std::string("no pipe to probe a fault in a mapping: ") + std::strerror(errno);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        probe_fault(path, report[1]);
    }
    // With this end left open here, the read below would wait forever for a child that died
    // without writing.
    close(report[1]);
    told_fault told;
    const ssize_t n = pid < 0 ? -1 : read(report[0], &told, sizeof told);
    close(report[0]);
    if (pid < 0) {
        return std::string("no child to probe a fault in a mapping: ") + std::strerror(errno);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Nothing came from the handler, so the exit status says how far the probe got: 1 for a failed
    // write, 2 for a failed setup, 3 for a store that did not fault.
    if (n != static_cast<ssize_t>(sizeof told)) {
        return "the probe of a fault in a mapping ended without one (" + ending(status) + ")";
    }
    // Some systems (s390x) tell only the page; that is all the guard needs.
    if (told.reported / page != told.stored / page) {
        // With pages of 4096 bytes and a mapping at 0x10000, the store goes to 0x11064. A report
        // of 0x11000 is in the same page and passes; 0x12000 is in the next and ends here.
        return "this system reports a fault in a mapping at " + hex(told.reported) +
               " for a store at " + hex(told.stored) +
               ", while the guard of the program's mappings needs the page that faulted "
               "(qemu-user 7.2 does so for 32-bit ARM and s390x programs)";
    }
    return "";
}

} // namespace

bool faults_are_told_where(std::string& why_not) {
    // A static local is initialized on the first call only, so the probe forks once per test
    // process and later calls reuse its answer.
    static const std::string found = why_faults_are_not_told_where();
    why_not = found;
    return found.empty();
}

bool in_one_mapping(const unsigned char* begin, std::size_t length, const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::string rest;
    // Each line starts with "from-to" in hexadecimal, to being exclusive; the rest ends with the
    // file's name, if there is one.
    while (maps >> std::hex >> from >> dash >> to && std::getline(maps, rest)) {
        if (at >= from && at < to) {
            // The mapping that holds begin decides, even if another follows directly. In
            // 1000-3000, 0x10 bytes from 2ff0 fit exactly and 0x11 do not.
            return at + length <= to && (file.empty() || rest.ends_with(file));
        }
    }
    return false;
}

bool mount_tmpfs(const std::string& dir, const std::string& size, std::string& why_not) {
    // The mode lets the unprivileged user of some tests create files there too.
    const std::string data = "size=" + size + ",mode=0777";
    if (mount("zeroscrub-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        why_not = std::string("mounting a tmpfs is refused here: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool remount_read_only(const std::string& dir) {
    // A remount sets the flags anew, so the two from mount_tmpfs are repeated to keep them.
    return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
}

void unmount(const std::string& dir) {
    // Detaches at once even if something still has a file open there, where a plain unmount would
    // fail as busy.
    umount2(dir.c_str(), MNT_DETACH);
}

void tmpfs::SetUp() {
    std::string why_not;
    if (!mount_tmpfs(dir_.path(), "1m", why_not)) {
        // Returns from SetUp, so mounted_ stays false. TearDown still runs after a skip, hence its
        // check.
        GTEST_SKIP() << why_not;
    }
    mounted_ = true;
}

void tmpfs::TearDown() {
    if (mounted_) {
        // Has to happen before dir_ is destroyed, as a directory that is still a mount point
        // cannot be removed.
        unmount(dir_.path());
    }
}
