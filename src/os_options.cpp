// os_next_option() for both OS layers, through the system's getopt_long, which glibc and
// MinGW-w64 both have.

#include "os.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <span>
#include <string_view>

namespace {

// getopt_long takes a name that begins several long names for an unknown one: those it could
// be are found here, where the name is the word's up to its '='.
void tell_ambiguous(os_option_found& found, const char* word,
                    std::span<const os_option> long_options) {
    const std::string_view written(word);
    const std::string_view name = written.substr(2, written.find('=') - 2);
    for (std::size_t i = 0; i < long_options.size(); ++i) {
        if (std::string_view(long_options[i].name).starts_with(name)) {
            found.candidates |= std::uint32_t{1} << i;
        }
    }
    if ((found.candidates & (found.candidates - 1)) != 0) {
        static char shortened[64];
        const std::size_t length = std::min(name.size() + 2, sizeof shortened - 1);
        std::memcpy(shortened, word, length);
        shortened[length] = '\0';
        found.code = os_ambiguous_option;
        found.value = shortened;
    } else {
        found.candidates = 0;
    }
}

} // namespace

os_option_found os_next_option(int argc, char** argv, const char* short_options,
                               std::span<const os_option> long_options) {
    // The program's few options, as getopt_long wants them: ended by a blank one.
    static option longs[16 + 1] = {};
    const std::size_t count = std::min(long_options.size(), std::size(longs) - 1);
    for (std::size_t i = 0; i < count; ++i) {
        longs[i] = {long_options[i].name,
                    long_options[i].takes_value ? required_argument : no_argument, nullptr,
                    long_options[i].code};
    }
    longs[count] = {};
    opterr = 0;
    const int code = getopt_long(argc, argv, short_options, longs, nullptr);
    os_option_found found{code, optarg, nullptr, 0, optind};
    if (code != os_unknown_option && code != os_option_without_value) {
        return found;
    }
    // A value given to a long option that takes none leaves that option's code in optopt:
    // glibc's getopt_long gives '?' for it, MinGW-w64's ':'. So does an option without the
    // value it takes.
    const auto named = std::find_if(long_options.begin(), long_options.end(),
                                    [](const os_option& o) { return o.code == optopt; });
    if (optopt != 0 && named != long_options.end()) {
        found.option = &*named;
        if (!named->takes_value) {
            found.code = os_value_not_taken;
            return found;
        }
    }
    // The word of a long option, which getopt_long has just passed; a short one, which may
    // stand in a cluster, by its letter. What is left of an unknown option is told by optopt
    // alone, as a long option unknown leaves it 0 and a short one its letter; every known one
    // given a value is told above, by its code, whatever that code is. An option without its
    // value ends its word, which says which form it was given in.
    const char* const word = argv[optind - 1];
    const bool long_word =
        code == os_unknown_option ? optopt == 0 : word[0] == '-' && word[1] == '-';
    static char short_word[3] = {'-'};
    short_word[1] = static_cast<char>(optopt);
    found.value = long_word ? word : short_word;
    if (code == os_unknown_option && optopt == 0 && word[0] == '-' && word[1] == '-') {
        tell_ambiguous(found, word, long_options.first(count));
    }
    return found;
}
