#include "faultinjector.h"
#include "recordtesting.h"

#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

// What one copy of the program saw.
struct Tally
{
    int done = 0;       // writes or reads that succeeded
    int lockErrors = 0; // refused because another copy held the record past the wait
    int waits = 0;      // tries at the lock that found it held, and waited
    std::string problems;
};

// A copy of the program in a process of its own, started at once and held at a gate until
// every copy is ready, so they all begin together: each takes one byte from the gate.
class Copy
{
public:
    Copy(int gate, const std::function<void(Tally &, int &operations)> &work)
        : m_child([gate, work] {
              char go;
              while (read(gate, &go, 1) == -1 && errno == EINTR) {
              }
              Tally tally;
              int operations = 0;
              int locks = 0;
              {
                  // Each operation takes the lock once, and once more after each wait.
                  const FaultInjector counted(
                      {.call = Call::Flock, .failures = 0},
                      [&](Call call, Target) { locks += call == Call::Flock ? 1 : 0; });
                  work(tally, operations);
              }
              tally.waits = locks - operations;
              std::ostringstream out;
              out << tally.done << ' ' << tally.lockErrors << ' ' << tally.waits << ' '
                  << tally.problems;
              return out.str();
          })
    {
    }

    Tally finish()
    {
        std::istringstream in(m_child.finish());
        Tally tally;
        if (!(in >> tally.done >> tally.lockErrors >> tally.waits))
            tally.problems = "the copy died: " + in.str();
        else
            std::getline(in >> std::ws, tally.problems);
        return tally;
    }

private:
    ChildStep m_child;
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
// copy that loses a race waits for the lock instead of writing. The copies do meet: a writer
// waits at least once.
TEST_F(RaceTest, TwoCopiesAtOnceLeaveOneWholeLine)
{
    constexpr int writesPerCopy = 2000;
    putFile(recordFileName, "0000000\r\n");
    int gate[2];
    int stop[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(stop), 0);

    const auto writer = [&](const std::string &dateText) {
        return [&, dateText](Tally &tally, int &operations) {
            close(stop[0]);
            close(stop[1]);
            // Uneven pauses shift the copies against each other, so that they meet at every
            // step of a write, and not always at the lock.
            for (int i = 0; i < writesPerCopy; ++i) {
                countOutcome(tally, writeOutcome(i % 2 == 0 ? dateText : "0"), "ok");
                ++operations;
                usleep(useconds_t(i % 5 * 40));
            }
        };
    };
    Copy first(gate[0], writer("1/2/27"));
    Copy second(gate[0], writer("12/31/27"));
    Copy reader(gate[0], [&](Tally &tally, int &operations) {
        close(stop[1]);
        pollfd stopped{stop[0], POLLIN, 0};
        // A pause between readings, as a window's refresh would leave, lets the writers in.
        while (poll(&stopped, 1, 0) == 0) {
            countOutcome(tally, readOutcome(), "line ");
            ++operations;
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
    int waits = read.waits;
    for (const Tally &tally : wrote) {
        EXPECT_EQ(tally.problems, "");
        EXPECT_EQ(tally.done + tally.lockErrors, writesPerCopy);
        EXPECT_GT(tally.done, 0);
        lockErrors += tally.lockErrors;
        waits += tally.waits;
    }
    EXPECT_EQ(read.problems, "");
    EXPECT_GT(read.done, 0);
    EXPECT_GT(wrote[0].waits + wrote[1].waits, 0) << "the writers never met";

    const std::string record = fileBytes(recordFileName);
    ASSERT_TRUE(record.ends_with("\r\n")) << record;
    EXPECT_TRUE(validLines.contains(record.substr(0, record.size() - 2))) << record;
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});

    std::cout << "[ race     ] writes " << wrote[0].done << " + " << wrote[1].done << ", readings "
              << read.done << ", waits for the lock " << waits << " (writers " << wrote[0].waits
              << " + " << wrote[1].waits << ", reader " << read.waits << "), refused " << lockErrors
              << ", final record " << record.substr(0, record.size() - 2) << "\n";
}

// The moment the new record takes the place of the old one, the old one is still locked: a
// copy that opened it before cannot write it in between. Seen from another open file of the
// record, at the rename and at each write in place.
TEST_F(RaceTest, TheLockIsHeldUntilTheNewRecordIsInPlace)
{
    const struct
    {
        const char *name;
        bool hardLinked;
        Call placing;
        int placings;
    } cases[] = {
        {"renamed", false, Call::Rename, 1},
        {"in-place", true, Call::Pwrite, 2}, // the room for the line, then the line
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        putFile(recordFileName, "1/2/27\r\n");
        if (c.hardLinked)
            fs::create_hard_link(recordFileName, "other.ini");
        // Opened before the write, as another copy would have.
        const int other = open(recordFileName, O_RDONLY | O_CLOEXEC);
        ASSERT_NE(other, -1);
        int placings = 0;
        int locked = 0;
        {
            const FaultInjector observed(
                {.call = c.placing, .failures = 0}, [&](Call call, Target) {
                    if (call != c.placing)
                        return;
                    ++placings;
                    if (flock(other, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK)
                        ++locked;
                    else
                        flock(other, LOCK_UN);
                });
            EXPECT_EQ(writeOutcome("12/31/27"), "ok");
        }
        close(other);
        EXPECT_EQ(placings, c.placings);
        EXPECT_EQ(locked, placings) << "the record was unlocked while the new line went in";
        EXPECT_EQ(fileBytes(recordFileName), "12/31/27\r\n");
    }
}

} // namespace
} // namespace tabbito::testing
