#include "application.h"
#include "formtesting.h"
#include "recordfile.h"
#include "tform1.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tabbito;
using namespace tabbito::testing;

// Another copy of the program at work on the record: this copy's command is refused and shown
// in the error box, and the record keeps the other copy's line.
class TestLockedRecord : public FormTest
{
    Q_OBJECT

private slots:
    void commandOnALockedRecord_data();
    void commandOnALockedRecord();
    void commandWaitsForAnotherCopy();
};

void TestLockedRecord::commandOnALockedRecord_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("lock");
    QTest::addColumn<QByteArray>("written");

    // A writer holds the record alone; a reader shares it, but never with a writer.
    QTest::newRow("taken-while-writing") << "Button1" << LOCK_EX << QByteArray("1/3/27\r\n");
    QTest::newRow("taken-while-reading") << "Button1" << LOCK_SH << QByteArray("1/3/27\r\n");
    QTest::newRow("reset-while-writing") << "Button2" << LOCK_EX << QByteArray("0\r\n");
}

void TestLockedRecord::commandOnALockedRecord()
{
    QFETCH(QString, button);
    QFETCH(int, lock);
    QFETCH(QByteArray, written);

    const QByteArray before("1/2/27\r\n");
    {
        QFile file(QString::fromLatin1(recordFileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    // 3 January 2027, a Sunday; yesterday's line means the marker stays clear.
    TForm1 form(DateSettings{}, [] { return QDateTime(QDate(2027, 1, 3), QTime(12, 0)); });
    ErrorBoxAnswerer answerer;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTRY_VERIFY(form.refreshStarted());
    QCOMPARE(answerer.texts(), QStringList{});
    auto *target = form.findChild<QPushButton *>(button);
    QVERIFY(target);
    const FormControls ui(&form);

    const int other = ::open(recordFileName, O_RDONLY | O_CLOEXEC);
    QVERIFY(other != -1);
    QCOMPARE(::flock(other, lock | LOCK_NB), 0);
    QTest::mouseClick(target, Qt::LeftButton);
    QTRY_COMPARE(answerer.texts(), QStringList{QStringLiteral("I/O error 11.")});
    QCOMPARE(recordBytes(), before);
    QVERIFY(!ui.Shape1->isFilled());
    QVERIFY(form.isVisible());

    // Once the other copy is done, the same command goes through.
    ::close(other);
    QTest::mouseClick(target, Qt::LeftButton);
    QCOMPARE(recordBytes(), written);
    QCOMPARE(ui.Shape1->isFilled(), button == QLatin1String("Button1"));
    QCOMPARE(answerer.seen.size(), 1);
}

// Another copy of the program holds the record for a moment: the command waits for it in the
// kernel, in this GUI process with its helper threads and its termination signals handled, and
// goes through as soon as the lock comes free, with no error box; the program goes on.
void TestLockedRecord::commandWaitsForAnotherCopy()
{
    {
        QFile file(QString::fromLatin1(recordFileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("1/2/27\r\n");
    }
    TForm1 form(DateSettings{}, [] { return QDateTime(QDate(2027, 1, 3), QTime(12, 0)); });
    ErrorBoxAnswerer answerer;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTRY_VERIFY(form.refreshStarted());
    auto *taken = form.findChild<QPushButton *>(QStringLiteral("Button1"));
    QVERIFY(taken);

    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t other = ::fork();
    QVERIFY(other != -1);
    if (other == 0) {
        const int fd = ::open(recordFileName, O_RDONLY | O_CLOEXEC);
        if (fd == -1 || ::flock(fd, LOCK_EX) == -1 || ::write(ready[1], "!", 1) != 1)
            ::_exit(1);
        ::usleep(400 * 1000);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    ::close(ready[0]);

    QElapsedTimer waited;
    waited.start();
    QTest::mouseClick(taken, Qt::LeftButton);
    const qint64 elapsed = waited.elapsed();
    int status = 0;
    QCOMPARE(::waitpid(other, &status, 0), other);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY2(elapsed >= 200 && elapsed < 900, QByteArray::number(elapsed));
    QCOMPARE(recordBytes(), QByteArray("1/3/27\r\n"));
    QVERIFY(FormControls(&form).Shape1->isFilled());
    QTest::qWait(50);
    QCOMPARE(answerer.texts(), QStringList{});
    QVERIFY(form.isVisible());
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestLockedRecord test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lockedrecord.moc"
