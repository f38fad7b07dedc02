#include "filelock.h"

#include "posixcalls.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tabbito {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another copy holds its lock for the few milliseconds of a write; a lock held longer than
// this is someone else's, and reported.
constexpr auto lockPatience = 1s;
// After the deadline the timer rings again at this pace, in case a ring came just before the
// wait began.
constexpr auto lockRering = 10ms;
// Without a timer, the pause between two tries at the lock.
constexpr auto lockRetryPause = 5ms;

// The signal that ends a wait for a lock, from a timer of the waiting thread's own. Nothing else
// in the program uses it; its handler does nothing, and without SA_RESTART its ring makes
// flock() return EINTR.
int lockAlarm()
{
    return SIGRTMIN + 3;
}

void onLockAlarm(int) {}

// Rings the calling thread alone at the deadline, then every few milliseconds, while it lives;
// the signal is unblocked in this thread meanwhile. The timer is armed for the time left from
// now, not for a moment on the clock: a monotonic clock that is stepped or faked (a test tool's
// time offset) would otherwise hold the ring off for good.
class LockTimer
{
public:
    explicit LockTimer(Clock::time_point deadline)
    {
        static const bool handled = [] {
            struct sigaction action = {};
            action.sa_handler = onLockAlarm;
            sigemptyset(&action.sa_mask);
            return sigaction(lockAlarm(), &action, nullptr) == 0;
        }();
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = lockAlarm();
        // Debian 12's glibc names the target thread only so; later ones add
        // sigev_notify_thread_id for it.
        event._sigev_un._tid = gettid();
        if (!handled || timer_create(CLOCK_MONOTONIC, &event, &m_timer) == -1)
            return;
        m_made = true;
        // A deadline passed already rings at once (a zero time would disarm the timer).
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), 1ns);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const itimerspec rings{
            .it_interval = {0, std::chrono::nanoseconds(lockRering).count()},
            .it_value = {seconds.count(), (left - seconds) / 1ns},
        };
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, lockAlarm());
        m_armed = timer_settime(m_timer, 0, &rings, nullptr) == 0 &&
                  pthread_sigmask(SIG_UNBLOCK, &alarm, &m_mask) == 0;
    }
    LockTimer(const LockTimer &) = delete;
    LockTimer &operator=(const LockTimer &) = delete;
    // A ring that came before the timer went was delivered already: the signal was unblocked.
    ~LockTimer()
    {
        if (m_made)
            timer_delete(m_timer);
        if (m_armed)
            pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

    bool armed() const noexcept { return m_armed; }

private:
    timer_t m_timer = {};
    sigset_t m_mask = {};
    bool m_made = false;
    bool m_armed = false;
};

// Where no timer can be had (a limit of pending signals at 0, or the user's queue of them used
// up, a seccomp filter), the lock is tried again after short pauses, until the same deadline.
void triedUntil(const Descriptor &file, int operation, Clock::time_point giveUp)
{
    for (;;) {
        if (Clock::now() >= giveUp)
            fail(EWOULDBLOCK);
        std::this_thread::sleep_for(lockRetryPause);
        if (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK)
            fail(errno);
    }
}

// A held lock is waited for in one blocking flock(), which returns as soon as the lock is
// free, until the timer rings at the deadline; other signals only interrupt it. A loop of
// tries with pauses between them instead let 18 of 3,000 contending writers give up.
void lockUntil(const Descriptor &file, int operation, Clock::time_point giveUp)
{
    if (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == 0)
        return;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return; // no locks kept here
    if (errno != EWOULDBLOCK)
        fail(errno);
    const LockTimer timer(giveUp);
    if (!timer.armed()) {
        triedUntil(file, operation, giveUp);
        return;
    }
    while (posixCalls().flock(file.get(), operation) == -1) {
        if (errno != EINTR)
            fail(errno);
        if (Clock::now() >= giveUp)
            fail(EWOULDBLOCK);
    }
}

} // namespace

void lockFile(const Descriptor &file, int operation)
{
    lockUntil(file, operation, Clock::now() + lockPatience);
}

bool nameLeadsTo(const char *name, const struct stat &status)
{
    struct stat named;
    if (retried(posixCalls().stat, name, &named) == -1) {
        if (errno != ENOENT)
            fail(errno);
        return false;
    }
    return named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

Descriptor openLocked(const char *name, int flags, int operation, struct stat &status)
{
    const auto giveUp = Clock::now() + lockPatience;
    for (;;) {
        Descriptor file = openFile(name, flags);
        if (file.get() == -1)
            return file;
        lockUntil(file, operation, giveUp);
        status = fileStatus(file);
        if (nameLeadsTo(name, status))
            return file;
        // Replaced or removed since the open: the name leads elsewhere by now, or nowhere.
        if (Clock::now() >= giveUp)
            fail(EWOULDBLOCK);
    }
}

} // namespace tabbito
