#include "faultinjector.h"
#include "recordtesting.h"

#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <vector>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one copy of the program saw.
struct Tally
{
    int done = 0;       // writes or reads that succeeded
    int lockErrors = 0; // refused because another copy held the record past the wait
    int waits = 0;      // tries at the lock that found it held, and waited in the kernel
    int longestMs = 0;  // the longest operation, waits included
    std::string problems;
};

namespace waiting {
inline int count = 0;
// A wait for a lock is a blocking flock().
inline int flock(int fd, int operation)
{
    count += (operation & (LOCK_NB | LOCK_UN)) == 0 ? 1 : 0;
    return ::flock(fd, operation);
}
} // namespace waiting

// A copy of the program in a process of its own, started at once and held at a gate until
// every copy is ready, so they all begin together: each takes one byte from the gate.
class Copy
{
public:
    Copy(int gate, const std::function<void(Tally &)> &work)
        : m_child([gate, work] {
              char go;
              while (read(gate, &go, 1) == -1 && errno == EINTR) {
              }
              Tally tally;
              posixCalls().flock = waiting::flock;
              work(tally);
              resetPosixCalls();
              tally.waits = waiting::count;
              std::ostringstream out;
              out << tally.done << ' ' << tally.lockErrors << ' ' << tally.waits << ' '
                  << tally.longestMs << ' ' << tally.problems;
              return out.str();
          })
    {
    }

    Tally finish()
    {
        std::istringstream in(m_child.finish());
        Tally tally;
        if (!(in >> tally.done >> tally.lockErrors >> tally.waits >> tally.longestMs))
            tally.problems = "the copy died: " + in.str();
        else
            std::getline(in >> std::ws, tally.problems);
        return tally;
    }

private:
    ChildStep m_child;
};

const std::set<std::string> validLines = {"0000000", "1/2/27", "12/31/27", "0"};

void countOutcome(Tally &tally, const std::function<std::string()> &operation,
                  const std::string &expectedPrefix)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = operation();
    tally.longestMs =
        std::max(tally.longestMs, int((std::chrono::steady_clock::now() - start) / 1ms));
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
        return [&, dateText](Tally &tally) {
            close(stop[0]);
            close(stop[1]);
            // Uneven pauses shift the copies against each other, so that they meet at every
            // step of a write, and not always at the lock.
            for (int i = 0; i < writesPerCopy; ++i) {
                countOutcome(
                    tally, [&] { return writeOutcome(i % 2 == 0 ? dateText : "0"); }, "ok");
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
            countOutcome(tally, readOutcome, "line ");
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

// Ten copies of the program, each writing and reading as fast as it can. A hold of the lock
// lasts a few milliseconds; a copy that finds it held waits in the kernel's queue and is woken
// as soon as it is free, and a copy that waited for a record that was replaced meanwhile queues
// for the new one with those who came since; so no copy ever gives up.
TEST_F(RaceTest, TenCopiesContendingNeverGiveUp)
{
    constexpr int copies = 10;
    constexpr int rounds = 300;
    putFile(recordFileName, "0000000\r\n");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::unique_ptr<Copy>> running;
    for (int copy = 0; copy < copies; ++copy) {
        running.push_back(std::make_unique<Copy>(gate[0], [copy](Tally &tally) {
            for (int i = 0; i < rounds; ++i) {
                countOutcome(
                    tally, [&] { return writeOutcome((i + copy) % 2 == 0 ? "12/31/27" : "0"); },
                    "ok");
                countOutcome(tally, readOutcome, "line ");
            }
        }));
    }
    EXPECT_EQ(write(gate[1], std::string(copies, '!').data(), copies), copies);
    close(gate[0]);
    close(gate[1]);
    Tally all;
    for (auto &copy : running) {
        const Tally tally = copy->finish();
        EXPECT_EQ(tally.problems, "");
        all.done += tally.done;
        all.lockErrors += tally.lockErrors;
        all.waits += tally.waits;
        all.longestMs = std::max(all.longestMs, tally.longestMs);
    }
    EXPECT_EQ(all.lockErrors, 0);
    EXPECT_EQ(all.done, copies * rounds * 2);
    EXPECT_GT(all.waits, 0) << "the copies never met";
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    std::cout << "[ contend  ] " << copies << " copies, " << all.done << " writes and readings, "
              << all.waits << " waits for the lock, the longest operation " << all.longestMs
              << " ms, " << all.lockErrors << " given up\n";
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

// The lock passes from the old record to the new one: the new file is locked from before it has
// the name until its writer is done, so a copy that waited for the old record, and opens the
// name again, queues for the new one together with those who came since, not behind them.
TEST_F(RaceTest, TheLockPassesToTheNewRecord)
{
    putFile(recordFileName, "1/2/27\r\n");
    int checks = 0;
    int locked = 0;
    {
        // Once the new record has the name, while its entry goes to disk.
        const FaultInjector observed(
            {.call = Call::Fsync, .failures = 0}, [&](Call call, Target target) {
                if (call != Call::Fsync || target != Target::Folder)
                    return;
                ++checks;
                const int comer = open(recordFileName, O_RDONLY | O_CLOEXEC);
                if (flock(comer, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK)
                    ++locked;
                close(comer);
            });
        EXPECT_EQ(writeOutcome("12/31/27"), "ok");
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(locked, 1) << "the new record was free before its writer was done";
    EXPECT_EQ(fileBytes(recordFileName), "12/31/27\r\n");
}

} // namespace
} // namespace tabbito::testing
