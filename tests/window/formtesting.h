#pragma once

#include "recordfile.h"
#include "tform1.h"
#include "tshape.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tabbito::testing {

// A fresh, empty temporary directory, current while it lives; the old current directory comes
// back when it goes. Held by a test from init() to cleanup().
class ScratchDirectory
{
public:
    ScratchDirectory() : m_previous(QDir::currentPath())
    {
        m_current = m_dir.isValid() && QDir::setCurrent(m_dir.path());
    }
    ~ScratchDirectory() { QDir::setCurrent(m_previous); }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    bool isCurrent() const { return m_current; }

private:
    QString m_previous;
    QTemporaryDir m_dir;
    bool m_current = false;
};

// The base of the window tests: each test function runs in a scratch directory of its own, and
// the record's last line is forgotten after it.
class FormTest : public QObject
{
    Q_OBJECT

protected slots:
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        QVERIFY(m_dir->isCurrent());
    }

    void cleanup()
    {
        m_dir.reset();
        LastTaken.clear();
    }

private:
    std::optional<ScratchDirectory> m_dir;
};

// The window's controls, found by their designed names as any user of the window finds them.
struct FormControls
{
    explicit FormControls(const QWidget *form)
        : Label1(form->findChild<QLabel *>(QStringLiteral("Label1"))),
          Label2(form->findChild<QLabel *>(QStringLiteral("Label2"))),
          Label3(form->findChild<QLabel *>(QStringLiteral("Label3"))),
          Label4(form->findChild<QLabel *>(QStringLiteral("Label4"))),
          Image1(form->findChild<QLabel *>(QStringLiteral("Image1"))),
          Shape1(form->findChild<TShape *>(QStringLiteral("Shape1"))),
          BitBtn1(form->findChild<QPushButton *>(QStringLiteral("BitBtn1"))),
          Button1(form->findChild<QPushButton *>(QStringLiteral("Button1"))),
          Button2(form->findChild<QPushButton *>(QStringLiteral("Button2")))
    {
    }

    QLabel *Label1, *Label2, *Label3, *Label4, *Image1;
    TShape *Shape1;
    QPushButton *BitBtn1, *Button1, *Button2;
};

// The window shown and active on that day, at noon, far from either midnight.
inline std::unique_ptr<TForm1> shownFormOn(CivilDate today)
{
    const QDateTime noon(QDate(today.year, today.month, today.day), QTime(12, 0));
    auto form = std::make_unique<TForm1>(DateSettings{}, [noon] { return noon; });
    form->show();
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("the window did not become active");
    return form;
}

// The kernel as the day watch sees it, told by the test what happens: its timer and zone watch
// are event descriptors, which the test makes readable when the timer fires or is cancelled by
// a step of the wall clock, or when the zone changes. Either can be missing, as at an exhausted
// descriptor limit.
class FakeWallClockKernel : public WallClockKernel
{
public:
    bool hasTimer = true;
    bool hasZoneWatch = true;
    QList<qint64> armedAt; // every moment the timer was armed for, in order
    int timerFd = -1, zoneFd = -1;

    // The timer fires (0) or its read fails with the error, ECANCELED for a step of the clock.
    void ring(int result = 0)
    {
        m_readResult = result;
        eventfd_write(timerFd, 1);
    }
    // A file in the zone's folder changed: the zone itself, or another.
    void zoneFolderChanged(bool zone)
    {
        m_zoneChanged = zone;
        eventfd_write(zoneFd, 1);
    }

    int createTimer() override { return hasTimer ? descriptor(timerFd) : refuse(); }
    int armTimer(int, qint64 msecsSinceEpoch) override
    {
        armedAt.append(msecsSinceEpoch);
        return 0;
    }
    int readTimer(int fd) override
    {
        eventfd_t value = 0;
        if (eventfd_read(fd, &value) != 0)
            return -1;
        errno = m_readResult;
        return m_readResult == 0 ? 0 : -1;
    }
    int watchZone() override { return hasZoneWatch ? descriptor(zoneFd) : refuse(); }
    bool zoneChanged(int fd) override
    {
        eventfd_t value = 0;
        return eventfd_read(fd, &value) == 0 && m_zoneChanged;
    }
    void close(int fd) override { ::close(fd); }

private:
    static int descriptor(int &fd) { return fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    static int refuse()
    {
        errno = EMFILE;
        return -1;
    }

    int m_readResult = 0;
    bool m_zoneChanged = false;
};

// The local time zone is TZ's while this lives, and the old one after.
class ZoneScope
{
public:
    explicit ZoneScope(const QByteArray &zone)
        : m_previous(qgetenv("TZ")), m_hadZone(qEnvironmentVariableIsSet("TZ"))
    {
        set(zone);
    }
    ~ZoneScope()
    {
        if (m_hadZone)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

    static void set(const QByteArray &zone)
    {
        qputenv("TZ", zone);
        tzset();
    }

private:
    QByteArray m_previous;
    bool m_hadZone;
};

// What a label of the title's size, colours and text shows in this font and alignment.
template <typename Label>
inline QImage titlePixels(const QLabel *title, const QFont &font, Qt::Alignment alignment)
{
    Label label;
    label.setGeometry(title->geometry());
    label.setFont(font);
    QPalette palette;
    for (const auto role : {QPalette::Window, QPalette::WindowText})
        palette.setColor(role, title->palette().color(role));
    label.setPalette(palette);
    label.setAutoFillBackground(true);
    label.setAlignment(alignment);
    label.setText(title->text());
    return label.grab().toImage();
}

inline QByteArray recordBytes()
{
    QFile file(QString::fromLatin1(recordFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Answers every error box that opens while it lives, and remembers what each one said.
class ErrorBoxAnswerer : public QObject
{
public:
    struct Seen
    {
        QString title, text;
        QMessageBox::Icon icon;
        int buttons;
    };
    QList<Seen> seen;

    ErrorBoxAnswerer()
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            seen.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start(5);
    }

    QStringList texts() const
    {
        QStringList result;
        for (const Seen &box : seen)
            result << box.text;
        return result;
    }

private:
    QTimer m_poll;
};

} // namespace tabbito::testing
