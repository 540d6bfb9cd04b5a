// The POSIX layer's opening of files, and the system's codes in words.
//
//   the checks       what the name leads to, before and after it is opened
//   the open         os_open(): through a handle that opens nothing where Linux has one
//   the list         os_open_input(): a file read once from its start, or standard input
//   identity, codes  os_identity_of(), os_error_text()
//
// On Linux the name is first taken with O_PATH, which opens nothing: no FIFO or device acts on
// it and no lease is broken. That handle is checked, and the file is opened through it, by
// /proc/self/fd, so a name swapped meanwhile changes nothing. Elsewhere, and where /proc is
// missing, the name is opened after the check with O_NONBLOCK and, for a name that was no link,
// O_NOFOLLOW: should it lead to something else by then, the open does not wait, and what it
// opened is refused.

#include "os.hpp"
#include "os_unix_calls.hpp"
#include "os_unix_internal.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

const os_error os_no_memory = ENOMEM;
const os_error os_is_a_directory = EISDIR;

int os_unix::open_retrying(const char* path, int flags) {
    int fd = -1;
    do {
        fd = os_unix_calls_in_use.open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

using os_unix::open_retrying;

// The kernel's rule for links in shared sticky directories, such as /tmp: another user's link
// there is not followed, so nobody can aim a program run by someone else at that one's files.
// The directory is the part of path before its last slash.
bool link_may_be_followed(const char* path, const struct stat& link) {
    char directory[PATH_MAX];
    const std::string_view name(path);
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string_view::npos) {
        std::strcpy(directory, ".");
    } else if (slash >= sizeof directory) {
        return false;
    } else {
        const std::size_t length = slash == 0 ? 1 : slash;
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    struct stat dir {};
    if (stat(directory, &dir) != 0) {
        return false;
    }
    const bool shared_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared_sticky || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// A signal that would end the process when a write reaches the limit on file sizes; ignored,
// the write fails with EFBIG instead, which is reported.
void ignore_file_size_signal() {
    static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGXFSZ, &action, nullptr) == 0;
    }();
    static_cast<void>(ignored);
}

// Whether fd is open on a regular file, and on the one that the name led to when it was
// checked.
os_error check_opened(int fd, const struct stat& named, struct stat& opened) {
    if (fstat(fd, &opened) != 0) {
        return errno;
    }
    if (!S_ISREG(opened.st_mode)) {
        return os_not_regular_file;
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return EAGAIN; // the name was given to another file meanwhile
    }
    return 0;
}

// Opens path for the use given, checks what it opened, which opened then holds, and makes its
// reads and writes blocking again; -1 on failure, with error set. O_NONBLOCK and O_NOFOLLOW: should
// the name be swapped for a FIFO or a link after the check, the open neither waits nor follows, and
// what it opened is refused.
int open_for_work(const char* path, int follow, os_open_for use, const struct stat& named,
                  struct stat& opened, os_error& error) {
    const int access = use == os_open_for::reading ? O_RDONLY : O_RDWR;
    const int flags = access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | follow;
    int fd = open_retrying(path, flags);
    if (fd < 0 && errno == EWOULDBLOCK) {
        // A lease that another process holds on the file (a file server's, say) is broken by
        // waiting, which O_NONBLOCK refuses; what is opened is checked all the same.
        fd = open_retrying(path, flags & ~O_NONBLOCK);
    }
    if (fd < 0) {
        error = errno;
        return -1;
    }
    error = check_opened(fd, named, opened);
    if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the regular file that the name was checked to lead to, which opened then holds; -1 on
// failure, with error set.
int open_checked(const char* path, bool link, os_open_for use, const struct stat& named,
                 struct stat& opened, os_error& error) {
    const int follow = link ? 0 : O_NOFOLLOW;
#if defined(__linux__) && defined(O_PATH)
    // A handle on what the name leads to that opens nothing: no FIFO or device acts on it, and
    // it breaks no lease. Once it is checked, that very file is opened through it, so a name
    // swapped meanwhile changes nothing.
    const int handle = open_retrying(path, O_PATH | O_CLOEXEC | follow);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    int fd = -1;
    error = check_opened(handle, named, opened);
    if (error == 0) {
        char through[32];
        std::snprintf(through, sizeof through, "/proc/self/fd/%d", handle);
        fd = open_for_work(through, 0, use, named, opened, error);
        if (fd < 0 && error == ENOENT) {
            // No /proc: by the name, as elsewhere.
            fd = open_for_work(path, follow, use, named, opened, error);
        }
    }
    ::close(handle);
    return fd;
#else
    return open_for_work(path, follow, use, named, opened, error);
#endif
}

} // namespace

std::unique_ptr<os_file> os_open(const char* path, os_error& error, os_open_for use) {
    ignore_file_size_signal();
    struct stat named {};
    if (lstat(path, &named) != 0) {
        error = errno;
        return nullptr;
    }
    const bool link = S_ISLNK(named.st_mode);
    if (link && !link_may_be_followed(path, named)) {
        error = EACCES;
        return nullptr;
    }
    if (link && stat(path, &named) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(named.st_mode)) {
        error = S_ISDIR(named.st_mode) ? os_is_a_directory : os_not_regular_file;
        return nullptr;
    }
    struct stat opened {};
    const int fd = open_checked(path, link, use, named, opened, error);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<os_file> file = os_unix::file_on(fd, opened);
    if (file == nullptr) {
        ::close(fd);
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return file;
}

namespace {

class unix_input final : public os_input {
  public:
    explicit unix_input(int fd) : fd_(fd) {}
    static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* input) noexcept { std::free(input); }
    ~unix_input() override {
        if (fd_ != STDIN_FILENO) {
            ::close(fd_);
        }
    }
    unix_input(const unix_input&) = delete;
    unix_input& operator=(const unix_input&) = delete;

    os_error read(unsigned char* data, std::size_t length, std::size_t& done) override {
        return os_unix::read_fully(data, length, done, [&](unsigned char* to, std::size_t count) {
            return ::read(fd_, to, count);
        });
    }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<os_input> os_open_input(const char* path, os_error& error) {
    const int fd =
        path == nullptr ? STDIN_FILENO : open_retrying(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::unique_ptr<os_input> input(new (std::nothrow) unix_input(fd));
    if (input == nullptr) {
        if (fd != STDIN_FILENO) {
            ::close(fd);
        }
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return input;
}

os_error os_identity_of(const char* path, os_identity& identity) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return errno;
    }
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

const char* os_error_text(os_error error) {
    if (error == os_not_regular_file) {
        return "Not a regular file";
    }
    return std::strerror(error);
}
