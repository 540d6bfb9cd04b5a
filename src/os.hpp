#pragma once

// The operating system below the work file: one open regular file and the few things the walk
// asks of it, and for the programs around it their arguments and their standard output and
// error. The os_unix_*.cpp files implement it for POSIX systems (Linux, macOS, the BSDs), the
// os_win_*.cpp files for Windows, one file for each subsystem (their map opens
// os_unix_internal.hpp and os_win_internal.hpp), and os_options.cpp the options for both; no
// other file of the program includes a system header.
//
// Text is UTF-8 throughout, names of files included; on Windows only this layer speaks UTF-16,
// the system's own, so that every name reaches the system as it was typed.
//
// Every call retries what a signal interrupted and loops over short transfers, so a call
// either does all it was asked or fails. A failure comes back as an os_error, the system's own
// code (errno, or GetLastError()), 0 for none; os_error_text() says it in words.
//
// os_file is an interface so that tests can put a file of their own in its place: one that
// fails a chosen call, or plays another process between two calls.
//
// Threads: one os_file serves all the threads that walk its file. size, read, write, cached,
// find_data and give_blocks may be called by any of them at once; map, unmap and first_fault act
// on the calling thread's own mappings; keep_times, flush and close are called by one thread once
// the others are done with the file.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

using os_error = int;

// What the opening functions give for anything that is not a regular file, and no directory.
constexpr os_error os_not_regular_file = -1;

// The system's code for a directory where a file was wanted, which the opening functions give.
extern const os_error os_is_a_directory;

// The system's code for memory that could not be had.
extern const os_error os_no_memory;

class os_file {
  public:
    virtual ~os_file() = default;

    // The file's length now.
    virtual os_error size(std::uint64_t& length) = 0;

    // Reads up to length bytes at offset into data, fewer only where the file ends; done is
    // the count.
    virtual os_error read(std::uint64_t offset, unsigned char* data, std::size_t length,
                          std::size_t& done) = 0;

    // Writes all length bytes at offset. It may grow the file: callers check its length
    // first.
    virtual os_error write(std::uint64_t offset, const unsigned char* data, std::size_t length) = 0;

    // Whether the byte at offset is in the page cache, as the system tells without waiting for
    // the disk (on Linux, cachestat, or before Linux 6.5 a read that takes only what is
    // cached); unknown where it cannot tell, as on Windows. A hint only: pages come and go at any
    // time.
    enum class cache_state { cached, not_cached, unknown };
    virtual cache_state cached(std::uint64_t offset) = 0;

    // The stretch [begin, end) of data that starts at or after offset, as far as the system
    // can tell holes apart; where it cannot, all of the file is data (begin is offset, end is
    // UINT64_MAX). Where the rest of the file is a hole, begin is UINT64_MAX. A hint only:
    // another process may change it at once, so nothing is written on its word alone.
    virtual os_error find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) = 0;

    // Asks the file system to give [offset, offset + length) of the file its blocks now, in one
    // go, ahead of the stores that fill a hole there. It never changes the file's length or its
    // bytes: the blocks given read as zeros until stored into, and a file that another process
    // shortened since its length was asked is not grown back (blocks past its new end may be
    // given, until it is next truncated). A failure is no error (no such call, a full disk, a
    // quota, a signal, any other): nothing is given, or only some, and the stores claim the
    // blocks one by one as they would without it. On Linux a fallocate that keeps the size;
    // elsewhere nothing.
    virtual void give_blocks(std::uint64_t offset, std::uint64_t length) = 0;

    // Maps length bytes of the file at offset (a multiple of os_map_granularity()), shared,
    // for reading only or for stores too, which then go straight into the file; null when the
    // system refuses, with error set (os_no_memory where it is out of address space or of
    // mappings). Stores are refused for a file with a set-user-ID or set-group-ID bit: writes
    // clear those bits as the system clears them for any writer, stores never do. One mapping of
    // each kind at a time.
    //
    // The mappings are guarded: a load or store in one that faults (the file shrank, the disk is
    // full, an I/O error) does not kill the process. From the faulting page on, the mapping
    // becomes private memory, and the walk goes on; first_fault() then tells where. Where stores
    // go, that memory is blank, so that it holds the stores made since and nothing else; where
    // loads go, it holds no zero byte, so that nothing is stored for what it seems to hold. Where
    // even that fails, or where the system cannot do it (Windows, where a mapped file cannot be
    // shortened anyway), the process writes the line set by os_set_fault_line() with the reason,
    // and ends with exit status 2.
    enum class access { read, write };
    virtual unsigned char* map(access kind, std::uint64_t offset, std::size_t length,
                               os_error& error) = 0;
    virtual os_error unmap(access kind) = 0;

    // The offset in the mapping of the first page that faulted since map(), or no_fault.
    static constexpr std::size_t no_fault = SIZE_MAX;
    [[nodiscard]] virtual std::size_t first_fault(access kind) const = 0;

    // Sets the access and modification times back to those that the file had when it was
    // opened, to the nanosecond (on Windows, to the 100 ns of its clock), where either of them
    // differs now: a file whose times did not move is not touched, and keeps its change time too,
    // which any setting of the times moves. Setting them to times of one's choosing is for the
    // file's owner alone (and root, or on Windows a handle opened for writing). Called once all
    // that was written and stored has reached the file and no mapping for stores is left, as a
    // store may mark the modification time until then.
    virtual os_error keep_times() = 0;

    // Makes what was written and stored to the file reach the disk, and with it the file's
    // times, so that a crash from then on loses none of it; nothing where nothing was written and
    // no mapping for stores was made. Called as keep_times() is, after it.
    virtual os_error flush() = 0;

    // Unmaps what is mapped and closes the file; called once, last.
    virtual os_error close() = 0;
};

