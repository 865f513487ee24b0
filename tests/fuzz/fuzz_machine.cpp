/*
 * Shared plumbing for the harnesses. LLVMFuzzerInitialize checks that it runs inside the sandbox,
 * appends the harness's Flags to libFuzzer's arguments and calls Prepare once.
 * LLVMFuzzerTestOneInput empties the machine log and hands each input to Test. The helpers cut
 * inputs into texts and lines and write or remove sandbox files.
 */
#include "tests/fuzz/fuzz_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "tests/sandbox/sandbox_test.h"

namespace fuzz {

namespace {

// Where the sandbox's log catcher appends every message; it writes at the
// end of the file, so emptying it loses nothing later.
constexpr const char *kMachineLog = "/run/sandbox/syslog";

}  // namespace

std::vector<std::string> Texts(std::string_view input, size_t count)
{
    std::vector<std::string> texts;
    // Splitting stops one text short of count so the last keeps any later separators:
    // "a\n----\nb\n----\nc" with count 2 gives "a" and "b\n----\nc".
    while (texts.size() + 1 < count) {
        const size_t end = input.find(kSeparator);
        if (end == std::string_view::npos)
            break;
        texts.emplace_back(input.substr(0, end));
        input.remove_prefix(end + kSeparator.size());
    }
    texts.emplace_back(input);
    // Pads with empty texts: input "a" with count 3 gives "a", "", "".
    texts.resize(count);
    return texts;
}

std::string FirstLine(const std::string &text, std::string *rest)
{
    const size_t end = text.find('\n');
    if (rest != nullptr)
        *rest = end == std::string::npos ? std::string() : text.substr(end + 1);
    return text.substr(0, end);
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A last piece without a line feed is still a line; an empty text gives none.
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

void Write(const std::string &path, std::string_view bytes)
{
    sandbox::WriteFile(path, std::string(bytes));
}

void Remove(const std::string &path)
{
    // Errors are dropped, so removing a path that is not there is no failure.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace fuzz

// Weak, so a harness that defines Flags replaces this empty default.
__attribute__((weak)) std::vector<std::string> fuzz::Flags()
{
    return {};
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    sandbox::RequireInside();
    // libFuzzer reads the arguments after this returns, and keeps them.
    static std::vector<std::string> added = fuzz::Flags();
    static std::vector<char *> arguments(*argv, *argv + *argc);
    if (!added.empty()) {
        for (std::string &flag : added)
            arguments.push_back(flag.data());
        *argc = static_cast<int>(arguments.size());
        // argc counts only real arguments; the null after them ends argv as main's does.
        arguments.push_back(nullptr);
        *argv = arguments.data();
    }
    fuzz::Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Emptying the log per input keeps a long run's log to the current input's lines.
    truncate(fuzz::kMachineLog, 0);
    fuzz::Test(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
