// Record operations in the current folder, one after the other, as the program runs them, for
// the crash test: the refresh at start-up, TAKEN with the date text given, or Reset. Prints
// for each the line read, or "ok", or the error that ends the run with exit code 1.

#include "recorderror.h"
#include "recordfile.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tabbito;

namespace {

// Runs the operation named at args[at], and moves past it and its date text.
std::string run(char *args[], int &at)
{
    const std::string command = args[at++];
    if (command == "refresh") {
        if (!recordExists() && createRecord("0000000"))
            return "line 0000000";
        return "line " + readFirstLine();
    }
    if (command == "taken" && args[at] != nullptr) {
        writeLine(args[at++]);
        return "ok";
    }
    if (command == "reset") {
        writeLine("0");
        return "ok";
    }
    throw std::invalid_argument("usage: recorddriver (refresh | taken <date text> | reset)...");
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
    std::string results;
    mark();
    try {
        for (int at = 1; at < argc;)
            results += run(argv, at) + "\n";
    } catch (const RecordError &error) {
        results += "error " + std::to_string(error.code()) + ": " + error.what() + "\n";
    } catch (const std::invalid_argument &error) {
        results += std::string(error.what()) + "\n";
    }
    mark();
    std::fputs(results.c_str(), stdout);
    return results.starts_with("error") || results.find("\nerror") != std::string::npos ||
                   results.find("usage") != std::string::npos
               ? 1
               : 0;
}