// Opens path, an existing regular file, for reading and writing, without creating, truncating
// or appending, with no lock and no sharing restriction; a lease that another process holds on
// it is waited for. A symbolic link is followed, except where the system's own protection of
// shared sticky directories would refuse it: where the name itself is a link in a sticky,
// world-writable directory whose owner is neither the user nor the directory's owner (links
// further along are the system's to judge). What the name leads to is checked before it is
// opened, and nothing but a regular file is opened on the name's word (a FIFO, a device or a
// terminal would act on the open; on Windows a named pipe is connected to by any open). The
// file opened is the one that was checked: should the name lead elsewhere meanwhile, the open
// fails rather than open what it leads to now (how, os_unix_open.cpp and os_win_open.cpp say).
// Null on failure, with error set. Opened for reading only, it takes no right to change the
// file: its mappings are for reading, and a read-only file is no failure.
enum class os_open_for { reading_and_writing, reading };
std::unique_ptr<os_file> os_open(const char* path, os_error& error,
                                 os_open_for use = os_open_for::reading_and_writing);

// A file read once, from its start to its end, in pieces, as a list of names is: any file that
// can be read, a pipe or a terminal too, unlike what os_open() opens, or standard input.
// Threads: one thread reads it.
class os_input {
  public:
    virtual ~os_input() = default;
    // Reads length bytes into data, fewer only where the input ends; done is the count.
    virtual os_error read(unsigned char* data, std::size_t length, std::size_t& done) = 0;
};

// Opens path for reading, or where it is null takes standard input; null on failure, with error
// set. A FIFO is waited on until it has a writer, as any reader waits.
std::unique_ptr<os_input> os_open_input(const char* path, os_error& error);

// What tells one file from another, however it is named: its device and inode, or on Windows
// its volume's serial number and file index. Of what path leads to now, symbolic links followed;
// not 0 where it leads nowhere.
struct os_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const os_identity&, const os_identity&) = default;
};
os_error os_identity_of(const char* path, os_identity& identity);

// Memory aligned to pages, into which the kernel copies markedly faster; null where there is
// none to be had. The program's own allocations go through here and never throw. os_free takes
// the size that was asked for. On POSIX systems a thread keeps the last two blocks it freed for
// its next allocations; under a limit on address space, each block is mapped afresh instead and
// given back as it is freed, so that the room of a thread that stopped is free for the others
// (why, as measured: doc/design.md, "Memory that threads keep").
unsigned char* os_allocate(std::size_t size);
void os_free(unsigned char* bytes, std::size_t size);
// Gives back at once what this thread keeps for its next allocations and mappings, which it
// would give back only when it ends: a thread about to stop calls it, so that another that
// needs that memory next finds it free. The thread holds no mapping or block then.
void os_give_back_kept();

// The system's words for an error code, which stay until the next call.
const char* os_error_text(os_error error);

// Whether the process may take only so much address space (ulimit -v).
bool os_address_space_limited();

// A thread that os_start_thread started, until os_join_thread gives it back.
struct os_thread;

