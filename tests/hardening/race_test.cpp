#include "recordtesting.h"

#include <iostream>
#include <poll.h>
#include <set>
#include <sstream>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

// What one copy of the program saw.
struct Tally
{
    int done = 0;       // writes or reads that succeeded
    int lockErrors = 0; // refused because another copy held the record
    std::string problems;
};

// A process of its own, started at once and held at a gate until every copy is ready, so they
// all begin together: each takes one byte from the gate. It hands its tally back through a pipe.
class Copy
{
public:
    Copy(int gate, const std::function<void(Tally &)> &work)
    {
        int channel[2];
        if (pipe(channel) == -1)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(channel[0]);
            char go;
            while (read(gate, &go, 1) == -1 && errno == EINTR) {
            }
            Tally tally;
            work(tally);
            std::ostringstream out;
            out << tally.done << ' ' << tally.lockErrors << ' ' << tally.problems;
            const std::string text = out.str();
            const bool sent = write(channel[1], text.data(), text.size()) == ssize_t(text.size());
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        m_channel = channel[0];
    }

    Tally finish()
    {
        Tally tally;
        if (m_pid <= 0) {
            tally.problems = "could not start the copy";
            return tally;
        }
        std::string text;
        char buffer[256];
        ssize_t count;
        while ((count = read(m_channel, buffer, sizeof buffer)) > 0 ||
               (count == -1 && errno == EINTR))
            text.append(buffer, std::size_t(std::max<ssize_t>(count, 0)));
        close(m_channel);
        int status = 0;
        waitpid(m_pid, &status, 0);
        std::istringstream in(text);
        in >> tally.done >> tally.lockErrors;
        std::getline(in >> std::ws, tally.problems);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            tally.problems += " [the copy died]";
        return tally;
    }

private:
    pid_t m_pid = -1;
    int m_channel = -1;
};

const std::set<std::string> validLines = {"0000000", "1/2/27", "12/31/27", "0"};

void countOutcome(Tally &tally, const std::string &outcome, const std::string &expectedPrefix)
{
    if (outcome.starts_with(expectedPrefix) &&
        (expectedPrefix == "ok" || validLines.contains(outcome.substr(expectedPrefix.size()))))
        ++tally.done;
    else if (outcome == "error 11: I/O error 11")
        ++tally.lockErrors;
    else if (tally.problems.size() < 200)
        tally.problems += "[" + outcome + "]";
}

using RaceTest = RecordDirTest;

// Two copies of the program in one directory press TAKEN and Reset as fast as they can while a
// third reads: every reading is one of the lines written, never a mix or an empty line, and a
// copy that loses a race is refused by the lock instead of writing.
TEST_F(RaceTest, TwoCopiesAtOnceLeaveOneWholeLine)
{
    constexpr int writesPerCopy = 2000;
    putFile(recordFileName, "0000000\r\n");
    int gate[2];
    int stop[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(stop), 0);

    const auto writer = [&](const std::string &dateText) {
        return [&, dateText](Tally &tally) {
            close(stop[0]);
            close(stop[1]);
            // Uneven pauses shift the copies against each other, so that they meet at every
            // step of a write, and not always at the lock.
            for (int i = 0; i < writesPerCopy; ++i) {
                countOutcome(tally, writeOutcome(i % 2 == 0 ? dateText : "0"), "ok");
                usleep(useconds_t(i % 5 * 40));
            }
        };
    };
    Copy first(gate[0], writer("1/2/27"));
    Copy second(gate[0], writer("12/31/27"));
    Copy reader(gate[0], [&](Tally &tally) {
        close(stop[1]);
        pollfd stopped{stop[0], POLLIN, 0};
        // A pause between readings, as a window's refresh would leave, lets the writers in.
        while (poll(&stopped, 1, 0) == 0) {
            countOutcome(tally, readOutcome(), "line ");
            usleep(200);
        }
    });
    EXPECT_EQ(write(gate[1], "abc", 3), 3); // one byte for each copy opens the gate
    close(gate[0]);
    close(gate[1]);
    close(stop[0]);

    const Tally wrote[] = {first.finish(), second.finish()};
    close(stop[1]); // the writers are done: the reader stops
    const Tally read = reader.finish();

    int lockErrors = read.lockErrors;
    for (const Tally &tally : wrote) {
        EXPECT_EQ(tally.problems, "");
        EXPECT_EQ(tally.done + tally.lockErrors, writesPerCopy);
        EXPECT_GT(tally.done, 0);
        lockErrors += tally.lockErrors;
    }
    EXPECT_EQ(read.problems, "");
    EXPECT_GT(read.done, 0);

    const std::string record = fileBytes(recordFileName);
    ASSERT_TRUE(record.ends_with("\r\n")) << record;
    EXPECT_TRUE(validLines.contains(record.substr(0, record.size() - 2))) << record;
    std::set<std::string> entries;
    for (const auto &entry : fs::directory_iterator("."))
        entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, std::set<std::string>{recordFileName});

    std::cout << "[ race     ] writes " << wrote[0].done << " + " << wrote[1].done << ", readings "
              << read.done << ", refused by the lock " << lockErrors << " (writers "
              << wrote[0].lockErrors << " + " << wrote[1].lockErrors << ", reader "
              << read.lockErrors << "), final record " << record.substr(0, record.size() - 2)
              << "\n";
}

} // namespace
} // namespace tabbito::testing
