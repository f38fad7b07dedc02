// One record operation in the current folder, as the program runs it, for the crash test: the
// refresh at start-up, TAKEN with the date text given, or Reset. Prints the line read, or "ok",
// or the error, and exits 0, or 1 after an error.

#include "recorderror.h"
#include "recordfile.h"

#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tabbito;

namespace {

std::string run(const std::string &command, const char *text)
{
    if (command == "refresh") {
        if (!recordExists() && createRecord("0000000"))
            return "line 0000000";
        return "line " + readFirstLine();
    }
    if (command == "taken" && text != nullptr) {
        writeLine(text);
        return "ok";
    }
    if (command == "reset") {
        writeLine("0");
        return "ok";
    }
    return "usage: recorddriver refresh | taken <date text> | reset";
}

// Marks the beginning and the end of the operation in a trace of its system calls: a call
// that nothing else in the operation makes.
void mark()
{
    syscall(SYS_getppid);
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    std::string result;
    bool failed = false;
    mark();
    try {
        result = run(command, argc > 2 ? argv[2] : nullptr);
    } catch (const RecordError &error) {
        result = "error " + std::to_string(error.code()) + ": " + error.what();
        failed = true;
    }
    mark();
    std::puts(result.c_str());
    return failed || result.starts_with("usage") ? 1 : 0;
}
