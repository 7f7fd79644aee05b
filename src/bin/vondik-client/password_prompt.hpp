#pragma once
// Asking for the password on the controlling terminal.

#include "result.hpp"
#include "secret.hpp"

namespace vondik::client {

// The line editing of the prompt, apart from the terminal: bytes in, the
// password (or why there is none) out.
class PasswordEditor {
public:
    enum class Step {
        More,       // keep reading
        Done,       // carriage return or line feed
        EndOfFile,  // Ctrl-D on an empty line
        Interrupt,  // Ctrl-C: what was typed is discarded
    };

    Step feed(unsigned char byte);
    // The password typed so far; the editor is left empty.
    [[nodiscard]] SecretString take();

private:
    void erase_last_character();
    void erase_last_word();
    SecretString typed_;
};

// Writes "Password: " to /dev/tty (never to standard output or error), reads
// the password there without echo, and restores the terminal. Ctrl-C is an
// interruption (main ends the program as SIGINT would); Ctrl-D on an empty
// line is "unexpected end of file"; no terminal gives the OS error.
[[nodiscard]] Result<SecretString> prompt_password();

}  // namespace vondik::client
