// The line editing of the client's password prompt.

#include <gtest/gtest.h>

#include "password_prompt.hpp"

namespace {

using vondik::client::PasswordEditor;
using Step = PasswordEditor::Step;

struct Case {
    const char* name;
    std::string keys;  // fed one byte at a time, up to the first step that is not More
    Step step;
    std::string password;  // what take() gives afterwards
};

class Editing : public ::testing::TestWithParam<Case> {};

TEST_P(Editing, GivesThePassword) {
    PasswordEditor editor;
    Step step = Step::More;
    for (const char c : GetParam().keys) {
        step = editor.feed(static_cast<unsigned char>(c));
        if (step != Step::More) break;
    }
    EXPECT_EQ(step, GetParam().step);
    EXPECT_EQ(editor.take(), GetParam().password);
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, Editing,
    ::testing::Values(Case{"enter", "secret\r", Step::Done, "secret"},
                      Case{"line_feed", "secret\n", Step::Done, "secret"}, Case{"empty_line", "\r", Step::Done, ""},
                      Case{"backspace",
                           "ab\x08"
                           "c\r",
                           Step::Done, "ac"},
                      Case{"delete",
                           "ab\x7f"
                           "c\r",
                           Step::Done, "ac"},
                      Case{"backspace_on_empty",
                           "\x7f\x7f"
                           "a\r",
                           Step::Done, "a"},
                      Case{"backspace_removes_a_whole_utf8_character", "a\xc3\xa9\x7f\r", Step::Done, "a"},
                      Case{"utf8_kept_whole", "p\xe2\x82\xac\xf0\x9f\x94\x91\r", Step::Done,
                           "p\xe2\x82\xac\xf0\x9f\x94\x91"},
                      Case{"ctrl_u_clears",
                           "abc\x15"
                           "d\r",
                           Step::Done, "d"},
                      Case{"ctrl_w_last_word_and_blanks_after_it", "one two  \x17\r", Step::Done, "one "},
                      Case{"ctrl_w_without_a_blank_clears", "onetwo\x17\r", Step::Done, ""},
                      Case{"ctrl_w_twice", "a b c\x17\x17\r", Step::Done, "a "},
                      Case{"ctrl_d_ignored_after_typing",
                           "ab\x04"
                           "c\r",
                           Step::Done, "abc"},
                      Case{"ctrl_d_on_empty_line", "\x04", Step::EndOfFile, ""},
                      Case{"ctrl_d_after_erasing_everything", "a\x7f\x04", Step::EndOfFile, ""},
                      Case{"ctrl_c_discards", "secret\x03", Step::Interrupt, ""},
                      Case{"other_controls_are_kept", "a\tb\x1b\r", Step::Done, "a\tb\x1b"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
