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
    int lost = 0;       // writes that went into a file no name leads to
    std::string problems;
};

namespace waiting {
inline int count = 0;
inline int tries = 0;
// A wait for a lock is a blocking flock(). Uneven pauses before the first try shift the copies
// against another program's renames, so that these come between a copy's open and its lock
// too, and not only while the lock is held.
inline int flock(int fd, int operation)
{
    if ((operation & LOCK_NB) != 0)
        usleep(useconds_t(++tries % 4 * 100));
    count += (operation & (LOCK_NB | LOCK_UN)) == 0 ? 1 : 0;
    return ::flock(fd, operation);
}

// The line the copy writes, and how often it went into a file that the name no longer leads
// to: at every sync, under the lock, the name must lead to the file synced, and at the last,
// the record at the name must hold the line (a growing line's room is synced first).
inline std::string writing;
inline int lost = 0;
inline int fsync(int fd)
{
    struct stat synced, named;
    const bool same = ::fstat(fd, &synced) == 0 && ::stat(recordFileName, &named) == 0 &&
                      synced.st_ino == named.st_ino;
    // The room: an old, shorter line, padded to the new record's length.
    const std::string held = fileBytes(recordFileName);
    const bool room =
        held.size() == writing.size() + 2 && held.find_first_of('\r') < writing.size();
    lost += same && (room || held.starts_with(writing + "\r\n")) ? 0 : 1;
    return ::fsync(fd);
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
              posixCalls().fsync = waiting::fsync;
              work(tally);
              resetPosixCalls();
              tally.waits = waiting::count;
              std::ostringstream out;
              out << tally.done << ' ' << tally.lockErrors << ' ' << tally.waits << ' '
                  << tally.longestMs << ' ' << waiting::lost << ' ' << tally.problems;
              return out.str();
          })
    {
    }

    Tally finish()
    {
        std::istringstream in(m_child.finish());
        Tally tally;
        if (!(in >> tally.done >> tally.lockErrors >> tally.waits >> tally.longestMs >> tally.lost))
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

std::string writeSeen(const std::string &line)
{
    waiting::writing = line;
    return writeOutcome(line);
}

// A program that is not this one, running beside it: it uses no CPU for the record, and holds
// a core busy until it goes.
class BusyLoop
{
public:
    BusyLoop() : m_pid(fork())
    {
        if (m_pid == 0) {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
    }
    BusyLoop(const BusyLoop &) = delete;
    BusyLoop &operator=(const BusyLoop &) = delete;
    ~BusyLoop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid;
};

// Another program that replaces the record with a file of its own by a rename, as a file sync
// tool does, under the record's lock: it locks the file the name leads to, renames its new file
// over it and lets the lock go with the old file. In a loop, until told to stop; it returns how
// often it replaced the record.
std::string replaceUntilStopped(int stop)
{
    pollfd stopped{stop, POLLIN, 0};
    int replaced = 0;
    while (poll(&stopped, 1, 0) == 0) {
        const int fd = open(recordFileName, O_RDONLY | O_CLOEXEC);
        struct stat locked, named;
        if (fd != -1 && flock(fd, LOCK_EX) == 0 && fstat(fd, &locked) == 0 &&
            stat(recordFileName, &named) == 0 && locked.st_ino == named.st_ino) {
            putFile("sync.tmp", "1/2/27\r\n");
            replaced += rename("sync.tmp", recordFileName) == 0 ? 1 : 0;
        }
        if (fd != -1)
            close(fd);
        usleep(200);
    }
    return std::to_string(replaced);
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
                    tally, [&] { return writeSeen(i % 2 == 0 ? dateText : "0"); }, "ok");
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
        EXPECT_EQ(tally.lost, 0);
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

// Ten copies of the program, each writing and reading as fast as it can, while another program
// replaces the record by renames under its lock and two busy loops hold two cores. A hold of
// the lock lasts a few milliseconds; a copy that finds it held waits until it is free, and one
// that locked a file the name no longer leads to opens the name again; so no copy ever gives
// up, and no line goes into a file that no name leads to.
TEST_F(RaceTest, TenCopiesContendingNeverGiveUpNorLoseALine)
{
    constexpr int copies = 10;
    constexpr int rounds = 300;
    putFile(recordFileName, "0000000\r\n");
    const BusyLoop busy[2];
    ASSERT_TRUE(busy[0].running() && busy[1].running());
    int gate[2];
    int stop[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(stop), 0);
    ChildStep replacer([&] {
        close(stop[1]);
        return replaceUntilStopped(stop[0]);
    });
    close(stop[0]);
    std::vector<std::unique_ptr<Copy>> running;
    for (int copy = 0; copy < copies; ++copy) {
        running.push_back(std::make_unique<Copy>(gate[0], [copy, &stop](Tally &tally) {
            close(stop[1]);
            for (int i = 0; i < rounds; ++i) {
                countOutcome(
                    tally, [&] { return writeSeen((i + copy) % 2 == 0 ? "12/31/27" : "0"); }, "ok");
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
        all.lost += tally.lost;
        all.longestMs = std::max(all.longestMs, tally.longestMs);
    }
    close(stop[1]);
    const std::string replaced = replacer.finish();
    EXPECT_EQ(all.lost, 0) << "lines went into files that no name leads to";
    EXPECT_EQ(all.lockErrors, 0);
    EXPECT_EQ(all.done, copies * rounds * 2);
    EXPECT_GT(all.waits, 0) << "the copies never met";
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(replaced[0]))) << replaced;
    EXPECT_GT(std::stoi(replaced), 0) << "the record was never replaced";
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    std::cout << "[ contend  ] " << copies << " copies beside two busy loops, " << all.done
              << " writes and readings, " << replaced << " replacements by rename, " << all.waits
              << " waits for the lock, the longest operation " << all.longestMs << " ms, "
              << all.lockErrors << " given up, " << all.lost << " lines lost\n";
}

// While the new line goes in, the record is locked: a copy that opened it before cannot write
// it in between. Seen from another open file of the record, at each write.
TEST_F(RaceTest, TheLockIsHeldWhileTheNewLineGoesIn)
{
    putFile(recordFileName, "1/2/27\r\n");
    // Opened before the write, as another copy would have.
    const int other = open(recordFileName, O_RDONLY | O_CLOEXEC);
    ASSERT_NE(other, -1);
    int placings = 0;
    int locked = 0;
    {
        const FaultInjector observed({.call = Call::Pwrite, .failures = 0}, [&](Call call, Target) {
            if (call != Call::Pwrite)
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
    EXPECT_EQ(placings, 2); // the room for the line, then the line
    EXPECT_EQ(locked, placings) << "the record was unlocked while the new line went in";
    EXPECT_EQ(fileBytes(recordFileName), "12/31/27\r\n");
}

} // namespace
} // namespace tabbito::testing