// Starts a thread that runs run(context) and ends; null where it cannot be started (no memory
// for its stack, or the system's limit on threads). Where address space is limited, the stack
// is as small as the walk needs, not the megabytes of the system's default.
os_thread* os_start_thread(void (*run)(void*), void* context);

// Waits for thread to end, then gives back all that was taken for it, its stack included, which
// the system's own threads would keep for the next ones (doc/design.md, "Memory that threads
// keep").
void os_join_thread(os_thread* thread);

// The size and alignment unit of mappings.
std::size_t os_map_granularity();

// The start of the line written to standard error, before the reason, when a fault in a
// mapping cannot be survived: the pieces one after another, copied, up to 1 KiB. Each thread has
// its own, empty until set, as threads may work on different files; os_fault_line() is this
// thread's, for the threads that help with its file to take.
void os_set_fault_line(std::initializer_list<std::string_view> prefix);
std::string_view os_fault_line();

// Sets argc and argv to the program's arguments, its own name first, in UTF-8, each character as
// it was given: main()'s own on POSIX systems, the command line itself on Windows. Not 0 where
// they cannot be had (on Windows, no memory, or text that is no Unicode); argc and argv are then
// as they were.
os_error os_arguments(int& argc, char**& argv);

// The options of a command line as GNU tools take them, through the system's getopt_long:
// clustered (-vj8), a value in the same word or the next (--jobs=8, --jobs 8, -j 8), long names
// cut short where that is unambiguous, FILEs and options in any order, -- to end the options,
// and a lone - no option. short_options is as getopt takes it, starting with ':' so that an
// option that lacks its value is told from an unknown one; a long option's code is its short
// letter, or above 255 where it has none. A long name cut short so that it begins several is
// ambiguous, and told apart from an unknown one, with the names it could be, as GNU tools say
// them. The system writes nothing itself.
struct os_option {
    const char* name;
    bool takes_value;
    int code;
};
constexpr int os_options_end = -1;
constexpr int os_unknown_option = '?';
constexpr int os_option_without_value = ':';
constexpr int os_value_not_taken = -2;  // --verbose=yes
constexpr int os_ambiguous_option = -3; // --ver, for --verbose or --version
struct os_option_found {
    int code = os_options_end; // the option's, or one of the four above
    // The option's value; for an unknown option, or one without its value, the option as
    // written (-n, --helpful); for an ambiguous one, as written up to its '='.
    const char* value = nullptr;
    // For a value given to an option that takes none, and for one without its value, that
    // option.
    const os_option* option = nullptr;
    // For an ambiguous option, bit i set for each long option i that it could be.
    std::uint32_t candidates = 0;
    int next = 0; // at the end of the options, the index in argv of the first FILE
};
// The next option of argv, whose words it moves so that the FILEs come after the options, in
// their order; called again until os_options_end, once for a command line.
os_option_found os_next_option(int argc, char** argv, const char* short_options,
                               std::span<const os_option> long_options);

// Writes the pieces, one after another, whole, to standard output or standard error: UTF-8,
// each line ending in '\n'. They go out as they are, except on Windows: there a console gets
// them in UTF-16, which it shows as the characters they stand for whatever its code page, and
// anything else gets each line ended by CR LF, as is the custom there. It holds no lock and
// allocates nothing, so that a fault's line is written with it too.
enum class os_stream { output, error };
os_error os_write(os_stream stream, std::initializer_list<std::string_view> pieces);

// Whether standard error is a terminal (a console on Windows), where a line may be redrawn.
bool os_error_is_terminal();

// How many columns wide the terminal on standard error is; 0 where it is none or does not say.
std::size_t os_error_columns();

// Closes standard output once all is written to it, so that a failure that the system reports
// only then (on a network file system, say) is known as well; where nothing was written to it,
// there is nothing to tell, and 0.
os_error os_close_output();

// Called first: puts the null device in place of any of standard input, output and error that
// the process was started without, so that no file it opens later is given one of their
// numbers, and a line meant for one of them never lands in that file. Each is opened the other
// way round (standard input for writing only, output and error for reading only), as gnulib
// does, so that using it fails as it would have with none at all, and what was due on standard
// output is still known not to have got out (on Windows, a standard handle that is none is
// forgotten instead: os_win_streams.cpp). Not 0 where that fails, as where no descriptor is left
// or there is no /dev/null.
os_error os_open_standard_streams();
