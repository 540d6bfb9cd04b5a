// The list of --files0-from split into its names: each ended by a NUL, the last one by the end
// of the input too, empty ones kept in their places; a list longer than the first chunk read
// whole; a list that cannot be read to its end gives no name at all.

#include "name_list.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// content, as the OS layer gives it: whole pieces, fewer bytes only at the end; failing with
// error once fail_at bytes are given, where error is set.
class input_of final : public os_input {
  public:
    explicit input_of(std::string content, std::size_t fail_at = 0, os_error error = 0)
        : content_(std::move(content)), fail_at_(fail_at), error_(error) {}

    os_error read(unsigned char* data, std::size_t length, std::size_t& done) override {
        ++reads;
        done = 0;
        if (error_ != 0 && given_ + length > fail_at_) {
            return error_;
        }
        done = std::min(length, content_.size() - given_);
        std::memcpy(data, content_.data() + given_, done);
        given_ += done;
        return 0;
    }
    int reads = 0;

  private:
    std::string content_;
    std::size_t given_ = 0;
    std::size_t fail_at_;
    os_error error_;
};

std::vector<std::string> names_of(const name_list& list) {
    std::vector<std::string> names(list.names(), list.names() + list.size());
    EXPECT_EQ(list.names()[list.size()], nullptr);
    return names;
}

struct list_case {
    const char* name;
    std::string content;
    std::vector<std::string> names;
};

void PrintTo(const list_case& c, std::ostream* os) {
    *os << c.name;
}

using namespace std::string_literals;

const list_case cases[] = {
    {"names_each_ended_by_a_nul", "a.log\0logs/b c.log\0"s, {"a.log", "logs/b c.log"}},
    {"last_name_without_its_nul", "a.log\0b.log"s, {"a.log", "b.log"}},
    {"empty_names_in_their_places", "\0a\0\0b\0"s, {"", "a", "", "b"}},
    {"newline_in_a_name", "one\ntwo\0"s, {"one\ntwo"}},
    {"one_name_twice", "a\0a\0"s, {"a", "a"}},
    {"a_lone_nul", "\0"s, {""}},
    {"nothing", ""s, {}},
};

class name_list_of : public testing::TestWithParam<list_case> {};

TEST_P(name_list_of, holds_the_names_in_order) {
    input_of input(GetParam().content);
    name_list list;
    ASSERT_EQ(list.read_all(input), 0);
    EXPECT_EQ(names_of(list), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(lists, name_list_of, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// 100,000 names of 1 to 20 bytes, far more than the first chunk, the last one without its NUL.
TEST(name_list, reads_a_long_list_in_growing_chunks) {
    std::string content;
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i) {
        names.push_back(std::string(static_cast<std::size_t>(i % 17), 'n') + std::to_string(i));
        content += names.back();
        content += '\0';
    }
    content.pop_back();
    input_of input(content);
    name_list list;

    ASSERT_EQ(list.read_all(input), 0);

    EXPECT_EQ(names_of(list), names);
    // Each read fills a chunk twice the one before, so they are few.
    EXPECT_LE(input.reads, 8);
}

TEST(name_list, gives_no_name_where_the_list_cannot_be_read_to_its_end) {
    std::string content;
    for (int i = 0; i < 20000; ++i) {
        content += "logs/app.log." + std::to_string(i) + '\0';
    }
    constexpr os_error failure = 5;
    input_of input(content, 100000, failure);
    name_list list;

    EXPECT_EQ(list.read_all(input), failure);

    EXPECT_EQ(list.size(), 0U);
}

} // namespace
